// A client process with a will, for the will test:
//   mqtt-will-client TOPIC end   connects, then finalises and exits
//   mqtt-will-client TOPIC wait  connects and keeps the connection until killed
// Prints "ready" once connected (after giving the broker time to take the will).
#include <stdio.h>
#include <string.h>

#include "vm-mqtt.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    uloop_init();
    VmMqttContext c;
    VmError* e = Vm_Mqtt_InitializeContextWithWill(&c, argv[1], "gone", 4, 1, false);
    if (e) {
        Vm_Error_PrintError(e);
        Vm_Error_FreeError(&e);
        Vm_Mqtt_FinalizeContext(&c);
        return 1;
    }
    uloop_timeout settle = {.cb = [](uloop_timeout*) { uloop_end(); }};
    uloop_timeout_set(&settle, 200);
    uloop_run();
    printf("ready\n");
    fflush(stdout);
    if (strcmp(argv[2], "wait") == 0) {
        uloop_cancelled = false;
        uloop_run();
    }
    Vm_Mqtt_FinalizeContext(&c);
    uloop_done();
    return 0;
}
