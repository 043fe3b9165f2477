// The bus-specification reader against files written by tools/ksf-build from
// tests/common/fixtures/kelo-spec.json, and against corrupted copies of them.
#include <fnmatch.h>
#include <math.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "vm-crc16.h"
#include "vm-kelo-spec.h"

namespace {

// Reads the file in blocks of 4 KiB until fread returns 0. A file that cannot be opened gives an
// empty string, so a caller cannot tell it from an empty file.
std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Runs the builder on a description file; fails the test when it fails.
std::string BuildFile(const std::string& descriptionPath, bool unchecked = false) {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal. The new directory keeps the output path of one build apart
    // from that of another.
    char dir[] = "/tmp/ksf-test.XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    std::string out = std::string(dir) + "/out.ksf";
    // VM_SOURCE_DIR must expand to a string literal, because it is joined to its neighbours by
    // literal concatenation at compile time.
    std::string cmd = std::string("/usr/bin/python3 " VM_SOURCE_DIR "/tools/ksf-build ") + descriptionPath + " -o " +
                      out + (unchecked ? " --unchecked" : "");
    int status = system(cmd.c_str());
    // The function returns a value, and the fatal ASSERT_ macros of GoogleTest compile only in
    // functions that return void. A failed build is therefore recorded here and the function
    // carries on to its cleanup.
    EXPECT_EQ(status, 0) << cmd;
    std::string bytes = ReadFile(out);
    // rmdir removes only an empty directory, so the output file has to go first.
    unlink(out.c_str());
    rmdir(dir);
    return bytes;
}

// Writes the JSON text to a temporary file, since BuildFile hands the builder a path, and returns
// the image built from it. With unchecked set the builder gets --unchecked, which the test with
// out-of-range values uses.
std::string BuildText(const std::string& json, bool unchecked = false) {
    char path[] = "/tmp/ksf-desc.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, json.data(), json.size()), (ssize_t)json.size());
    close(fd);
    // system() waits for the builder to end, so the description can be removed as soon as this
    // call returns.
    std::string bytes = BuildFile(path, unchecked);
    unlink(path);
    return bytes;
}

// The image is built on the first call and then shared by the tests of this process, which saves a
// Python run per test. It is handed out as const: a test that corrupts it has to work on its own
// copy.
const std::string& Fixture() {
    static const std::string bytes = BuildFile(VM_SOURCE_DIR "/tests/common/fixtures/kelo-spec.json");
    return bytes;
}

// Gives the first line of the message, which is the part the tests compare. Without a newline,
// find returns npos and substr keeps the whole text. A null error becomes "(no error)", so a
// comparison with an expected message fails with readable output instead of dereferencing null.
std::string FirstLine(const VmError* e) {
    std::string m = e ? e->Message : "(no error)";
    return m.substr(0, m.find('\n'));
}

// A spec that is finalised at the end of the test.
struct Spec {
    // Zeroed before use, because the destructor finalises the structure even when Load was not
    // called or has failed.
    VmKeloSpec s{};
    // Runs on every way out of a test, also after a failed ASSERT, which returns early.
    // LoadsABuiltFile finalises the structure itself as well, so a second Finalize on the same
    // structure has to work.
    ~Spec() { VmErrorPtr(Vm_KeloSpec_Finalize(&s)); }
    // The string needs to live only for the duration of this call:
    // DemoSpecificationMatchesItsLayout passes a temporary and reads names and fields afterwards,
    // so the loaded specification must not point into the caller's bytes.
    VmError* Load(const std::string& bytes, int language = 0) {
        return Vm_KeloSpec_InitializeFromBuffer(&s, bytes.data(), bytes.size(), language);
    }
    // Looks a field up by its full or shortened ID. The look-up also adds the packet and its
    // devices to the lists in s, which some tests rely on. A field that is not found fails the
    // test but does not end it, so callers must test the result for null before they use it.
    VmKeloSpecPacketField* Field(const char* id) {
        VmKeloSpecPacketField* field = nullptr;
        VmErrorPtr e(Vm_KeloSpec_GetPacketFieldSpecificationById(&s, id, &field));
        EXPECT_EQ(e, nullptr) << FirstLine(e.get());
        EXPECT_NE(field, nullptr) << id;
        return field;
    }
};

// ---- raw access to a file image -------------------------------------------

uint32_t Rd32(const std::string& b, size_t at) {
    // Copies the bytes instead of casting the pointer, since the offset need not be aligned for a
    // 32-bit read. The value is taken in the byte order of the host, and the range is not checked.
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
void Wr32(std::string& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
// Stores the checksum of everything from byte 4 onwards in both places of the header, bytes 0 to 1
// and 2 to 3. It has to be the last change to an image, because any later change makes the stored
// value stale. The image must have at least 4 bytes, or the length passed on would wrap around.
void Reseal(std::string& b) {
    uint16_t crc = Vm_Crc16_CalcBuffer(b.data() + 4, b.size() - 4);
    memcpy(&b[0], &crc, 2);
    memcpy(&b[2], &crc, 2);
}

// Offsets of the places that the corruption cases change.
struct Layout {
    // Follows the offsets stored in the image from the header down to the first part table, each
    // read using the result of the one before. The image must be intact, since nothing here is
    // checked. All four results count from the start of the file and can be passed to Rd32 and
    // Wr32 as they are.
    explicit Layout(const std::string& b) {
        block = Rd32(b, 12);
        packets = Rd32(b, block + 40);
        fields = Rd32(b, packets + 16);          // first packet's field table
        parts = Rd32(b, fields + 24);            // its first field's part table
    }
    uint32_t block, packets, fields, parts;
    // These count from the start of the block and not of the file, so `block` has to be added
    // before use. The last one, at 40, ends the block at 44 bytes, which is the 0x2C in the
    // message for a block beyond the file.
    static constexpr uint32_t TextCount = 4, TextTable = 8, LocalizedTable = 16, UnitCount = 20, UnitTable = 24,
                              DeviceCount = 28, DeviceTable = 32, PacketCount = 36, PacketTable = 40;
};

// ---- loading ---------------------------------------------------------------------

TEST(VmKeloSpec, LoadsABuiltFile) {
    Spec spec;
    VmErrorPtr e(spec.Load(Fixture()));
    ASSERT_EQ(e, nullptr) << FirstLine(e.get());
    EXPECT_EQ(spec.s.BufferLength, Fixture().size());
    EXPECT_EQ(spec.s.UnitCount, 4u);
    EXPECT_EQ(spec.s.DeviceTemplateCount, 5u);
    EXPECT_EQ(spec.s.PacketTemplateCount, 3u);
    EXPECT_GT(spec.s.TextCount, 0u);
    // Loading makes no device or packet nodes. They are added by look-ups, so both lists start out
    // empty.
    EXPECT_EQ(spec.s.Devices, nullptr);
    EXPECT_EQ(spec.s.Packets, nullptr);
    // Finalises early to see the pointers cleared. The destructor of Spec then does it a second
    // time on the cleared structure.
    e.reset(Vm_KeloSpec_Finalize(&spec.s));
    EXPECT_EQ(spec.s.Buffer, nullptr);
    EXPECT_EQ(spec.s.Texts, nullptr);
}

// ---- devices -----------------------------------------------------------------------

TEST(VmKeloSpec, DeviceLookupsAreMatchedUnderMasksAndCached) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    // The expected ID is the three numbers in hexadecimal with two, four and four digits: channel
    // 0xFF, self 0xBEEF and peer 0x1234 give FF_BEEF_1234. A device that matches no template is
    // still no error, but gets a name made from its own address.
    struct Case {
        uint8_t channel;
        uint16_t self, peer;
        const char* id;
        const char* name;
    } cases[] = {
        {0, 0x7A21, 0x0010, "00_7A21_0010", "Solar controller"},
        {0, 0x7E15, 0x0000, "00_7E15_0000", "Heating circuit module"},
        {0, 0x7E11, 0x0000, "00_7E11_0000", "Heating circuit module"},  // first template in table order
        {1, 0x4000, 0x7A21, "01_4000_7A21", "Remote of the solar controller"},
        {2, 0x4000, 0x7A22, "02_4000_7A22", "Unknown device 0x4000"},    // peer does not match
        {0xFF, 0xBEEF, 0x1234, "FF_BEEF_1234", "Unknown device 0xBEEF"},
    };
    std::vector<VmKeloSpecDevice*> made;
    for (const Case& c : cases) {
        VmKeloSpecDevice* device = nullptr;
        VmErrorPtr e(Vm_KeloSpec_GetDeviceSpecification(&spec.s, c.channel, c.self, c.peer, &device));
        ASSERT_EQ(e, nullptr) << FirstLine(e.get());
        EXPECT_STREQ(device->Id, c.id);
        EXPECT_STREQ(device->Name, c.name);
        // Compares two truth values: the template must be null exactly for the cases whose
        // expected name starts with "Unknown".
        EXPECT_EQ(device->DeviceTemplate == nullptr, strncmp(c.name, "Unknown", 7) == 0);
        EXPECT_EQ(spec.s.Devices, device) << "newest first";
        made.push_back(device);
    }
    // The second round starts after all nodes exist, so most of them are no longer at the head of
    // the list. The node for the first case, for example, is now the last of six, and it must
    // still be found by address and not be made again.
    for (size_t i = 0; i < std::size(cases); ++i) {
        VmKeloSpecDevice* again = nullptr;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetDeviceSpecification(&spec.s, cases[i].channel, cases[i].self,
                                                                cases[i].peer, &again)),
                  nullptr);
        EXPECT_EQ(again, made[i]) << "cached";
    }
    // The list must still have one node per case, which shows that the second round added none.
    int listed = 0;
    for (VmKeloSpecDevice* d = spec.s.Devices; d != nullptr; d = d->Next) ++listed;
    EXPECT_EQ(listed, (int)std::size(cases));
}

