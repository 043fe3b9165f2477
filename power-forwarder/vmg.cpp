/*
 * Starts the forwarder, runs it until SIGINT and shuts it down. Command-line options fill a
 * context and the MQTT settings, then the configuration file is read into the same context, the
 * meter is contacted, the poll is scheduled and the broker is connected. After that the main loop
 * alternates between running due tasks and sleeping until the next one. Setup failures after
 * option parsing leave through one block and meet the normal exit at a shared cleanup. The signal
 * handler reaches the rest only through two atomic flags.
 */
#include <json-c/json.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vmg.h"

namespace {

constexpr const char* kDefaultMqttHost = "127.0.0.1";
constexpr const char* kDefaultTopic = "vemra/lpc/request";

// Does nothing but store to atomics, because calls such as printf or free are not allowed in a
// signal handler. One flag ends the main loop, the other a connection retry in progress.
void vmg_on_signal(int) {
    g_vmgRunning = false;
    g_vmgRetrying = false;
}

void __Usage(const char* program) {
    printf("%s\n\t-D\tdebug\n\t-v\tincrease verbosity\n\t-m\tset Modbus host\n\t-M\tset MQTT host\n"
           "\t-r\tretry reconnecting on Modbus failure\n\t-t\tset MQTT publish topic\n"
           "\t-i\tset reconnection interval in seconds (default: 10s)\n"
           "\t-R\tset max connection retry duration in seconds (default: 0=unlimited)\n",
           program);
}

}  // namespace

