/*
 * Checks sds strings through the library's own functions: which header class a length gets, how
 * capacity grows, and what copying, formatting, comparing and splitting yield. A test builds its
 * own strings and shares nothing with the others. Strings in an SdsPtr are released with it, while
 * raw sds variables are freed by hand and take back the result of a growing call, since growth may
 * move the storage.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "sds.h"

namespace {

// The length comes from the header, so bytes after an embedded NUL are compared too.
std::string Str(const sds s) { return std::string(s, sdslen(s)); }

TEST(Sds, EmptyStringsUseTheEightBitHeader) {
    SdsPtr a(sdsnew(nullptr)), b(sdsempty());
    for (sds s : {a.get(), b.get()}) {
        EXPECT_EQ(sdslen(s), 0u);
        EXPECT_EQ(sdstype(s), SDS_TYPE_8);
        EXPECT_EQ(s[0], '\0');
    }
}

TEST(Sds, HeaderClassFollowsTheLength) {
    // Lengths on both sides of a class limit: 31 is the most five bits hold, while 255 already
    // moves on to the 16-bit class and 65535 to the 32-bit one.
    struct Case { size_t len; int type; } cases[] = {
        {1, SDS_TYPE_5}, {31, SDS_TYPE_5}, {32, SDS_TYPE_8}, {254, SDS_TYPE_8},
        {255, SDS_TYPE_16}, {65534, SDS_TYPE_16}, {65535, SDS_TYPE_32},
    };
    for (const auto& c : cases) {
        SdsPtr s(sdsnewlen(nullptr, c.len));
        EXPECT_EQ(sdstype(s.get()), c.type) << c.len;
        EXPECT_EQ(sdslen(s.get()), c.len);
        EXPECT_EQ(s.get()[c.len], '\0');
    }
}

TEST(Sds, GrowingLeavesTheFiveBitClass) {
    sds s = sdsnewlen(std::string(31, 'x').data(), 31);
    ASSERT_EQ(sdstype(s), SDS_TYPE_5);
    s = sdscatlen(s, "y", 1);
    EXPECT_EQ(sdstype(s), SDS_TYPE_8);
    EXPECT_EQ(sdslen(s), 32u);
    // Below 1 MiB the needed length is doubled: (31 + 1) * 2 = 64.
    EXPECT_EQ(sdsalloc(s), 64u);
    EXPECT_EQ(Str(s), std::string(31, 'x') + "y");
    sdsfree(s);
}

TEST(Sds, GrowthDoublesBelowOneMiBAndAddsOneMiBAbove) {
    const size_t mib = 1024 * 1024;
    sds big = sdsnewlen(nullptr, 2 * mib);
    big = sdscatlen(big, "a", 1);
    // 2 MiB + 1 byte is needed, and 1 MiB of spare room comes on top.
    EXPECT_EQ(sdsalloc(big), 3 * mib + 1);
    sdsfree(big);
    sds mid = sdsnewlen(nullptr, 600 * 1024);
    mid = sdscatlen(mid, "a", 1);
    EXPECT_EQ(sdsalloc(mid), 2 * (600 * 1024 + 1));
    sdsfree(mid);
}

TEST(Sds, GrowZero) {
    sds s = sdsnew("abc");
    // A target below the current length changes nothing; the string is not cut.
    s = sdsgrowzero(s, 2);
    EXPECT_EQ(Str(s), "abc");
    s = sdsgrowzero(s, 40);
    ASSERT_EQ(sdslen(s), 40u);
    // Index 40 is the terminator, which must be zero as well.
    for (size_t i = 3; i <= 40; i++) EXPECT_EQ(s[i], 0) << i;
    sdsfree(s);
}

TEST(Sds, OverflowingGrowthFailsAndKeepsTheString) {
    sds s = sdsnew("abc");
    // 3 + (SIZE_MAX - 1) wraps around. On null the old string still belongs to the caller, so s
    // must not be overwritten with the result.
    EXPECT_EQ(sdsMakeRoomFor(s, SIZE_MAX - 1), nullptr);
    EXPECT_EQ(Str(s), "abc");
    sdsfree(s);
}

TEST(Sds, CatCopyAndEmbeddedNul) {
    sds s = sdsnewlen("a\0b", 3);
    sds t = sdsnew("xyz");
    s = sdscatsds(s, t);
    EXPECT_EQ(Str(s), std::string("a\0bxyz", 6));
    s = sdscpy(s, std::string(300, 'q').c_str());
    EXPECT_EQ(sdslen(s), 300u);
    s = sdscpy(s, "z");
    EXPECT_EQ(Str(s), "z");
    sdsclear(s);
    EXPECT_EQ(sdslen(s), 0u);
    // Neither the short copy nor the clearing gives back the room gained for 300 characters.
    EXPECT_GE(sdsalloc(s), 300u);
    sdsfree(s);
    sdsfree(t);
}

TEST(Sds, Printf) {
    SdsPtr s(sdscatprintf(sdsnew("x="), "%d-%s", 42, "ok"));
    EXPECT_STREQ(s.get(), "x=42-ok");
    std::string longText(5000, 'L');
    SdsPtr l(sdscatprintf(sdsempty(), "[%s]", longText.c_str()));
    EXPECT_EQ(Str(l.get()), "[" + longText + "]");
}

TEST(Sds, FastFormatter) {
    SdsPtr name(sdsnewlen("a\0b", 3));
    // %s stops at a NUL while %S uses the stored length, and the unknown %x comes out as a bare x.
    SdsPtr s(sdscatfmt(sdsempty(), "%s|%S|%i|%I|%u|%U|%%|%x", "t", name.get(), -2147483647 - 1,
                       (long long)(-9223372036854775807LL - 1), 4294967295u,
                       (unsigned long long)18446744073709551615ULL));
    using namespace std::string_literals;
    EXPECT_EQ(Str(s.get()), "t|a\0b|-2147483648|-9223372036854775808|4294967295|18446744073709551615|%|x"s);
    SdsPtr n(sdsfromlonglong(-123));
    EXPECT_STREQ(n.get(), "-123");
}

TEST(Sds, CompareAndUpper) {
    SdsPtr a(sdsnew("ab")), b(sdsnew("abc")), c(sdsnew("b"));
    EXPECT_LT(sdscmp(a.get(), b.get()), 0);
    EXPECT_GT(sdscmp(b.get(), a.get()), 0);
    EXPECT_LT(sdscmp(b.get(), c.get()), 0);
    EXPECT_EQ(sdscmp(a.get(), a.get()), 0);
    sdstoupper(b.get());
    EXPECT_STREQ(b.get(), "ABC");
}

TEST(Sds, SplitAndJoin) {
    struct Case { std::string in, sep; std::vector<std::string> out; } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a", ""}},
        {"one--two--", "--", {"one", "two", ""}},
        {"x", ",", {"x"}},
        {"1,2,3,4,5,6,7,8,9,10,11,12", ",", {"1","2","3","4","5","6","7","8","9","10","11","12"}},
    };
    for (const auto& c : cases) {
        int count = -1;
        sds* parts = sdssplitlen(c.in.data(), (ssize_t)c.in.size(), c.sep.data(), (int)c.sep.size(), &count);
        ASSERT_NE(parts, nullptr);
        ASSERT_EQ(count, (int)c.out.size()) << c.in;
        for (int i = 0; i < count; i++) EXPECT_EQ(Str(parts[i]), c.out[i]);
        SdsPtr joined(sdsjoinsds(parts, count, c.sep.data(), c.sep.size()));
        EXPECT_EQ(Str(joined.get()), c.in);
        sdsfreesplitres(parts, count);
    }
    // Empty input yields an array with count 0, while a separator length of 0 or a negative input
    // length yields null.
    int count = -1;
    sds* none = sdssplitlen("", 0, ",", 1, &count);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(count, 0);
    sdsfreesplitres(none, count);
    EXPECT_EQ(sdssplitlen("a", 1, ",", 0, &count), nullptr);
    EXPECT_EQ(sdssplitlen("a", -1, ",", 1, &count), nullptr);
}

}  // namespace