TEST(VmKeloSpec, LanguageSelectsTheNames) {
    // The row is the language number given to Load. The columns are the name of the packet, of the
    // field and of the destination device.
    const char* expected[3][3] = {{"Solar controller", "Flow temperature", "Bus master"},
                                  {"Solarregler", "Vorlauftemperatur", "Busmaster"},
                                  {"Régulateur solaire", "Température de départ", "Maître du bus"}};
    for (int language = 0; language < 3; ++language) {
        // A new specification for each round, because the language is chosen at initialisation.
        Spec spec;
        ASSERT_EQ(VmErrorPtr(spec.Load(Fixture(), language)), nullptr);
        VmKeloSpecPacketField* flow = spec.Field("0010_7A21_0100_flow");
        ASSERT_NE(flow, nullptr);
        // The field look-up in the line above created the packet, and as the one packet looked up
        // so far it is the head of the list.
        VmKeloSpecPacket* packet = spec.s.Packets;
        EXPECT_STREQ(packet->Name, expected[language][0]);
        EXPECT_STREQ(flow->Name, expected[language][1]);
        EXPECT_STREQ(packet->DestinationDevice->Name, expected[language][2]);
    }
}

// ---- packets --------------------------------------------------------------------------

TEST(VmKeloSpec, PacketLookupsBuildIdsNamesAndFields) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    // A field count of 0 also stands for "no template" in the check further down. The 10 in the
    // expected IDs is not an argument of the look-up. With destination 0x0010 the expected name is
    // that of the source alone, while the other destinations are appended after an arrow.
    struct Case {
        uint8_t channel;
        uint16_t destination, source, command;
        const char* id;
        const char* name;
        uint32_t fieldCount;
    } cases[] = {
        {0, 0x0010, 0x7A21, 0x0100, "00_0010_7A21_10_0100", "Solar controller", 13},
        {0, 0x0015, 0x7A21, 0x0100, "00_0015_7A21_10_0100", "Solar controller => Unknown device 0x0015", 1},
        {1, 0x0013, 0x7E1F, 0x0200, "01_0013_7E1F_10_0200", "Heating circuit module => Unknown device 0x0013", 1},
        {0, 0x0010, 0x7A21, 0x0101, "00_0010_7A21_10_0101", "Solar controller", 0},  // no template
        {0, 0x0010, 0x7A22, 0x0100, "00_0010_7A22_10_0100", "Unknown device 0x7A22", 0},
    };
    std::vector<VmKeloSpecPacket*> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        VmKeloSpecPacket* packet = nullptr;
        VmErrorPtr e(Vm_KeloSpec_GetPacketSpecification(&spec.s, c.channel, c.destination, c.source, c.command,
                                                         &packet));
        ASSERT_EQ(e, nullptr) << FirstLine(e.get());
        EXPECT_STREQ(packet->Id, c.id);
        EXPECT_STREQ(packet->Name, c.name);
        EXPECT_EQ(packet->FieldCount, c.fieldCount);
        EXPECT_EQ(packet->PacketTemplate == nullptr, c.fieldCount == 0);
        // The source device is looked up with itself as self address and the destination as its
        // peer. This pairing decides which device template matches, so swapping the two would
        // change the names.
        EXPECT_EQ(packet->SourceDevice->SelfAddress, c.source);
        EXPECT_EQ(packet->SourceDevice->PeerAddress, c.destination);
        EXPECT_EQ(packet->DestinationDevice->SelfAddress, c.destination);
        EXPECT_EQ(spec.s.Packets, packet);
        for (uint32_t i = 0; i < packet->FieldCount; ++i)
            EXPECT_EQ(std::string(packet->Fields[i].Id), std::string(c.id) + "_" + packet->Fields[i].FieldId);
        made.push_back(packet);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        VmKeloSpecPacket* again = nullptr;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecification(&spec.s, cases[i].channel, cases[i].destination,
                                                                cases[i].source, cases[i].command, &again)),
                  nullptr);
        EXPECT_EQ(again, made[i]) << "cached";
    }
    // The devices the packets needed are cached too and shared.
    VmKeloSpecDevice* device = nullptr;
    // Self is the source and peer the destination of the first case, so this must return the very
    // node which that packet look-up made.
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetDeviceSpecification(&spec.s, 0, 0x7A21, 0x0010, &device)), nullptr);
    EXPECT_EQ(device, made[0]->SourceDevice);
}