int main(int argc, char** argv) {
    vmg_set_log_level(VMG_INFO);
    // The zeroed flags leave SA_RESTART off, so a blocking system call interrupted by SIGINT can
    // return early instead of being resumed.
    struct sigaction action {};
    action.sa_handler = vmg_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    vmg_logf(VMG_DEBUG, "[vmg] general initialization");

    // calloc leaves the text pointers null, which vmg_set_text and free rely on when an option was
    // never given.
    VmgContext* context = (VmgContext*)calloc(1, sizeof(VmgContext));
    VmgMqtt* mqtt = (VmgMqtt*)calloc(1, sizeof(VmgMqtt));
    VmgScheduler* scheduler = nullptr;
    bool started = false;
    int status = 1;
    if (context == nullptr || mqtt == nullptr) {
        vmg_logf(VMG_SEVERE, "[vmg] memory allocation failed");
        free(context);
        free(mqtt);
        return 1;
    }
    // Defaults go in before the options are parsed, so that an option can replace them.
    context->Factor = 1.0f;
    context->ReconnectInterval = 10000;
    context->FailureCountdown = 3;
    context->Mqtt = mqtt;

    vmg_logf(VMG_CONFIG, "[vmg] evaluating commandline parameters");
    int option;
    // The trailing h, e, l and p are accepted as options without an argument but have no case, so
    // -h ends in the usage text just as an unknown option does.
    while ((option = getopt(argc, argv, "Dvm:M:rt:i:R:help")) != -1) {
        switch (option) {
            case 'D': vmg_set_log_level(VMG_DEBUG); break;
            // Each -v adds one level to INFO (5), so -vvvv reaches DEBUG (9).
            case 'v': vmg_set_log_level(vmg_log_level() + 1); break;
            case 'm':
                vmg_set_text(&context->Host, optarg);
                vmg_logf(VMG_CONFIG, "[vmg] Modbus host set to '%s'", optarg);
                break;
            case 'M':
                vmg_set_text(&mqtt->Host, optarg);
                vmg_logf(VMG_CONFIG, "[vmg] MQTT host set to '%s'", optarg);
                break;
            case 't':
                vmg_set_text(&mqtt->Topic, optarg);
                vmg_logf(VMG_CONFIG, "[vmg] MQTT topic set to '%s'", optarg);
                break;
            case 'i':
                if (!vmg_seconds_to_ms(atof(optarg), &context->ReconnectInterval)) goto usage;
                vmg_logf(VMG_CONFIG, "[vmg] Modbus reconnection interval set to %.3fs",
                         context->ReconnectInterval / 1000.0);
                break;
            case 'R': {
                uint32_t limit = 0;
                // Converted into a local first, so the global limit changes only for a usable
                // value: -R 60 stores 60000.
                if (!vmg_seconds_to_ms(atof(optarg), &limit)) goto usage;
                g_vmgRetryLimitMs = limit;
                vmg_logf(VMG_CONFIG, "[vmg] Modbus connection retry max duration set to %ds", (int)(limit / 1000));
                break;
            }
            case 'r': vmg_logf(VMG_CONFIG, "[vmg] retrying to reconnect on failure"); break;
            default:
            // Unusable -i and -R values jump here to share the exit of an unknown option. No
            // scheduler or connection exists yet, so only the two structures and their texts need
            // releasing.
            usage:
                __Usage(argv[0]);
                free(context->Host);
                free(context);
                vmg_mqtt_free(mqtt);
                free(mqtt);
                return 1;
        }
    }

    // Runs once; a break skips the remaining setup and goes to the cleanup with `started` false
    // and status 1.
    do {
        if (!vmg_check(optind < argc, "[vmg] missing config filename")) break;
        const char* path = nullptr;
        struct stat info;
        // getopt leaves optind at the first argument that is not an option. The first one that
        // exists is taken, so a missing name followed by a real one selects the second.
        for (int i = optind; i < argc && path == nullptr; i++)
            if (stat(argv[i], &info) == 0) path = argv[i];
        if (path == nullptr) {
            vmg_logf(VMG_SEVERE, "[vmg] parsing commandline parameters failed");
            break;
        }
        vmg_logf(VMG_INFO, "[vmg] using file %s", path);
        json_object* document = vmg_read_json_file(path);
        bool configured = document != nullptr && vmg_read_config(document, context);
        // The document goes away here on success and failure alike, so the context must not keep
        // text borrowed from it.
        json_object_put(document);
        if (!configured) {
            vmg_logf(VMG_SEVERE, "[vmg] reading modbus configuration failed");
            break;
        }

        vmg_logf(VMG_DEBUG, "[vmg] initializing scheduler");
        scheduler = vmg_sched_new();
        if (scheduler == nullptr) {
            vmg_logf(VMG_SEVERE, "[vmg] initializing scheduler failed");
            break;
        }
        vmg_logf(VMG_DEBUG, "[vmg] initializing modbus");
        // A failure is only logged, since the connection can be tried again later. With the limit
        // at 0 this call waits until the meter answers or SIGINT arrives.
        if (!vmg_modbus_connect(context, 10000, g_vmgRetryLimitMs, 0))
            vmg_logf(VMG_INFO, "[vmg] could not connect to Modbus server at %s", context->Host);
        if (context->PollInterval > 0) {
            // The first delay of 0 makes the poll due at once, but tasks run only from
            // vmg_sched_run in the main loop, by which time MQTT has been set up.
            if (!vmg_sched_add(scheduler, 0, context->PollInterval, vmg_poll, context)) {
                vmg_logf(VMG_SEVERE, "[vmg] initialization of Modbus failed");
                break;
            }
            vmg_logf(VMG_INFO, "[vmg] scheduled fetching of values to every %d seconds", (int)context->PollInterval);
        }

        vmg_logf(VMG_DEBUG, "[vmg] initializing mqtt");
        if (mqtt->Host == nullptr) vmg_set_text(&mqtt->Host, kDefaultMqttHost);
        if (mqtt->Topic == nullptr) vmg_set_text(&mqtt->Topic, kDefaultTopic);
        if (!vmg_mqtt_init(mqtt) || !vmg_mqtt_connect(mqtt)) {
            vmg_logf(VMG_SEVERE, "[vmg] initialization of MQTT failed");
            break;
        }
        // The call sits in the log arguments yet runs at every log level, because arguments are
        // evaluated before vmg_logf filters. Removing this line would leave the network loop
        // unstarted.
        vmg_logf(VMG_DEBUG, "[vmg] mosquitto loop started with rc = %d", vmg_mqtt_start(mqtt));
        started = true;
    } while (false);

    if (started) {
        vmg_logf(VMG_DEBUG, "[vmg] entering main loop");
        while (g_vmgRunning) {
            int64_t ms = vmg_sched_run(scheduler);
            // The flag is tested again because SIGINT may have arrived while a task ran; otherwise
            // the program would sleep once more before ending.
            if (ms > 0 && g_vmgRunning) vmg_sleep_ms(ms);
        }
        status = 0;
    }

    vmg_logf(VMG_INFO, "[vmg] cleaning up");
    vmg_logf(VMG_DEBUG, "releasing scheduler");
    // The scheduler goes first because its task holds a pointer to the context. It is still null
    // when setup stopped before creating it.
    vmg_sched_free(scheduler);
    vmg_logf(VMG_DEBUG, "releasing Modbus");
    vmg_modbus_close(context);
    free(context->Host);
    free(context);
    vmg_logf(VMG_DEBUG, "releasing MQTT");
    // The context only borrowed this structure, so it is released separately, after the context.
    vmg_mqtt_free(mqtt);
    free(mqtt);
    return status;
}
