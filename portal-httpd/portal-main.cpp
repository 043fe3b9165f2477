// portal-httpd: the captive-portal responder on port 8080. No options, no
// configuration; runs until the device stops.
#include "portal-httpd.h"

namespace {

VmError* __RunMain(PortalContext* context) {
    VM_TRY(__StartPortal(context, kPortalPort));
    for (;;) {
        // A client's failure costs only that client.
        VmError* error = __ServeClient(context);
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
}

}  // namespace

int main() {
    PortalContext context;
    VmError* error = __RunMain(&context);
    Vm_Error_PrintError(error);
    Vm_Error_FreeError(&error);
    __FreePortal(&context);
    return 1;
}