TEST(VmKeloSpec, FieldRecordsAreDecoded) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    VmKeloSpecPacketField* flow = spec.Field("00_0010_7A21_10_0100_flow");
    ASSERT_NE(flow, nullptr);
    EXPECT_STREQ(flow->Id, "00_0010_7A21_10_0100_flow");
    // Precision is the number of decimals, and it leads to the format: 1 gives "%.1f%s", 12 gives
    // "%.12f%s", and the -1 of the field tens gives "%.0f%s".
    EXPECT_EQ(flow->Precision, 1);
    EXPECT_EQ(flow->UnitId, 1u);
    EXPECT_STREQ(flow->UnitCode, "degC");
    EXPECT_STREQ(flow->UnitText, "°C");
    EXPECT_STREQ(flow->Format, "%.1f%s");
    // Format points to a string that the field does not own here. For precision 12 further down
    // the text is made for the field, and Format and OwnedFormat are the same pointer.
    EXPECT_EQ(flow->OwnedFormat, nullptr);
    EXPECT_EQ(flow->PartCount, 2u);
    EXPECT_EQ(flow->Parts[1].Offset, 1);
    // The second part is the signed high byte of a 16-bit value. With the bytes 0x38 0xFF it adds
    // -1 x 256 to 56, which gives -200.
    EXPECT_EQ(flow->Parts[1].Factor, 256);
    EXPECT_EQ(flow->Parts[1].IsSigned, 1);
    VmKeloSpecPacketField* fine = spec.Field("0010_7A21_0100_fine");
    ASSERT_NE(fine, nullptr);
    EXPECT_STREQ(fine->Format, "%.12f%s");
    // EXPECT_EQ on two char pointers compares the addresses and not the text, which is what is
    // wanted here.
    EXPECT_EQ(fine->Format, fine->OwnedFormat);
    VmKeloSpecPacketField* tens = spec.Field("0010_7A21_0100_tens");
    ASSERT_NE(tens, nullptr);
    EXPECT_STREQ(tens->Format, "%.0f%s");
    EXPECT_STREQ(tens->UnitText, "");
}

// ---- identifiers -------------------------------------------------------------------------

TEST(VmKeloSpec, IdentifiersInEveryAcceptedForm) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    // Found by numbers, so that each written form below can be compared with one node. Equal
    // pointers show that the forms are reduced to the same numbers before the cache is searched,
    // and that none of them adds a second packet.
    VmKeloSpecPacket* reference = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecification(&spec.s, 0, 0x0010, 0x7A21, 0x0100, &reference)), nullptr);
    struct Case {
        const char* id;
        const char* rest;
    } cases[] = {
        {"00_0010_7A21_10_0100", ""},
        {"0010_7A21_10_0100", ""},
        {"0010_7A21_0100", ""},
        {"00_0010_7A21_0100", ""},
        {"0_10_7a21_10_100", ""},          // one-digit channel, lower case, three-digit command
        {"0010_7A21_0100_flow", "_flow"},  // what follows the command is handed back
        {"0010_7a21_0100 tail", " tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        VmKeloSpecPacket* packet = nullptr;
        const char* rest = nullptr;
        VmErrorPtr e(Vm_KeloSpec_GetPacketSpecificationById(&spec.s, c.id, &packet, &rest));
        ASSERT_EQ(e, nullptr) << FirstLine(e.get());
        EXPECT_EQ(packet, reference);
        EXPECT_STREQ(rest, c.rest);
    }
    VmKeloSpecPacket* packet = nullptr;
    // A null last argument means that the caller does not want the remaining text. The one-digit
    // channel 3 comes back as 03 in the ID of the packet, because the ID is made from the numbers
    // and not copied from the input.
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecificationById(&spec.s, "3_0013_7E1F_0200", &packet, nullptr)),
              nullptr);
    EXPECT_STREQ(packet->Id, "03_0013_7E1F_10_0200");
    // A first part of three digits is the destination on channel 0.
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecificationById(&spec.s, "010_7A21_100", &packet, nullptr)), nullptr);
    EXPECT_EQ(packet, reference);
}

