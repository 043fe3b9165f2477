/*
 * Provides the connections and the timing for a forwarder: a Modbus TCP link renewed on demand, an
 * MQTT client and a list of periodic tasks. A register read first asks vmg_modbus_ensure for a
 * link; a failed read marks it lost, and a later read tries to renew it. The MQTT calls build on
 * each other: init creates the client, connect and start bring it up, publish uses it and free
 * takes it down. vmg_sched_run calls the tasks that are due and returns how many milliseconds may
 * pass before the next run.
 */
#include <errno.h>
#include <modbus.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vmg.h"

// Clearing either flag ends the retry loop in vmg_modbus_connect at its next check. g_vmgRetrying
// is set again by each connect, so clearing it beforehand has no effect.
std::atomic<bool> g_vmgRunning{true};
std::atomic<bool> g_vmgRetrying{true};
// Milliseconds; 0 sets no deadline.
uint32_t g_vmgRetryLimitMs = 0;

namespace {

int64_t __MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Only sets the flag. The old handle stays until the next connect or close releases it.
void __MarkLost(VmgContext* context) {
    vmg_logf(VMG_DEBUG, "[modbus] connectionFailed, marking connection as lost");
    context->Lost = true;
}

// The pointer is cleared so that a repeated call does nothing and vmg_modbus_ensure can see that
// there is no handle.
void __Release(VmgContext* context) {
    if (context->Modbus == nullptr) return;
    modbus_close(context->Modbus);
    modbus_free(context->Modbus);
    context->Modbus = nullptr;
}

}  // namespace

// Blocks until connected, out of tries, past the limit or told to stop. A pauseMs of 0 means 10
// seconds, a limitMs of 0 no deadline, and tries of 0 or less any number of attempts. Each failure
// leaves Lost set.
bool vmg_modbus_connect(VmgContext* context, uint32_t pauseMs, uint32_t limitMs, int tries) {
    if (context->Host == nullptr || context->Port == 0) {
        __MarkLost(context);
        return false;
    }
    // The previous handle goes first; overwriting the pointer below would leak it and its socket.
    __Release(context);
    // libmodbus takes the port as text here; the longest, "65535", needs six bytes with its
    // terminator.
    char port[8];
    snprintf(port, sizeof port, "%u", (unsigned)context->Port);
    context->Modbus = modbus_new_tcp_pi(context->Host, port);
    if (context->Modbus == nullptr) {
        __MarkLost(context);
        return false;
    }
    vmg_logf(VMG_DEBUG, "[modbus] trying to connect to %s:%u", context->Host, (unsigned)context->Port);
    if (pauseMs == 0) pauseMs = 10000;
    int64_t deadline = 0;
    if (limitMs != 0) {
        // The deadline itself is monotonic; the wall-clock time in the message is only for the
        // reader of the log.
        deadline = __MonotonicMs() + limitMs;
        vmg_logf(VMG_DEBUG, "[modbus] connection retry deadline set to %ld (%dms from now)",
                 (long)(time(nullptr) + limitMs / 1000), (int)limitMs);
    }
    g_vmgRetrying = true;
    bool connected = false;
    for (int attempt = 1; g_vmgRetrying && g_vmgRunning; attempt++) {
        context->LastAttempt = __MonotonicMs();
        if (modbus_connect(context->Modbus) == 0) {
            connected = true;
            break;
        }
        // Checked after a failed attempt, so a short limit still allows one. With a limit of 25 s,
        // a pause of 10 s and attempts that fail at once, tries run at 0, 10, 20 and 30 s, and the
        // fourth gives up.
        bool pastDeadline = deadline != 0 && __MonotonicMs() >= deadline;
        if (pastDeadline) vmg_logf(VMG_ERROR, "[modbus] connection retry deadline reached (%ld), giving up", (long)time(nullptr));
        if (pastDeadline || (tries > 0 && attempt >= tries)) break;
        vmg_logf(VMG_DEBUG, "[modbus] connection attempt failed, retrying in %zums...", (size_t)pauseMs);
        vmg_sleep_ms(pauseMs);
    }
    if (!connected) {
        __Release(context);
        __MarkLost(context);
        return false;
    }
    // Link recovery stays off: libmodbus would then reconnect inside a read
    // for as long as the meter is gone. Lost connections are renewed here.
    uint32_t byteTimeoutMs = context->ReconnectInterval != 0 ? context->ReconnectInterval : 15000;
    // The timeout is passed as seconds and microseconds: 2500 ms becomes 2 and 500000. A link that
    // refuses one of these settings is dropped like one that never connected.
    if (modbus_set_slave(context->Modbus, 1) != 0 ||
        modbus_set_error_recovery(context->Modbus, MODBUS_ERROR_RECOVERY_PROTOCOL) != 0 ||
        modbus_set_byte_timeout(context->Modbus, byteTimeoutMs / 1000, (byteTimeoutMs % 1000) * 1000) != 0) {
        __Release(context);
        __MarkLost(context);
        return false;
    }
    context->Lost = false;
    // Wall-clock seconds, while LastAttempt is monotonic milliseconds; the two cannot be compared.
    // Here 0 means never connected.
    context->LastSuccess = (int64_t)time(nullptr);
    return true;
}

