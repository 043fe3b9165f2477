// What the defaults set-up reads from outside: the firmware information and
// the password seed (worker-defaults.cpp).
#pragma once

#include <json-c/json.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"

// The firmware information text as a JSON object ("Unable to load firmware
// info JSON" for anything else); the caller owns it.
VmError* Worker_ParseFirmwareInfo(const char* text, json_object** pInfo);
// The default host name "<hostNamePrefix or productId>-<serial>", or null
// without either member or without a serial.
sds Worker_DefaultHostname(json_object* firmwareInfo, const char* serial);
// The seed's hexadecimal text as an unsigned 32-bit number, the same on every
// host ("Invalid PRNG seed '<text>'" for text that is no such number).
VmError* Worker_ParsePrngSeed(const char* text, uint32_t* pSeed);
// The three default passwords of a seed (0 system, 1 administrator, 2
// access-point key), 8 characters each, of the generator kind `strategy`.
// The caller wipes and frees them.
VmError* Worker_DeriveDefaultPasswords(uint32_t seed, int strategy, sds passwords[3]);