TEST(VmKeloSpec, MalformedIdentifiersAreRefused) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    // Phase in the messages counts the parts of the full form: 1 channel, 2 destination, 3 source,
    // 4 protocol version, 5 command. It is not the position in the text: in 0010-7A21_0100 the
    // first part is already phase 2, because its four digits make it a destination. Index counts
    // the characters inside that part and not from the start of the ID. A part has at most four
    // digits, so the fifth is refused even if the part begins with zeros.
    struct Case {
        const char* id;
        const char* message;
    } cases[] = {
        {"", "Unexpected part in packet ID"},
        {"00__7A21_0100", "Unexpected part in packet ID"},
        {"00_0010_7A21_", "Unexpected part in packet ID"},
        {"_0010_7A21_0100", "Unexpected part in packet ID"},
        {"00_0010_7A21_20_0100", "Invalid protocol version specified"},
        {"0010_7A21_1_0100", "Invalid protocol version specified"},
        {"0010-7A21_0100", "Unexpected separator in packet ID: Id = 0010-7A21_0100, Phase = 2, Index = 4"},
        {"00", "Unexpected separator in packet ID: Id = 00, Phase = 1, Index = 2"},
        {"00_0010_7A21", "Unexpected separator in packet ID: Id = 00_0010_7A21, Phase = 3, Index = 4"},
        {"00_0010_7A21_10", "Unexpected separator in packet ID: Id = 00_0010_7A21_10, Phase = 4, Index = 2"},
        {"00_00010_7A21_0100", "Packet ID part too long: Id = 00_00010_7A21_0100, Phase = 2, Index = 5"},
        {"0010_17A21_0100", "Packet ID part too long: Id = 0010_17A21_0100, Phase = 3, Index = 5"},
        {"0010_7A21_10100", "Packet ID part too long: Id = 0010_7A21_10100, Phase = 5, Index = 5"},
        {"0010_7A21_10_0000000000000000000000000000000000000100",
         "Packet ID part too long: Id = 0010_7A21_10_0000000000000000000000000000000000000100, Phase = 5, Index = 40"},
    };
    for (const Case& c : cases) {
        VmKeloSpecPacket* packet = nullptr;
        VmErrorPtr e(Vm_KeloSpec_GetPacketSpecificationById(&spec.s, c.id, &packet, nullptr));
        EXPECT_EQ(FirstLine(e.get()), c.message) << c.id;
        EXPECT_EQ(packet, nullptr);
    }
    // No refused identifier may leave a packet behind, so the list is still empty after all of
    // them.
    EXPECT_EQ(spec.s.Packets, nullptr);
}

TEST(VmKeloSpec, FieldLookups) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    VmKeloSpecPacketField* field = nullptr;
    VmErrorPtr e(Vm_KeloSpec_GetPacketFieldSpecificationById(&spec.s, "0010_7A21_0100_energy", &field));
    ASSERT_EQ(e, nullptr);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field->FieldId, "energy");
    VmKeloSpecPacket* packet = spec.s.Packets;
    VmKeloSpecPacketField* same = nullptr;
    // The same field has to come back from both routes, by full ID and by packet plus field ID,
    // and not a copy of it.
    e.reset(Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(&spec.s, packet, "energy", &same));
    EXPECT_EQ(same, field);

    // Unknown fields and packets without template are no error.
    for (const char* id : {"0010_7A21_0100_nothing", "0010_7A21_0100_", "0010_7A21_0999_flow"}) {
        // A pointer that is not null and is never followed. If the look-up left it untouched, the
        // check for null below would fail.
        field = (VmKeloSpecPacketField*)&spec;  // must be overwritten
        e.reset(Vm_KeloSpec_GetPacketFieldSpecificationById(&spec.s, id, &field));
        EXPECT_EQ(e, nullptr) << id;
        EXPECT_EQ(field, nullptr) << id;
    }
    // Unlike the packet look-up, which hands back whatever follows the command, the field look-up
    // needs an underscore there. Both other text and the end of the ID are errors, while an
    // underscore with nothing behind it counts as an unknown field.
    e.reset(Vm_KeloSpec_GetPacketFieldSpecificationById(&spec.s, "0010_7A21_0100xyz", &field));
    EXPECT_EQ(FirstLine(e.get()), "Unexpect separator in packet field ID");
    e.reset(Vm_KeloSpec_GetPacketFieldSpecificationById(&spec.s, "0010_7A21_0100", &field));
    EXPECT_EQ(FirstLine(e.get()), "Unexpect separator in packet field ID");
    // An error in the packet part of the ID is passed on with its own message.
    e.reset(Vm_KeloSpec_GetPacketFieldSpecificationById(&spec.s, "0010_7A21_20_0100_flow", &field));
    EXPECT_EQ(FirstLine(e.get()), "Invalid protocol version specified");
    e.reset(Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(&spec.s, packet, nullptr, &field));
    EXPECT_EQ(FirstLine(e.get()), "No field ID given");
}

// ---- values ----------------------------------------------------------------------------------

