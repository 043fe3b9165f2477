/*
 * Steps a caller-owned 32-bit state by shifts and xors and derives sub-seeds and passwords from
 * it, so the same seed and the same order of calls give the same results.
 */
#include "vm-prng.h"

static_assert(sizeof(VM_PRNG_ALPHABET_UNAMBIGUOUS) - 1 == 55);
static_assert(sizeof(VM_PRNG_ALPHABET_ALPHANUMERIC) - 1 == 62);

uint32_t Vm_Prng_GetNextRandomNumber(uint32_t* State) {
    if (State == nullptr) return 0;
    uint32_t x = *State;
    // From state 1 the three lines give 8193, 8193 and 270369.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *State = x;
    return x;
}

uint32_t Vm_Prng_GetNextRandomSubSeed(uint32_t* State) {
    uint32_t a = Vm_Prng_GetNextRandomNumber(State);
    uint32_t b = Vm_Prng_GetNextRandomNumber(State);
    uint32_t mixed = a ^ b;
    // Steps the local mix, so the caller's state stays at b.
    return Vm_Prng_GetNextRandomNumber(&mixed);
}

VmError* Vm_Prng_GetRandomPassword(uint32_t* State, size_t Length, int Kind, sds* pPassword) {
    VM_ASSERT(State != NULL);
    VM_ASSERT(pPassword != NULL);
    VM_ASSERT(*pPassword == NULL);
    const char* alphabet =
        Kind == VM_PRNG_PASSWORD_KIND_UNAMBIGUOUS ? VM_PRNG_ALPHABET_UNAMBIGUOUS : VM_PRNG_ALPHABET_ALPHANUMERIC;
    uint32_t size = Kind == VM_PRNG_PASSWORD_KIND_UNAMBIGUOUS ? sizeof(VM_PRNG_ALPHABET_UNAMBIGUOUS) - 1
                                                              : sizeof(VM_PRNG_ALPHABET_ALPHANUMERIC) - 1;
    sds password = sdsnewlen(nullptr, Length);
    if (password == nullptr) return VM_ERROR_APP("Unable to allocate memory");
    for (size_t i = 0; i < Length; i++) {
        // State 100 with 62 characters gives index 38, which is 'c'.
        password[i] = alphabet[*State % size];
        Vm_Prng_GetNextRandomNumber(State);
    }
    *pPassword = password;
    return nullptr;
}
