// The device identity that the web server's certificate and the PC tools
// need: present in the settings, or the boot setup fails.
#include <uci.h>

#include "vm-uci.h"
#include "worker.h"

VmError* __SetupWebserver(WorkerContext* context, const char*) {
    static constexpr struct {
        const char* Option;
        const char* Failure;
    } kRequired[] = {
        {"x509Country", "Unable to lookup X.509 country"},
        {"x509State", "Unable to lookup X.509 state"},
        {"x509City", "Unable to lookup X.509 city"},
        {"vendorId", "Unable to lookup vendor ID"},
        {"productId", "Unable to lookup product ID"},
    };
    uci_ptr device = {};
    device.package = "vemra";
    device.section = "device";
    for (const auto& required : kRequired) {
        if (Vm_Uci_LookupStringOption(context->Uci, &device, required.Option) == nullptr)
            return VM_ERROR_APP("%s", required.Failure);
    }
    return nullptr;
}