TEST(VmKeloSpec, RawValuesOfMultiPartSignedAndMaskedFields) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    // The field flow reads the first two bytes: 0xD7 + 0 x 256 = 215. The second vector has three
    // bytes, so fields placed further back have parts that lie outside it.
    const std::vector<uint8_t> data = {0xD7, 0x00, 55, 0x08, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xAB, 0x01, 0x02};
    const std::vector<uint8_t> negative = {0x38, 0xFF, 100};
    // Missing is 0 when all parts lie inside the data. It is the number of parts outside when at
    // least one could be read, as for split with 1 of 2. It is that number negated when none could
    // be read, as for energy with -4, and the raw value is then 0.
    struct Case {
        const char* field;
        const std::vector<uint8_t>* data;
        int64_t raw;
        int32_t precision;
        int32_t missing;
    } cases[] = {
        {"flow", &data, 215, 1, 0},
        {"flow", &negative, -200, 1, 0},
        {"pump", &data, 55, 0, 0},
        {"relay", &data, 1, 0, 0},
        {"relay", &negative, 0, 0, -1},
        {"energy", &data, 0x12345678, 0, 0},
        {"energy", &negative, 0, 0, -4},           // no part inside
        {"tens", &data, -2, -1, 0},                // signed byte 0xFE
        {"masked", &data, 0x7E, 0, 0},             // any other mask reads unsigned
        {"split", &data, 0xAB, 0, 1},              // second part beyond the data
        {"far", &data, 0, 0, -2},
        {"nibble", &data, 0xA, 0, 0},              // (0xAB AND 0xF0) >> 4
        {"wrap", &data, (int64_t)0xC000000000000000u, 0, 0},  // 64-bit wrapping sum
    };
    VmKeloSpecPacket* packet = nullptr;
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecification(&spec.s, 0, 0x0010, 0x7A21, 0x0100, &packet)), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        VmKeloSpecPacketField* field = nullptr;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(&spec.s, packet,
                                                                                                    c.field, &field)),
                  nullptr);
        ASSERT_NE(field, nullptr);
        // Start values that no case expects, so an output that is not written shows up as a
        // failure.
        int64_t raw = 12345;
        int32_t precision = 99, missing = 99;
        VmErrorPtr e(Vm_KeloSpec_GetPacketFieldRawValueInteger(&spec.s, field, c.data->data(), c.data->size(), &raw,
                                                                &precision, &missing));
        ASSERT_EQ(e, nullptr);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(precision, c.precision);
        EXPECT_EQ(missing, c.missing);
    }
}

TEST(VmKeloSpec, FloatValuesAndFormatsWithUnits) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(Fixture())), nullptr);
    const std::vector<uint8_t> data = {0xD7, 0x00, 55, 0x08, 0x78, 0x56, 0x34, 0x12, 0xFE};
    // The value is the raw number times ten to the power of minus the precision: flow has 215 and
    // precision 1, which gives 21.5, and tens has -2 and precision -1, which gives -20. The format
    // puts nothing between number and unit, so the space in " kWh" belongs to the unit text. The
    // digits of coarse can be compared exactly because 55 x 10^20 has an exact double: 55 x 5^20
    // is below 2^53.
    struct Case {
        const char* field;
        double value;
        const char* withUnit;
        const char* withoutUnit;
    } cases[] = {
        {"flow", 21.5, "21.5°C", "21.5"},
        {"pump", 55, "55%", "55"},
        {"energy", 305419896, "305419896 kWh", "305419896"},
        {"tens", -20, "-20", "-20"},  // precision -1: times ten, no decimals
        {"fine", 215e-12, "0.000000000215°C", "0.000000000215"},
        {"finest", 55e-20, "0.00000000000000000055", "0.00000000000000000055"},
        {"coarse", 55e20, "5500000000000000000000", "5500000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::string id = std::string("0010_7A21_0100_") + c.field;
        VmKeloSpecPacketField* field = spec.Field(id.c_str());
        ASSERT_NE(field, nullptr);
        double value = 0;
        int32_t missing = 99;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketFieldRawValueFloat(&spec.s, field, data.data(), data.size(), &value,
                                                                     &missing)),
                  nullptr);
        EXPECT_EQ(missing, 0);
        EXPECT_DOUBLE_EQ(value, c.value);
        // A null string asks the function to create one. The address is passed because appending
        // to an sds string can move it, so the old pointer must not be used after the call. The
        // caller frees the result in both cases.
        sds text = nullptr;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_FormatPacketFieldRawValueFloat(&spec.s, field, value, true, &text)), nullptr);
        EXPECT_STREQ(text, c.withUnit);
        sdsfree(text);
        text = sdsnew("v=");
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_FormatPacketFieldRawValueFloat(&spec.s, field, value, false, &text)),
                  nullptr);
        EXPECT_EQ(std::string(text), std::string("v=") + c.withoutUnit) << "appended to the given text";
        sdsfree(text);
    }
}

TEST(VmKeloSpec, PowersOfTen) {
    for (int e = -9; e <= 9; ++e) {
        double expected = 1;
        // Powers of ten up to 10^9 are exact in a double, so this loop does not round. The single
        // division for negative exponents then rounds once, to the double nearest to the true
        // value. Multiplying by 0.1 step by step would round each time and could miss it.
        for (int i = 0; i < (e < 0 ? -e : e); ++i) expected *= 10;
        if (e < 0) expected = 1 / expected;
        EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(e), expected) << e;  // exact, as the literals
    }
    // Beyond the table: the double nearest to the power, as the literal.
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(10), 1e10);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(-10), 1e-10);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(20), 1e20);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(-20), 1e-20);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(-127), 1e-127);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(308), 1e308);
    // 10^309 is above the largest double and becomes infinity, while 10^-400 is below the smallest
    // one and becomes 0. Neither is treated as an error.
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(309), HUGE_VAL);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(-400), 0.0);
    EXPECT_EQ(Vm_KeloSpec_GetPowerOf10(-1), 0.1);
}

// ---- refused files ----------------------------------------------------------------------------

