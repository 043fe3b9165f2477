// The task runner's check of an OpenVPN configuration as a filter, for the
// test that has OpenVPN read a configuration and what the check wrote back:
// the configuration on standard input; the configuration as it is written
// back on standard output (status 0), or the refusal (status 1).
#include <stdio.h>
#include <string.h>

#include <string>

#include "sds.h"
#include "vm-error.h"
#include "worker-vpn.h"

int main() {
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, stdin)) > 0;) text.append(buffer, n);
    SdsPtr written;
    sds out = nullptr;
    VmErrorPtr error(Worker_Vpn_CheckConfig(text.data(), text.size(), &out));
    written.reset(out);
    if (error) {
        fwrite(error->Message, 1, strcspn(error->Message, "\n"), stdout);  // without the backtrace
        return 1;
    }
    fwrite(written.get(), 1, sdslen(written.get()), stdout);
    return 0;
}
