// The default passwords of a password seed (worker-defaults.cpp).
#pragma once

#include <stdint.h>

#include "sds.h"
#include "vm-error.h"

// The seed's hexadecimal text as an unsigned 32-bit number, the same on every
// host ("Invalid PRNG seed '<text>'" for text that is no such number).
VmError* Worker_ParsePrngSeed(const char* text, uint32_t* pSeed);
// The three default passwords of a seed (0 system, 1 administrator, 2
// access-point key), 8 characters each, of the generator kind `strategy`.
// The caller wipes and frees them.
VmError* Worker_DeriveDefaultPasswords(uint32_t seed, int strategy, sds passwords[3]);
