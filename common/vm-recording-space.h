// The free space that recordings leave on their file system, shared by the
// backend, which writes them, and the web API, which reports the space left.
#pragma once

#include <stdint.h>

#include <algorithm>

// On the SD card 2 GiB stay free, or a quarter of a smaller card, so that a
// card of 2 GiB or less still takes recordings; internal flash keeps none.
constexpr uint64_t VM_RECORDING_SDCARD_RESERVE_KIB = 2097152;

constexpr uint64_t Vm_Recording_ReserveKiB(bool sdCard, uint64_t totalKiB) {
    return sdCard ? std::min(VM_RECORDING_SDCARD_RESERVE_KIB, totalKiB / 4) : 0;
}
