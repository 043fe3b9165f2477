#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vbg-objects.h"
#include "vbg.h"

namespace {

// A setting of the configuration store, or "" (read through the store's tool).
std::string UciGet(const char* option)
{
    std::string command = std::string("/sbin/uci -q get ") + option + " 2>/dev/null";
    std::string value;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[128];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0 && value.size() < 256) {
            value.append(buffer, n);
        }
        pclose(pipe);
    }
    value.erase(value.find_last_not_of("\r\n") + 1);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    printf("starting vbg %s (%s)\n\n", "1.2.0", "20250710120101");
    fflush(stdout);
    Vbg_Device_Settings.DccPassword = UciGet("vemra.bacnet.dccPassword");
    static VbgContext context;
    if (!vbg_setup(&context, argc, argv)) {
        vbg_print_last_error();
        vbg_cleanup(&context);
        return 1;
    }
    vbg_main_loop(&context, nullptr);
    vbg_cleanup(&context);
    return 0;
}