TEST(VmKeloSpec, CorruptFilesAreRefused) {
    const std::string& good = Fixture();
    // Taken from the intact image. The offsets hold for each copy below, since a case overwrites
    // bytes in place or cuts the file short but does not move a table.
    const Layout at(good);
    // Some cases place a table close to the end: the block at size - 40 lacks 4 of its 44 bytes.
    // The unit table starts 60 bytes before the size rounded down to a multiple of 4, which leaves
    // at most 63 bytes for 4 records of 16 and keeps the offset aligned.
    const uint32_t size = (uint32_t)good.size();
    // Turns one of the block-relative constants of Layout into an offset in the file.
    auto field = [&](uint32_t which) { return at.block + which; };
    char sizeText[64];
    // Dropping one byte leaves the stored length as it was, so the message has the real length
    // first and the stored one second.
    snprintf(sizeText, sizeof sizeText, "(%u vs %u)", size - 1, size);
    // Cases that are not resealed must be refused by the header checks, up to and including the
    // checksum. The others get a valid checksum, or they would stop there and not reach the check
    // they are meant for. The wrapping counts are chosen so that count times record size is small
    // in 32 bits: 0x40000000 x 4 and 0x10000000 x 16 give 0, and 0x15555556 x 12 gives 8.
    struct Case {
        std::string name;
        std::function<void(std::string&)> change;  // resealed afterwards unless it breaks the header
        bool reseal;
        std::string message;                       // fnmatch pattern of the first line
    } cases[] = {
        {"empty", [](std::string& b) { b.clear(); }, false, "KSF1 buffer is smaller than KSFF1 header"},
        {"15 bytes", [](std::string& b) { b.resize(15); }, false, "KSF1 buffer is smaller than KSFF1 header"},
        {"one byte short", [](std::string& b) { b.pop_back(); }, false,
         std::string("Read file length does not match stored total length ") + sizeText},
        {"checksums differ", [](std::string& b) { b[2] ^= 1; }, false, "Stored checksums do not match"},
        {"byte 4 flipped", [](std::string& b) { b[4] ^= 0x80; }, false,
         "Read file length does not match stored total length*"},
        {"byte 8 flipped", [](std::string& b) { b[8] ^= 0x01; }, false,
         "Calculated checksum does not match stored checksum"},
        {"middle byte flipped", [](std::string& b) { b[b.size() / 2] ^= 0x10; }, false,
         "Calculated checksum does not match stored checksum"},
        {"last byte flipped", [](std::string& b) { b.back() ^= 0x01; }, false,
         "Calculated checksum does not match stored checksum"},
        {"data version 2", [](std::string& b) { Wr32(b, 8, 2); }, true, "Data version does not equal 1"},
        {"block beyond the file", [&](std::string& b) { Wr32(b, 12, size - 40); }, true,
         "Records exceed buffer (0x*, 0x0000002C, 0x00000001)"},
        {"block unaligned", [](std::string& b) { Wr32(b, 12, 18); }, true,
         "Unaligned record pointer (Buffer = 0x*, RecordOffset = 0x00000012, RecordAddress = 0x*, Alignment = 4)"},
        {"packet table past the end", [&](std::string& b) { Wr32(b, field(Layout::PacketCount), size / 20); }, true,
         "Records exceed buffer (0x*, 0x00000014, 0x*)"},
        {"packet table unaligned", [&](std::string& b) { Wr32(b, field(Layout::PacketTable), at.packets + 2); }, true,
         "Unaligned record pointer (*RecordOffset = 0x*, *Alignment = 4)"},
        {"text count wraps 32 bits", [&](std::string& b) { Wr32(b, field(Layout::TextCount), 0x40000000); }, true,
         "Records exceed buffer (0x*, 0x00000004, 0x40000000)"},
        {"unit count wraps 32 bits", [&](std::string& b) { Wr32(b, field(Layout::UnitCount), 0x10000000); }, true,
         "Records exceed buffer (0x*, 0x00000010, 0x10000000)"},
        {"device table offset wraps", [&](std::string& b) {
             // Five records of 12 bytes from here end at 2^32 + 44. In 32 bits that is 44, which
             // would seem to lie inside the file. The offset is a multiple of 4, so the alignment
             // check cannot be what refuses it.
             Wr32(b, field(Layout::DeviceTable), 0xFFFFFFF0u);
         }, true, "Records exceed buffer (0xFFFFFFF0, 0x0000000C, 0x00000005)"},
        {"device count wraps", [&](std::string& b) { Wr32(b, field(Layout::DeviceCount), 0x15555556); }, true,
         "Records exceed buffer (0x*, 0x0000000C, 0x15555556)"},
        {"localized table unaligned", [&](std::string& b) {
             Wr32(b, field(Layout::LocalizedTable), Rd32(b, field(Layout::LocalizedTable)) + 1);
         }, true, "Unaligned record pointer (*RecordOffset = 0x*, *Alignment = 4)"},
        {"unit table past the end", [&](std::string& b) { Wr32(b, field(Layout::UnitTable), (size & ~3u) - 60); },
         true, "Records exceed buffer (0x*, 0x00000010, 0x00000004)"},
        {"text offset beyond the file", [&](std::string& b) { Wr32(b, Rd32(b, field(Layout::TextTable)), size); },
         true, "Text offset exceeds buffer (index 0, offset 0x*)"},
        {"last text not terminated", [](std::string& b) { b.back() = 'x'; }, true,
         "Text is not terminated inside buffer (index *, offset 0x*)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        // Must follow the change, because the checksum covers the changed bytes.
        if (c.reseal) Reseal(bytes);
        Spec spec;
        VmErrorPtr e(spec.Load(bytes));
        ASSERT_NE(e, nullptr);
        std::string line = FirstLine(e.get());
        // fnmatch returns 0 for a match. The patterns have a star where the text depends on an
        // address or on the size of the fixture.
        EXPECT_EQ(fnmatch(c.message.c_str(), line.c_str(), 0), 0) << line;
        EXPECT_EQ(spec.s.Buffer, nullptr) << "nothing stays allocated";
        EXPECT_EQ(spec.s.Texts, nullptr);
    }
}

// A hostile image: two million texts that all begin at one run of 8 MiB
// without a NUL. Checking each text's terminator by scanning to it would
// read some 1.7 x 10^13 bytes (hours on the device); the reader must accept
// or refuse such a file in one pass over it.
TEST(VmKeloSpec, ManyTextsSharingALongRunAreCheckedInOnePass) {
    // The block follows directly on the 16 bytes of the header, and the text table on the 44 bytes
    // of the block. The table thus starts at 60, a multiple of 4 as the reader demands.
    constexpr uint32_t Texts = 1u << 21, Run = 8u << 20, Block = 16, Table = Block + 44;
    const uint32_t run = Table + 4 * Texts;
    // Filled with zeros, so the counts that are not set below are 0 and those tables are empty.
    // The one extra byte at the end stays 0 and is the terminator that all texts share.
    std::string bytes(run + Run + 1, '\0');
    Wr32(bytes, 4, (uint32_t)bytes.size());
    Wr32(bytes, 8, 1);
    Wr32(bytes, 12, Block);
    Wr32(bytes, Block + Layout::TextCount, Texts);
    Wr32(bytes, Block + Layout::TextTable, Table);
    for (uint32_t i = 0; i < Texts; ++i) Wr32(bytes, Table + 4 * i, run);
    memset(&bytes[run], 'A', Run);

    Reseal(bytes);
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(bytes)), nullptr);
    EXPECT_EQ(spec.s.TextCount, Texts);
    // The last text must reach over the whole run, up to the final zero byte.
    EXPECT_EQ(strlen(spec.s.Texts[Texts - 1]), Run);

    // This overwrites the only terminator of the run. The first text is then the one reported, at
    // offset 60 + 4 x 2^21 = 0x0080003C.
    bytes.back() = 'A';  // now no text ends inside the file
    Reseal(bytes);
    Spec refused;
    VmErrorPtr e(refused.Load(bytes));
    EXPECT_EQ(FirstLine(e.get()), "Text is not terminated inside buffer (index 0, offset 0x0080003C)");
}

