// The hardware variant of the device, read once per process from the
// firmware information file "/usr/share/vemra/firmware-info.json" (member
// "hardwareId"). The cache is filled at the first successful read and kept
// until the process ends; after a failed read the next call tries again.
//
// Variants: "GX7" 0, "TR9" 1, "HQ4" 2, "ZN6" 3, member missing or not a
// string 4; any other text is the error "Unknown HardwareId". The mask is
// 1 << variant. Feature 0 (display controller): variants 2 and 3; feature 1:
// variants 0 and 1; no other feature exists. Single-threaded use only.
#pragma once

#include "vm-error.h"

VmError* Vm_Hardware_GetHardwareVariant(int* outVariant);
VmError* Vm_Hardware_GetHardwareVariantMask(int* outMask);
// Whether the device's mask bit is set in `mask`. When the cache cannot be
// filled: false, and the error goes to the slot unless it already holds one.
bool Vm_Hardware_MatchesHardwareVariantMask(int mask, VmError** error);
// Whether the variant has the feature; failures as above.
bool Vm_Hardware_SupportsFeature(int feature, VmError** error);
