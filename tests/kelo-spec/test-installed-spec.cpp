// Vm_KeloSpec_Initialize reads the installed file; each case runs with its
// own empty /usr/share/vemra.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "vm-kelo-spec.h"

namespace {

// Loads the specification from its fixed installed path and checks both outcomes: a good file
// gives packets by id and can be released and loaded again, while a missing or lengthened one
// gives an error and leaves no buffer. Install builds the good file from a JSON fixture.
const char* const Installed = "/usr/share/vemra/kelo_specification.ksf";

std::string FirstLine(const VmError* e) {
    std::string m = e ? e->Message : "(no error)";
    // Without a line break find gives npos, and substr then returns the whole message.
    return m.substr(0, m.find('\n'));
}

void Install() {
    std::string cmd = std::string("/usr/bin/python3 " VM_SOURCE_DIR "/tools/ksf-build " VM_SOURCE_DIR
                                  "/tests/common/fixtures/kelo-spec.json -o ") + Installed;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(VmKeloSpecInstalled, ReadsTheInstalledFile) {
    // An ASSERT inside Install leaves just that function, so the wrapper is needed to stop the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(Install());
    VmKeloSpec spec{};
    VmErrorPtr e(Vm_KeloSpec_Initialize(&spec, 1));
    ASSERT_EQ(e, nullptr) << FirstLine(e.get());
    VmKeloSpecPacket* packet = nullptr;
    e.reset(Vm_KeloSpec_GetPacketSpecificationById(&spec, "00_0010_7A21_10_0100", &packet, nullptr));
    ASSERT_EQ(e, nullptr);
    EXPECT_STREQ(packet->Name, "Solarregler");
    EXPECT_EQ(packet->FieldCount, 13u);
    e.reset(Vm_KeloSpec_Finalize(&spec));
    EXPECT_EQ(spec.Buffer, nullptr);

    e.reset(Vm_KeloSpec_Initialize(&spec));  // English without a language given
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(spec.Language, 0);
    e.reset(Vm_KeloSpec_Finalize(&spec));
}

TEST(VmKeloSpecInstalled, MissingOrDamagedFileIsAnError) {
    VmKeloSpec spec{};
    // Must run before Install, while the file does not exist yet.
    VmErrorPtr e(Vm_KeloSpec_Initialize(&spec));
    EXPECT_EQ(FirstLine(e.get()), "Unable to open file: /usr/share/vemra/kelo_specification.ksf: No such file or directory");
    EXPECT_EQ(spec.Buffer, nullptr);

    ASSERT_NO_FATAL_FAILURE(Install());
    FILE* f = fopen(Installed, "ab");
    ASSERT_NE(f, nullptr);
    // One extra byte makes the file longer than the length stored in it.
    fputc('!', f);
    fclose(f);
    e.reset(Vm_KeloSpec_Initialize(&spec));
    EXPECT_EQ(FirstLine(e.get()).rfind("Read file length does not match stored total length", 0), 0u);
    EXPECT_EQ(spec.Buffer, nullptr);
}

}  // namespace