// Field records are checked when a packet is looked up: the look-up fails
// and nothing is cached, while other packets still work.
TEST(VmKeloSpec, BadFieldRecordsFailThePacketLookup) {
    const std::string& good = Fixture();
    const Layout at(good);
    const uint32_t size = (uint32_t)good.size();
    // The changes hit the first packet and its first field, flow. In a field record the ID is at
    // 0, the name at 4, the unit at 8, the precision at 12, the part count at 20 and the part
    // table at 24. A shift of 64 is refused because shifting a 64-bit value that far is undefined
    // in C++. A field count of 0x24924925 times 28 bytes is 12 in 32 bits, so the product has to
    // be formed in a wider type.
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        const char* message;
    } cases[] = {
        {"unit missing from the units table", [&](std::string& b) { Wr32(b, at.fields + 8, 99); },
         "Unit ID 99 of field flow is missing from the units table"},
        {"part shift 64", [&](std::string& b) { b[at.parts + 4] = 64; },
         "Part shift out of range (field flow, part 0, shift 64)"},
        {"part shift 255", [&](std::string& b) { b[at.parts + 16 + 4] = (char)255; },
         "Part shift out of range (field flow, part 1, shift 255)"},
        {"precision 21", [&](std::string& b) { Wr32(b, at.fields + 12, 21); },
         "Field precision out of range (field flow, precision 21)"},
        {"precision -21", [&](std::string& b) { Wr32(b, at.fields + 12, (uint32_t)-21); },
         "Field precision out of range (field flow, precision -21)"},
        {"precision INT_MIN", [&](std::string& b) { Wr32(b, at.fields + 12, 0x80000000u); },
         "Field precision out of range (field flow, precision -2147483648)"},
        {"field id text index", [&](std::string& b) { Wr32(b, at.fields + 0, 0xFFFFFFFF); }, "Text index out of range"},
        {"field name index", [&](std::string& b) { Wr32(b, at.fields + 4, 100000); },
         "Localized text index out of range"},
        {"field table past the end", [&](std::string& b) { Wr32(b, at.packets + 16, size - 28); },
         "Records exceed buffer (0x*, 0x0000001C, 0x0000000D)"},
        {"field count wraps", [&](std::string& b) { Wr32(b, at.packets + 12, 0x24924925); },
         "Records exceed buffer (0x*, 0x0000001C, 0x24924925)"},
        {"part table unaligned", [&](std::string& b) { Wr32(b, at.fields + 24, at.parts + 1); },
         "Unaligned record pointer (*RecordOffset = 0x*, *Alignment = 4)"},
        {"part count wraps", [&](std::string& b) { Wr32(b, at.fields + 20, 0x10000000); },
         "Records exceed buffer (0x*, 0x00000010, 0x10000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        Reseal(bytes);
        Spec spec;
        // Loading must succeed, as these records are first looked at when their packet is asked
        // for.
        ASSERT_EQ(VmErrorPtr(spec.Load(bytes)), nullptr);
        // The second attempt has to fail with the same message. It would succeed or differ if the
        // first one had left a half-made packet in the list.
        for (int attempt = 0; attempt < 2; ++attempt) {
            VmKeloSpecPacket* packet = nullptr;
            VmErrorPtr e(Vm_KeloSpec_GetPacketSpecification(&spec.s, 0, 0x0010, 0x7A21, 0x0100, &packet));
            std::string line = FirstLine(e.get());
            EXPECT_EQ(fnmatch(c.message, line.c_str(), 0), 0) << line;
            EXPECT_EQ(packet, nullptr);
            EXPECT_EQ(spec.s.Packets, nullptr) << "no node is added";
        }
        VmKeloSpecPacket* other = nullptr;
        // Destination 0x0015 uses another packet template, whose records were not changed.
        EXPECT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketSpecification(&spec.s, 0, 0x0015, 0x7A21, 0x0100, &other)), nullptr);
        EXPECT_NE(other, nullptr);
    }
}

TEST(VmKeloSpec, BadDeviceNameFailsTheDeviceLookup) {
    std::string bytes = Fixture();
    const Layout at(bytes);
    uint32_t devices = Rd32(bytes, at.block + Layout::DeviceTable);
    // A device record is 12 bytes long and has the index of its name at 8, so 12 + 8 is the name
    // in the second record.
    Wr32(bytes, devices + 12 + 8, 0x7FFFFFFF);  // the second template: the solar controller
    Reseal(bytes);
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(bytes)), nullptr);
    VmKeloSpecDevice* device = nullptr;
    VmErrorPtr e(Vm_KeloSpec_GetDeviceSpecification(&spec.s, 0, 0x7A21, 0, &device));
    EXPECT_EQ(FirstLine(e.get()), "Localized text index out of range");
    EXPECT_EQ(spec.s.Devices, nullptr);
    VmKeloSpecPacket* packet = nullptr;
    // A packet needs its source device for its name, so the error of the device look-up is passed
    // on unchanged.
    e.reset(Vm_KeloSpec_GetPacketSpecification(&spec.s, 0, 0x0010, 0x7A21, 0x0100, &packet));
    EXPECT_EQ(FirstLine(e.get()), "Localized text index out of range");
}