// True means there is a handle not known to be broken; the peer is not contacted to find out.
// Otherwise it makes at most one attempt per interval, so callers may ask as often as they like.
bool vmg_modbus_ensure(VmgContext* context) {
    if (context->Modbus != nullptr && !context->Lost && context->LastSuccess != 0) return true;
    uint32_t interval = context->ReconnectInterval != 0 ? context->ReconnectInterval : 10000;
    // Counted from the start of the last attempt: with an interval of 10000, a call 4 seconds
    // later returns false without trying. The first call is not held back, as LastAttempt is still
    // 0.
    if (context->LastAttempt != 0 && __MonotonicMs() - context->LastAttempt < (int64_t)interval) return false;
    bool initial = context->LastSuccess == 0;
    if (context->Modbus == nullptr && !initial)
        vmg_logf(VMG_WARNING, "[modbus] can't check connection - no modbus context or connectionData");
    vmg_logf(VMG_DEBUG, initial ? "[modbus] no successful connection seen, attempting connect..."
                                : "[modbus] connection marked as lost, attempting reconnect...");
    // With one try the function returns before its pause, so a poll is never held up by the retry
    // interval.
    bool ok = vmg_modbus_connect(context, interval, g_vmgRetryLimitMs, 1);
    if (ok) vmg_logf(VMG_DEBUG, initial ? "[modbus] initial connection successful" : "[modbus] reconnection successful");
    else vmg_logf(VMG_ERROR, initial ? "[modbus] initial connection failed" : "[modbus] reconnection failed");
    return ok;
}

// The out needs room for count registers. On false its contents must not be used.
bool vmg_modbus_read_input_registers(VmgContext* context, uint16_t address, int count, uint16_t* out) {
    // Fewer registers than asked for count as a failure too, since a value spread over several
    // would be incomplete.
    if (vmg_modbus_ensure(context) && modbus_read_input_registers(context->Modbus, address, count, out) == count) {
        context->LastSuccess = (int64_t)time(nullptr);
        return true;
    }
    vmg_logf(VMG_DEBUG, "[modbus] read failed, marking connection as lost");
    context->Lost = true;
    return false;
}

// The next vmg_modbus_ensure finds no handle and connects again once the interval allows it.
void vmg_modbus_close(VmgContext* context) { __Release(context); }

// Port and KeepAlive keep a value set beforehand, while Qos is always reset to 0, delivery at most
// once.
bool vmg_mqtt_init(VmgMqtt* mqtt) {
    if (mqtt->Port == 0) mqtt->Port = 1883;
    if (mqtt->KeepAlive == 0) mqtt->KeepAlive = 60;
    mqtt->Qos = 0;
    mosquitto_lib_init();
    // With no client id the library makes one up, which it permits only with a clean session, the
    // second argument.
    mqtt->Client = mosquitto_new(nullptr, true, nullptr);
    return mqtt->Client != nullptr;
}

