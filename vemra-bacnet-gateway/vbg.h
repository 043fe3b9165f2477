// The gateway process: command line, configuration, start-up steps, the
// select loop over the BACnet and MQTT sockets, the periodic tasks and clean-up.
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include "vbg-common.h"

struct mosquitto;

struct VbgContext {
    char* ConfigFileName;
    json_object* Config;
    uint8_t* ReceiveBuffer;
    uint32_t ReceiveTimeout;
    VbgTimerList* Timers;
    struct mosquitto* Mqtt;
    bool MqttConnected;
    int64_t NextReconnectMs;
    int64_t LastHousekeeping; // monotonic seconds
    uint32_t DeviceInstance;
    uint16_t Port;
    const char* SaveJsonPath;
    uint8_t* CustomSpec;
    uint32_t CustomSpecLength;
    int64_t NextKcdMs; // monotonic; the cache client's timer is due then
};

#define VBG_RECEIVE_BUFFER_SIZE 1510
#define VBG_DEFAULT_INSTANCE 70538u
#define VBG_DEFAULT_PORT 47808u
// The cache client's timer: what eleven passes of the 1 ms loop took.
#define VBG_KCD_PERIOD_MS 11

bool vbg_parse_commandline(VbgContext* context, int argc, char** argv);
bool vbg_load_config(VbgContext* context);
bool vbg_initialize_kcd(VbgContext* context);
bool vbg_initialize_bacnet(VbgContext* context);
bool vbg_initialize_timers(VbgContext* context);
bool vbg_setup(VbgContext* context, int argc, char** argv);
// Runs until SIGINT (or *stop) is seen.
void vbg_main_loop(VbgContext* context, volatile int* stop);
void vbg_cleanup(VbgContext* context);
// One housekeeping run (every "housekeepinginterval").
void vbg_housekeeping(void* context);