// Hostile values written straight by the builder.
TEST(VmKeloSpec, HostileValuesFromTheBuilder) {
    // Built with unchecked set, so that the odd values reach the image. The JSON numbers are
    // decimal: destination 16 and source 32 appear as 0010 and 0020 in the IDs below.
    std::string bytes = BuildText(R"({
      "units": [{"id": 7, "code": "x", "text": "x"}],
      "packets": [
        {"destination": 16, "source": 32, "command": 1, "fields": [
          {"id": "neg", "unit": 7, "parts": [{"offset": -1}, {"offset": "-2147483648"}]},
          {"id": "mixed", "unit": 7, "parts": [{"offset": -4}, {"offset": 0, "factor": "-9223372036854775808"}]}
        ]},
        {"destination": 16, "source": 32, "command": 2, "fields": [
          {"id": "nounit", "unit": 8, "type": "u8", "offset": 0}
        ]}
      ]})", true);
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(bytes)), nullptr);
    VmKeloSpecPacketField* negative = spec.Field("0010_0020_0001_neg");
    VmKeloSpecPacketField* mixed = spec.Field("0010_0020_0001_mixed");
    ASSERT_TRUE(negative && mixed);
    const uint8_t data[4] = {3, 2, 1, 0};
    int64_t raw = 1;
    int32_t missing = 0;
    // A null pointer is accepted for the precision when the caller does not need it.
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketFieldRawValueInteger(&spec.s, negative, data, 4, &raw, nullptr, &missing)),
              nullptr);
    EXPECT_EQ(missing, -2) << "negative offsets are missing parts";
    EXPECT_EQ(raw, 0);
    ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketFieldRawValueInteger(&spec.s, mixed, data, 4, &raw, nullptr, &missing)),
              nullptr);
    EXPECT_EQ(missing, 1);
    // The part at offset -4 is missing, and the other multiplies the byte 3 by -2^63. Modulo 2^64,
    // three times 2^63 is 2^63 again, which reads as INT64_MIN.
    EXPECT_EQ(raw, INT64_MIN) << "3 x INT64_MIN wraps";
    VmKeloSpecPacket* packet = nullptr;
    // The unknown unit belongs to the second packet. The file as a whole loads, and the first
    // packet has been used above without trouble.
    VmErrorPtr e(Vm_KeloSpec_GetPacketSpecificationById(&spec.s, "0010_0020_0002", &packet, nullptr));
    EXPECT_EQ(FirstLine(e.get()), "Unit ID 8 of field nounit is missing from the units table");
}

// The simulator's specification decodes the layout its README gives.
TEST(VmKeloSpec, DemoSpecificationMatchesItsLayout) {
    Spec spec;
    ASSERT_EQ(VmErrorPtr(spec.Load(BuildFile(VM_SOURCE_DIR "/tools/sim/spec.json"))), nullptr);
    // Low byte first, with negative temperatures in two's complement: 0xCE 0xFF is 0xFFCE, or -50,
    // and one decimal makes it -5.0. The heat quantity is 0x0001E240 = 123456.
    const std::vector<uint8_t> values = {0xD7, 0x00, 0xCE, 0xFF, 0x20, 0x02, 0x9C, 0xFF,  // 21.5 -5.0 54.4 -10.0
                                         75,   0x02, 0,    0,    0x40, 0xE2, 0x01, 0x00};  // 75 %, relay 2, 123456
    // The hours come from two places that are not next to each other: 0x2345 at byte 4 and 0x0001
    // at byte 8, which counts 65536. Together they are 9029 + 65536 = 74565.
    const std::vector<uint8_t> counters = {0x0C, 0x00, 0, 0, 0x45, 0x23, 0, 0, 0x01, 0x00, 0, 0};
    struct Case {
        const char* id;
        const std::vector<uint8_t>* data;
        const char* text;
    } cases[] = {
        {"01_0010_7321_10_0100_temp_collector", &values, "21.5 °C"},
        {"01_0010_7321_10_0100_temp_store_bottom", &values, "-5.0 °C"},
        {"01_0010_7321_10_0100_temp_store_top", &values, "54.4 °C"},
        {"01_0010_7321_10_0100_temp_flow", &values, "-10.0 °C"},
        {"01_0010_7321_10_0100_pump_speed", &values, "75 %"},
        {"01_0010_7321_10_0100_relay1", &values, "0"},
        {"01_0010_7321_10_0100_relay2", &values, "1"},
        {"01_0010_7321_10_0100_heat_quantity", &values, "123456 Wh"},
        {"01_0010_7321_10_0200_temp_outdoor", &counters, "1.2 °C"},
        {"01_0010_7321_10_0200_hours_relay1", &counters, "74565 h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        VmKeloSpecPacketField* field = spec.Field(c.id);
        ASSERT_NE(field, nullptr);
        double value = 0;
        // Starts at 1 so that the 0 expected below must have been written by the call.
        int32_t missing = 1;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_GetPacketFieldRawValueFloat(&spec.s, field, c.data->data(), c.data->size(),
                                                                     &value, &missing)),
                  nullptr);
        EXPECT_EQ(missing, 0);
        sds text = nullptr;
        ASSERT_EQ(VmErrorPtr(Vm_KeloSpec_FormatPacketFieldRawValueFloat(&spec.s, field, value, true, &text)), nullptr);
        EXPECT_STREQ(text, c.text);
        sdsfree(text);
    }
    // The head of the list is the packet looked up last, the one with command 0200.
    EXPECT_STREQ(spec.s.Packets->Name, "Demo solar controller");
}

}  // namespace
