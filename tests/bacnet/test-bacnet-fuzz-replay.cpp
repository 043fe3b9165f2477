// Runs the fuzz target's entry point (built without libFuzzer) over the
// captured datagrams and deterministic mutations of them: truncations, bit
// flips and random bytes. Under the sanitizers any overrun fails the test.
#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads the hex in the first tab-separated column of the file. A row gives up to three seeds, so
// that mutations also reach the inner layers directly. A file that cannot be opened gives no
// seeds, which the test's size check turns into a failure.
std::vector<std::vector<uint8_t>> Seeds()
{
    std::vector<std::vector<uint8_t>> out;
    FILE* f = fopen(VM_SOURCE_DIR "/tests/bacnet/vectors/demo-traffic.tsv", "r");
    if (!f) {
        return out;
    }
    char buf[8192];
    while (fgets(buf, sizeof buf, f)) {
        if (buf[0] == '#') {
            continue;
        }
        std::vector<uint8_t> b;
        for (char* p = buf; p[0] && p[1] && p[0] != '\t'; p += 2) {
            b.push_back((uint8_t)std::stoul(std::string(p, 2), nullptr, 16));
        }
        out.push_back(b);
        if (b.size() > 4) {
            out.emplace_back(b.begin() + 4, b.end()); // the NPDU alone
        }
        if (b.size() > 6) {
            out.emplace_back(b.begin() + 6, b.end()); // the APDU of a local message
        }
    }
    fclose(f);
    return out;
}

TEST(BacnetFuzzReplay, SeedsAndMutationsAreHandledSafely)
{
    auto seeds = Seeds();
    ASSERT_GT(seeds.size(), 300u);
    // The fixed seed repeats the same mutations in each run, so a failure can be reproduced.
    std::mt19937 rng(20241217);
    size_t runs = 0;
    for (const auto& seed : seeds) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        // The step limits long seeds to about 16 prefixes: 160 bytes give a step of 11 and 15
        // cuts. Cut 0 tries empty input.
        for (size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 16) {
            LLVMFuzzerTestOneInput(seed.data(), cut);
            runs++;
        }
        for (int i = 0; i < 24; i++) {
            std::vector<uint8_t> m = seed;
            // An empty seed would make the modulo below divide by zero.
            if (m.empty()) {
                break;
            }
            int edits = 1 + (int)(rng() % 4);
            for (int e = 0; e < edits; e++) {
                size_t at = rng() % m.size();
                switch (rng() % 3) {
                case 0: m[at] ^= (uint8_t)(1u << (rng() % 8)); break;
                case 1: m[at] = (uint8_t)rng(); break;
                default: m[at] = (uint8_t[]){0x00, 0x05, 0x0E, 0x0F, 0x3E, 0xFF, 0x55}[rng() % 7]; break;
                }
            }
            LLVMFuzzerTestOneInput(m.data(), m.size());
            runs++;
        }
    }
    for (int i = 0; i < 2000; i++) {
        std::vector<uint8_t> r(rng() % 64);
        for (auto& b : r) {
            b = (uint8_t)rng();
        }
        LLVMFuzzerTestOneInput(r.data(), r.size());
        runs++;
    }
    // 301 seeds give 7224 mutations and the random loop 2000, so the truncations must supply the
    // rest.
    EXPECT_GT(runs, 10000u);
}

} // namespace
