// firstlight: blinks the status LEDs while the device boots, until it is
// terminated (SIGTERM or SIGINT; the LEDs keep their last state).
//
//   firstlight [-d] [-v]...
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "vm-error.h"
#include "vm-hardware.h"
#include "vm-led.h"

namespace {

// Two GPIO LEDs alternating every 500 ms.
constexpr uint32_t kTwoLedPattern[] = {1, 0x1F4F, 2, 0x1F4F, 14};
// The single amber LED: both outputs are its file, and output 2, written
// last, is never on in this pattern.
constexpr uint32_t kAmberPattern[] = {0, 0x1F4F, 1, 0x1F4F, 14};

struct FirstlightContext {
    VmLedContext Led;
};

VmError* __Start(FirstlightContext* context) {
    if (uloop_init() != 0) return VM_ERROR_POSIX("Unable to initialize event loop");
    int mask = 0;
    VM_TRY(Vm_Hardware_GetHardwareVariantMask(&mask));
    const uint32_t* pattern;
    if ((mask & 3) != 0) {
        context->Led.OutputPath1 = "/sys/class/gpio/gpio41/value";
        context->Led.OutputPath2 = "/sys/class/gpio/gpio42/value";
        pattern = kTwoLedPattern;
    } else if ((mask & 0xC) != 0) {
        context->Led.OutputPath1 = context->Led.OutputPath2 = "/sys/class/leds/amber:system/brightness";
        pattern = kAmberPattern;
    } else {
        return VM_ERROR_APP("Unknown HardwareVariant");
    }
    Vm_Led_Initialize(&context->Led);
    Vm_Led_SetPattern(&context->Led, pattern, 5);
    Vm_Led_StartTimer(&context->Led);
    VM_LOG_DEBUG("Starting run loop");
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int verbosity = 0;
    bool background = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "dv")) != -1) {
        switch (c) {
            case 'd': background = true; break;
            case 'v': verbosity++; break;
            default: {
                VmError* error = VM_ERROR_APP("Unknown option %c", optopt != 0 ? optopt : c);
                Vm_Error_PrintError(error);
                Vm_Error_FreeError(&error);
                return 1;
            }
        }
    }
    if (background) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid > 0) return 0;
    }
    Vm_Log_SetLogLevel(4 + verbosity);
    signal(SIGPIPE, SIG_IGN);
    (void)setpriority(PRIO_PROCESS, 0, -20);

    auto* context = new (std::nothrow) FirstlightContext{};
    VmError* error = context == nullptr ? VM_ERROR_APP("Unable to alloc context") : __Start(context);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
        delete context;
        return 1;
    }
    uloop_run();
    uloop_done();
    delete context;
    return 0;
}
