/*
 * Plays a pattern of 32-bit items on two GPIO outputs, paced by a uloop timer. Each timer run
 * converts wall-clock time into 20 ms ticks, plays the ticks that have passed and writes the
 * outputs only if the resulting state changed or an earlier write failed. The position in the
 * pattern and the last tick seen live in the context, so initialization has to come before the
 * timer starts.
 */
#include "vm-led.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int kTickMs = 20;
constexpr int kTicksPerSecond = 1000 / kTickMs;
constexpr int64_t kMaxReplaySeconds = 3;
constexpr uint32_t kRestartItem = 14;

void __Now(int64_t* seconds, int64_t* nanoseconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = ts.tv_nsec;
}

VmError* __SetLedGpioValue(const char* path, bool on) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_POSIX("Unable to open GPIO value file %s", path);
    ssize_t written;
    // The outputs are active low: "0" switches one on.
    do {
        written = write(fd, on ? "0\n" : "1\n", 2);
    } while (written < 0 && errno == EINTR);
    close(fd);
    if (written != 2) return VM_ERROR_APP("Unexpected length written to GPIO value file: %d", (int)written);
    return nullptr;
}

void __PlayTick(VmLedContext* led) {
    uint32_t budget = kTickMs;
    // The step limit ends the tick even for a pattern that restarts without any hold.
    for (size_t step = 0; step < led->ItemCount + 2; step++) {
        if (led->HoldLeft > budget) {
            led->HoldLeft -= budget;
            return;
        }
        if (led->HoldLeft > 0) {
            // Time left after a hold goes to the following items, so rounding does not add up.
            // Item 0x32F holds 50 ms: two ticks leave 10, and the third passes its other 10 ms on.
            budget -= led->HoldLeft;
            led->HoldLeft = 0;
            led->Position++;
        }
        if (led->Items == nullptr || led->Position >= led->ItemCount) {
            led->OutputState = 0;
        } else {
            uint32_t item = led->Items[led->Position];
            if ((item & 0xF) == 0xF) {
                led->HoldLeft = item >> 4;
            } else if (item == kRestartItem) {
                led->Position = 0;
            } else {
                led->OutputState = (int32_t)(item & 0xF);
                led->Position++;
            }
        }
        if (budget == 0) return;
    }
}

void __HandleTimer(uloop_timeout* timer) {
    auto* led = (VmLedContext*)((char*)timer - offsetof(VmLedContext, Timer));
    VmError* error = Vm_Led_HandleTimerEvent(led);
    if (error != nullptr) {
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    // uloop timeouts fire once, so each run must rearm, also after an error.
    uloop_timeout_set(timer, kTickMs);
}

}  // namespace

void Vm_Led_Initialize(VmLedContext* led) {
    int64_t seconds, nanoseconds;
    __Now(&seconds, &nanoseconds);
    led->LastSecond = seconds;
    led->LastTick = (int32_t)(nanoseconds / (kTickMs * 1000000));
    led->OutputState = -1;
    led->WritePending = false;
}

void Vm_Led_SetPattern(VmLedContext* led, const uint32_t* items, size_t count) {
    // Setting the same array again lets it play on instead of restarting. Only the pointer is
    // kept, so the array must outlive its use.
    if (items == led->Items && count == led->ItemCount) return;
    led->Items = items;
    led->ItemCount = count;
    led->Position = 0;
    led->HoldLeft = 0;
    // -1 means no state yet; it forces a write once the new pattern yields one.
    led->OutputState = -1;
}

void Vm_Led_StartTimer(VmLedContext* led) {
    led->Timer.cb = __HandleTimer;
    uloop_timeout_set(&led->Timer, kTickMs);
}

VmError* Vm_Led_HandleTimerEvent(VmLedContext* led) {
    int64_t seconds, nanoseconds;
    __Now(&seconds, &nanoseconds);
    return VM_ERROR_TRACE(Vm_Led_AdvanceTo(led, seconds, nanoseconds));
}

VmError* Vm_Led_AdvanceTo(VmLedContext* led, int64_t seconds, int64_t nanoseconds) {
    int32_t tick = (int32_t)(nanoseconds / (kTickMs * 1000000));
    int64_t secondsPassed = seconds - led->LastSecond;
    int32_t ticksPassed = tick - led->LastTick;
    // Borrow a second: from 10 s tick 45 to 11 s tick 5 gives -40 + 50 = 10 ticks and 0 seconds.
    if (ticksPassed < 0) {
        ticksPassed += kTicksPerSecond;
        secondsPassed--;
    }
    // A clock set back plays nothing, and a long jump forward replays at most 3 * 50 + 49 = 199
    // ticks.
    int64_t elapsed = secondsPassed < 0 ? 0 : std::min(secondsPassed, kMaxReplaySeconds) * kTicksPerSecond + ticksPassed;
    led->LastSecond = seconds;
    led->LastTick = tick;

    int32_t before = led->OutputState;
    for (int64_t i = 0; i < elapsed; i++) __PlayTick(led);
    if (led->OutputState < 0 || (led->OutputState == before && !led->WritePending)) return nullptr;

    bool failing = led->WritePending;
    // Stays set unless both writes succeed, so the next call retries; only the first failure in a
    // row is returned.
    led->WritePending = true;
    VmError* error = __SetLedGpioValue(led->OutputPath1, (led->OutputState & 1) != 0);
    if (error == nullptr) error = __SetLedGpioValue(led->OutputPath2, (led->OutputState & 2) != 0);
    if (error != nullptr) {
        if (!failing) return VM_ERROR_TRACE(error);
        Vm_Error_FreeError(&error);  // reported when the failure started
        return nullptr;
    }
    led->WritePending = false;
    if (failing) VM_LOG_INFO("LED outputs written again");
    return nullptr;
}
