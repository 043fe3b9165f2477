// A tiny deterministic generator (xorshift32) for values derived from a
// seed, such as the per-device default passwords. Not for secrets that must
// be unpredictable: use Vm_Crypto_RandomBytes_Generate for those.
//
// The state is an unsigned 32-bit number owned by the caller; a state of 0
// stays 0. Results are the same on every host, whatever its word size.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"

// The two password alphabets, chosen by the kind argument.
constexpr int VM_PRNG_PASSWORD_KIND_UNAMBIGUOUS = 2;
// Kind 2: 55 characters, without 0, I, O, Q, i, j and l.
constexpr char VM_PRNG_ALPHABET_UNAMBIGUOUS[] = "123456789ABCDEFGHJKLMNPRSTUVWXYZabcdefghkmnopqrstuvwxyz";
// Every other kind: 62 characters, digits and letters.
constexpr char VM_PRNG_ALPHABET_ALPHANUMERIC[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// One xorshift32 step (<< 13, >> 17, << 5); stores and returns the new
// state. A null state gives 0.
uint32_t Vm_Prng_GetNextRandomNumber(uint32_t* State);
// A seed derived from two steps a and b: one more step applied to a copy
// holding a ^ b. The caller's state advances two steps.
uint32_t Vm_Prng_GetNextRandomSubSeed(uint32_t* State);
// A new string of `Length` characters: each is the alphabet entry at the
// current state modulo the alphabet size, after which the state advances one
// step (so the first character uses the state as passed in).
VmError* Vm_Prng_GetRandomPassword(uint32_t* State, size_t Length, int Kind, sds* pPassword);