bool vmg_mqtt_connect(VmgMqtt* mqtt) {
    if (mqtt->Client == nullptr || mqtt->Host == nullptr ||
        mosquitto_connect(mqtt->Client, mqtt->Host, mqtt->Port, mqtt->KeepAlive) != MOSQ_ERR_SUCCESS) {
        vmg_logf(VMG_SEVERE, "[mqtt] could not connect to MQTT server at %s", mqtt->Host != nullptr ? mqtt->Host : "");
        return false;
    }
    vmg_logf(VMG_INFO, "[mqtt] connected to MQTT server at %s:%d, keepalive = %ds", mqtt->Host, mqtt->Port,
             mqtt->KeepAlive);
    return true;
}

// Starts the library's network thread, which handles traffic and keepalives from then on. Returns
// a mosquitto code, not a bool.
int vmg_mqtt_start(VmgMqtt* mqtt) {
    if (mqtt->Client == nullptr) return MOSQ_ERR_INVAL;
    return mosquitto_loop_start(mqtt->Client);
}

bool vmg_mqtt_publish(VmgMqtt* mqtt, const char* topic, const uint8_t* bytes, size_t length) {
    if (vmg_log_level() >= VMG_DEBUG) {
        printf("[mqtt] packet as hex:");
        // Goes straight to stdout, so the whole packet stays on one line.
        for (size_t i = 0; i < length; i++) printf(" %02x", bytes[i]);
        printf("\n");
    }
    int rc = mqtt->Client == nullptr ? MOSQ_ERR_INVAL
                                     : mosquitto_publish(mqtt->Client, nullptr, topic, (int)length, bytes, mqtt->Qos, false);
    // The ending comes from the format: "succeed" and "fail" become "succeeded" and "failed".
    vmg_logf(VMG_DEBUG, "[mqtt] publish of %d bytes to %s %sed (rc=%d)", (int)length, topic,
             rc == MOSQ_ERR_SUCCESS ? "succeed" : "fail", rc);
    return rc == MOSQ_ERR_SUCCESS;
}

void vmg_mqtt_disconnect(VmgMqtt* mqtt) {
    if (mqtt->Client != nullptr) mosquitto_disconnect(mqtt->Client);
}

// Host and Topic must come from malloc or be null, since they are passed to free. Everything
// released is set to null, so a second call finds nothing to do.
void vmg_mqtt_free(VmgMqtt* mqtt) {
    if (mqtt->Client != nullptr) {
        // Must come before the stop: without force, mosquitto_loop_stop waits for the thread,
        // which ends only once the client has disconnected.
        mosquitto_disconnect(mqtt->Client);
        mosquitto_loop_stop(mqtt->Client, false);
        mosquitto_destroy(mqtt->Client);
        mqtt->Client = nullptr;
        mosquitto_lib_cleanup();
    }
    free(mqtt->Host);
    mqtt->Host = nullptr;
    free(mqtt->Topic);
    mqtt->Topic = nullptr;
}

namespace {

void __Now(int64_t* sec, int32_t* nsec) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    *sec = now.tv_sec;
    *nsec = (int32_t)now.tv_nsec;
}

// 2.5 becomes 2 and 500000000. Meant for values from 0 to the limit vmg_sched_add enforces.
void __Split(double seconds, int64_t* sec, int32_t* nsec) {
    *sec = (int64_t)seconds;
    *nsec = (int32_t)((seconds - (double)*sec) * 1e9);
}

void __Add(int64_t* sec, int32_t* nsec, int64_t addSec, int32_t addNsec) {
    *sec += addSec;
    *nsec += addNsec;
    // One carry is enough because both parts are below a second: 0.7 s plus 0.6 s gives 1 s and
    // 300000000 ns.
    if (*nsec >= 1000000000) {
        *nsec -= 1000000000;
        (*sec)++;
    }
}

}  // namespace

