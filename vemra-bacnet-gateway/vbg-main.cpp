#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uci.h>

#include "vbg-objects.h"
#include "vbg.h"
#include "vm-uci.h"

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

// Whether the store's tool may be asked: it merges the changes kept in the
// store's save directory into what it reads, so that directory is made safe
// first, and nothing is read while it is not.
bool SettingsReadable()
{
    uci_context* uci = nullptr;
    VmError* error = Vm_Uci_CreateConfigContext(&uci);
    if (uci != nullptr) {
        uci_free_context(uci);
    }
    if (error == nullptr) {
        return true;
    }
    printf("settings not read: %.*s\n", (int)strcspn(error->Message, "\n"), error->Message);
    fflush(stdout);
    Vm_Error_FreeError(&error);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    printf("starting vbg %s (%s)\n\n", "1.2.0", "20250710120101");
    fflush(stdout);
    if (SettingsReadable()) {
        Vbg_Device_Settings.DccPassword = UciGet("vemra.bacnet.dccPassword");
    }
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
