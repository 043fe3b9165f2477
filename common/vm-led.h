// LED pattern player: one or two LED outputs, each a sysfs value file (a GPIO
// value file or an LED brightness file), driven by a short pattern.
//
// Pattern items (32-bit):
//   item & 0xF == 0xF   hold for item >> 4 milliseconds (0x3E8F: 1000 ms)
//   14                  restart at the first item
//   anything else       set the LED state to the low four bits (bit 0 drives
//                       output 1, bit 1 output 2) and go on
//
// The player advances in 20 ms ticks of the wall clock and catches up on
// missed ticks (at most 199 after a stall; a clock step backwards replays
// none). Each tick spends a budget of 20 ms on the items and steps through
// at most count + 2 items, so a pattern without holds cannot hang it.
//
// Outputs are active low: an LED that is on gets "0\n", one that is off
// "1\n". They are written only when the state changes, output 1 first
// (an error of output 1 leaves output 2 alone). After a failed write both are
// written again at every tick until they succeed; the error is returned when
// the failure starts and its end is logged.
#pragma once

#include <libubox/uloop.h>
#include <stddef.h>
#include <stdint.h>

#include "vm-error.h"

struct VmLedContext {
    const char* OutputPath1;  // may be the same file as OutputPath2
    const char* OutputPath2;
    uloop_timeout Timer;  // used by Vm_Led_StartTimer
    int64_t LastSecond;   // wall-clock time of the last advance
    int32_t LastTick;     // 20 ms tick within LastSecond, 0..49
    const uint32_t* Items;  // not copied: must outlive its use
    size_t ItemCount;
    size_t Position;     // index of the next item
    uint32_t HoldLeft;   // milliseconds left of the current hold
    int32_t OutputState;  // state last applied, -1 until one is set
    bool WritePending;    // the last write failed: write again at the next tick
};

// Takes the current time as the last advance; no state applied yet. The
// output paths are set by the caller, before or after.
void Vm_Led_Initialize(VmLedContext* led);
// The same items and count keep the running pattern; another pattern starts
// from its first item and is written at the next tick.
void Vm_Led_SetPattern(VmLedContext* led, const uint32_t* items, size_t count);
// Advances every 20 ms on the led's own timer; errors are printed and freed.
void Vm_Led_StartTimer(VmLedContext* led);
// Advances to the current wall-clock time, for callers with their own 20 ms timer.
[[nodiscard]] VmError* Vm_Led_HandleTimerEvent(VmLedContext* led);
// Advances to the given wall-clock time.
[[nodiscard]] VmError* Vm_Led_AdvanceTo(VmLedContext* led, int64_t seconds, int64_t nanoseconds);