// The zeroed memory is an empty task list. Null when out of memory, which vmg_sched_add rejects
// but vmg_sched_run does not check.
VmgScheduler* vmg_sched_new() { return (VmgScheduler*)calloc(1, sizeof(VmgScheduler)); }

bool vmg_sched_add(VmgScheduler* scheduler, double firstDelay, double period, void (*callback)(void*), void* data) {
    // Beyond this a period has no nanosecond time form and the wait overflows.
    constexpr double kLongestSeconds = 1e9;
    // Written as negated ranges so that NaN, which fails every comparison, is rejected as well.
    if (scheduler == nullptr || !(period >= 0 && period <= kLongestSeconds) ||
        !(firstDelay >= 0 && firstDelay <= kLongestSeconds))
        return false;
    VmgTask* task = (VmgTask*)calloc(1, sizeof(VmgTask));
    if (task == nullptr) return false;
    __Split(period, &task->PeriodSec, &task->PeriodNsec);
    int64_t delaySec;
    int32_t delayNsec;
    __Split(firstDelay, &delaySec, &delayNsec);
    __Now(&task->DueSec, &task->DueNsec);
    __Add(&task->DueSec, &task->DueNsec, delaySec, delayNsec);
    task->Callback = callback;
    task->Data = data;
    // Appended at the end, so tasks due in the same run are called in the order they were added.
    VmgTask** slot = &scheduler->Tasks;
    while (*slot != nullptr) slot = &(*slot)->Next;
    *slot = task;
    return true;
}

// Each task runs at most once per call, however late it is. Returns the milliseconds until the
// earliest due time, 0 if one has already passed, or 1000 for an empty list.
int64_t vmg_sched_run(VmgScheduler* scheduler) {
    int64_t nowSec;
    int32_t nowNsec;
    __Now(&nowSec, &nowNsec);
    for (VmgTask* task = scheduler->Tasks; task != nullptr; task = task->Next) {
        if (nowSec < task->DueSec || (nowSec == task->DueSec && nowNsec < task->DueNsec)) continue;
        // The next time counts from now, not from the missed one: due at 10.0 with a period of 5
        // but run at 10.4, a task is next due at 15.4. It is set before the callback, whose own
        // duration therefore counts towards the period.
        task->DueSec = nowSec;
        task->DueNsec = nowNsec;
        __Add(&task->DueSec, &task->DueNsec, task->PeriodSec, task->PeriodNsec);
        task->Callback(task->Data);
    }
    if (scheduler->Tasks == nullptr) return 1000;
    __Now(&nowSec, &nowNsec);  // the callbacks took time
    int64_t earliest = INT64_MAX;
    for (VmgTask* task = scheduler->Tasks; task != nullptr; task = task->Next) {
        // A negative nanosecond part corrects the seconds: due at 5.2 s and now 3.7 s gives 2000 -
        // 500 = 1500.
        int64_t ms = (task->DueSec - nowSec) * 1000 + (task->DueNsec - nowNsec) / 1000000;
        if (ms < earliest) earliest = ms;
    }
    return earliest < 0 ? 0 : earliest;
}

// Frees the tasks but not their Data, which stays with whoever added them.
void vmg_sched_free(VmgScheduler* scheduler) {
    if (scheduler == nullptr) return;
    while (scheduler->Tasks != nullptr) {
        // Read before the free, after which the task may no longer be touched.
        VmgTask* next = scheduler->Tasks->Next;
        free(scheduler->Tasks);
        scheduler->Tasks = next;
    }
    free(scheduler);
}

void vmg_sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    // 1500 ms is 1 s and 500000000 ns. A signal ends the sleep early and the rest is not made up,
    // so callers must not rely on the full time.
    struct timespec pause = {(time_t)(ms / 1000), (long)((ms % 1000) * 1000000)};
    nanosleep(&pause, nullptr);
}
