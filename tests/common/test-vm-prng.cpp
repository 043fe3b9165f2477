/*
 * Checks a 32-bit xorshift generator and the sub-seeds and passwords drawn from it against fixed
 * reference values. The caller holds the whole state in one uint32_t that each call advances, so
 * the tests compare the state left behind as well as the result. A right result with a wrong state
 * would spoil the next draw.
 */
#include <gtest/gtest.h>

#include <string>

#include "vm-prng.h"

namespace {

std::string Password(uint32_t* state, size_t length, int kind) {
    sds password = nullptr;
    VmErrorPtr error(Vm_Prng_GetRandomPassword(state, length, kind, &password));
    EXPECT_EQ(error, nullptr);
    std::string text(password, sdslen(password));
    sdsfree(password);
    return text;
}

// Reference values come from an independent implementation that masks every
// left shift to 32 bits; 2463534242 -> 723471715 is the published xorshift32
// example. Seeds with the top bits set fail on any code that shifts in a
// wider type, as a 64-bit host would.
TEST(VmPrng, StepsAreThirtyTwoBitXorshift) {
    // Seed 1 traced with shifts 13, 17 and 5: 1 becomes 8193, the right shift adds nothing, and
    // 8193 ^ 262176 = 270369. Zero maps to itself.
    struct {
        uint32_t seed;
        uint32_t next;
    } cases[] = {{1, 270369}, {2463534242u, 723471715u}, {0xF0000000u, 4027545600u}, {0, 0}};
    for (auto c : cases) {
        uint32_t state = c.seed;
        EXPECT_EQ(Vm_Prng_GetNextRandomNumber(&state), c.next) << c.seed;
        EXPECT_EQ(state, c.next);
    }
    uint32_t state = 0xF0000000u;
    for (uint32_t expected : {4027545600u, 4276193127u, 262999105u, 1787433267u, 1025558981u})
        EXPECT_EQ(Vm_Prng_GetNextRandomNumber(&state), expected);
    EXPECT_EQ(Vm_Prng_GetNextRandomNumber(nullptr), 0u);
}

TEST(VmPrng, SubSeedsAndPasswordsMatchTheReference) {
    struct {
        uint32_t seed;
        uint32_t subSeed, stateAfterSubSeed;
        const char *kind2, *kind0;
        uint32_t stateAfterPassword;
    } cases[] = {
        {1, 2579803844u, 67634689u, "2pcCkWhx", "1n5xP12I", 435756210u},
        {0xDEADBEEFu, 881964314u, 2384302402u, "pNnBaR7g", "FRMa3q3g", 486387635u},
        {0x80000001u, 3126684424u, 2365620869u, "FSXVvY8T", "3LJXXYao", 2552935536u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        uint32_t state = c.seed;
        EXPECT_EQ(Vm_Prng_GetNextRandomSubSeed(&state), c.subSeed);
        EXPECT_EQ(state, c.stateAfterSubSeed);
        // Both kinds draw equally often for the same length, so one expected end state serves
        // both.
        for (int kind : {2, 0}) {
            state = c.seed;
            EXPECT_EQ(Password(&state, 8, kind), kind == 2 ? c.kind2 : c.kind0);
            EXPECT_EQ(state, c.stateAfterPassword);
        }
        // Every kind but 2 uses the 62-character alphabet.
        for (int kind : {1, 3, -1}) {
            state = c.seed;
            EXPECT_EQ(Password(&state, 8, kind), c.kind0);
        }
    }
}

TEST(VmPrng, PasswordEdges) {
    uint32_t state = 12345;
    EXPECT_EQ(Password(&state, 0, 2), "");
    EXPECT_EQ(state, 12345u);
    // A zero state stays zero, so each draw picks the first character of the alphabet: '1' for
    // kind 2 and '0' for the other.
    state = 0;
    EXPECT_EQ(Password(&state, 5, 2), "11111");
    EXPECT_EQ(Password(&state, 5, 0), "00000");

    // An out slot already in use is refused and its string left untouched.
    sds taken = sdsnew("x");
    VmErrorPtr error(Vm_Prng_GetRandomPassword(&state, 3, 2, &taken));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(taken, "x");
    sdsfree(taken);
    sds none = nullptr;
    error.reset(Vm_Prng_GetRandomPassword(nullptr, 3, 2, &none));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->Message).rfind("Assertion failed: State != NULL", 0), 0u);
}

}  // namespace
