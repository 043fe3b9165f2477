// Bus specification reader.
//
// A Kelo packet carries a header and a few bytes of frame data; the bus
// specification file (format KSF1) tells what those bytes mean: which device
// sent them, which values they hold at which byte offsets, with which scaling
// and unit. `VmKeloSpec` reads such a file, checks it, answers look-ups of
// devices, packets and packet fields by bus addresses or by text identifiers,
// caches every answer for its own lifetime, and decodes and formats field
// values from packet frame data.
//
// The file, little-endian, every offset counted from its start:
//   header (16 bytes at 0): two equal CRC-16/X-25 of bytes 4..end, total
//     length, data version 1, offset of the bus-specification block;
//   specification block (44 bytes): one word not interpreted, then count and
//     offset of the texts, localized texts, units, device templates and packet
//     templates;
//   tables at multiples of 4, records as the Vm_Ksf* structures below; each
//   packet template points to its field table, each field to its part table.
//
// The file is copied once into `Buffer`; templates, texts, units and parts are
// used in place. Everything a VmKeloSpec hands out (device and packet nodes, their
// fields and strings) stays valid until Vm_KeloSpec_Finalize and must not be
// freed by callers. Single-threaded.
//
// A file is outside input (a register-map upload can carry one, and its
// checksum protects nothing), so every count, offset and index is checked
// before use; a refused file leaves nothing allocated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sds.h"
#include "vm-error.h"

// ---- file records (in place in the buffer) ----------------------------------

struct __attribute__((packed, aligned(4))) VmKsfHeader {
    uint16_t ChecksumA;
    uint16_t ChecksumB;
    uint32_t TotalLength;
    uint32_t DataVersion;
    uint32_t SpecificationOffset;
};

struct __attribute__((packed, aligned(4))) VmKsfSpecificationBlock {
    uint32_t Reserved;
    uint32_t TextCount;
    uint32_t TextTableOffset;
    uint32_t LocalizedTextCount;
    uint32_t LocalizedTextTableOffset;
    uint32_t UnitCount;
    uint32_t UnitTableOffset;
    uint32_t DeviceTemplateCount;
    uint32_t DeviceTemplateTableOffset;
    uint32_t PacketTemplateCount;
    uint32_t PacketTemplateTableOffset;
};

// Text indexes of the English, German and French form.
struct __attribute__((packed, aligned(4))) VmKsfLocalizedText {
    uint32_t TextIndex[3];
};

struct __attribute__((packed, aligned(4))) VmKsfUnit {
    uint32_t UnitId;
    uint32_t Reserved;
    uint32_t CodeTextIndex;
    uint32_t TextTextIndex;
};

// Matches a device when (address XOR template address) AND mask is 0, for
// the self and the peer address alike.
struct __attribute__((packed, aligned(4))) VmKsfDeviceTemplate {
    uint16_t SelfAddress;
    uint16_t SelfMask;
    uint16_t PeerAddress;
    uint16_t PeerMask;
    uint32_t NameLocalizedTextIndex;
};

// Matches destination and source under their masks and the exact command.
struct __attribute__((packed, aligned(4))) VmKsfPacketTemplate {
    uint16_t Destination;
    uint16_t DestinationMask;
    uint16_t Source;
    uint16_t SourceMask;
    uint16_t Command;
    uint16_t Reserved;
    uint32_t FieldCount;
    uint32_t FieldTableOffset;
};

struct __attribute__((packed, aligned(4))) VmKsfFieldTemplate {
    uint32_t FieldIdTextIndex;
    uint32_t NameLocalizedTextIndex;
    uint32_t UnitId;
    int32_t Precision;
    uint32_t Reserved;
    uint32_t PartCount;
    uint32_t PartTableOffset;
};

// One byte of frame data: (byte AND Mask, or the signed byte when Mask is
// 0xFF and IsSigned is set) >> Shift, times Factor.
struct __attribute__((packed, aligned(4))) VmKsfPart {
    int32_t Offset;
    uint8_t Shift;
    uint8_t Mask;
    uint8_t IsSigned;
    uint8_t Reserved;
    int64_t Factor;
};

static_assert(sizeof(VmKsfHeader) == 16 && sizeof(VmKsfSpecificationBlock) == 44 &&
              sizeof(VmKsfLocalizedText) == 12 && sizeof(VmKsfUnit) == 16 &&
              sizeof(VmKsfDeviceTemplate) == 12 && sizeof(VmKsfPacketTemplate) == 20 &&
              sizeof(VmKsfFieldTemplate) == 28 && sizeof(VmKsfPart) == 16,
              "KSF1 record sizes");

// ---- look-up results ---------------------------------------------------------

struct VmKeloSpecDevice {
    VmKeloSpecDevice* Next;
    uint8_t Channel;
    uint16_t SelfAddress;
    uint16_t PeerAddress;
    const VmKsfDeviceTemplate* DeviceTemplate;  // null when no template matches
    sds Id;    // "%02X_%04X_%04X": channel, self, peer
    sds Name;  // localized template name, or "Unknown device 0x%04X" (self)
};

struct VmKeloSpecPacketField {
    const VmKsfFieldTemplate* FieldTemplate;
    uint32_t PartCount;
    const VmKsfPart* Parts;
    const VmKsfUnit* Unit;
    const char* FieldId;  // unique within its packet
    sds Id;               // packet Id, "_", FieldId
    const char* Name;     // localized
    int32_t Precision;    // value = raw x 10^-Precision; -20..20
    const char* Format;   // printf form for the value (double) and the unit text
    sds OwnedFormat;      // holds Format when it was built (precision 10 or more)
    uint32_t UnitId;
    const char* UnitCode;
    const char* UnitText;
};

struct VmKeloSpecPacket {
    VmKeloSpecPacket* Next;
    uint8_t Channel;
    uint16_t Destination;
    uint16_t Source;
    uint16_t Command;
    const VmKsfPacketTemplate* PacketTemplate;  // null: the file does not describe it
    VmKeloSpecDevice* DestinationDevice;        // self = destination, peer = source
    VmKeloSpecDevice* SourceDevice;             // self = source, peer = destination
    sds Id;    // "%02X_%04X_%04X_10_%04X": channel, destination, source, command
    sds Name;  // source name, or "<source> => <destination>" unless destination is 0x0010
    uint32_t FieldCount;
    VmKeloSpecPacketField* Fields;
};

// Caller-owned; what it points to belongs to it.
struct VmKeloSpec {
    int Language;  // 0 English, 1 German, 2 French
    uint8_t* Buffer;
    size_t BufferLength;
    const VmKsfSpecificationBlock* Header;
    uint32_t TextCount;
    const char** Texts;
    uint32_t LocalizedTextCount;
    const VmKsfLocalizedText* LocalizedTexts;
    uint32_t UnitCount;
    const VmKsfUnit* Units;
    uint32_t DeviceTemplateCount;
    const VmKsfDeviceTemplate* DeviceTemplates;
    uint32_t PacketTemplateCount;
    const VmKsfPacketTemplate* PacketTemplates;
    VmKeloSpecDevice* Devices;  // newest first
    VmKeloSpecPacket* Packets;  // newest first
};

// ---- operations ---------------------------------------------------------------

// Reads "/usr/share/vemra/kelo_specification.ksf" and initialises from it.
[[nodiscard]] VmError* Vm_KeloSpec_Initialize(VmKeloSpec* spec, int language = 0);
// Copies and checks the bytes and indexes the tables. Header errors:
// "KSF1 buffer is smaller than KSFF1 header", "Read file length does not
// match stored total length (%d vs %d)", "Stored checksums do not match",
// "Calculated checksum does not match stored checksum", "Data version does
// not equal 1"; table errors: "Records exceed buffer (...)", "Unaligned record
// pointer (...)"; a text that begins or ends outside the file is refused too.
// On failure the VmKeloSpec is left zeroed, with nothing allocated.
[[nodiscard]] VmError* Vm_KeloSpec_InitializeFromBuffer(VmKeloSpec* spec, const void* bytes, size_t count,
                                                        int language = 0);
// Frees the copy, the text pointers, and all nodes with their strings,
// fields and built formats. The VmKeloSpec is left zeroed.
[[nodiscard]] VmError* Vm_KeloSpec_Finalize(VmKeloSpec* spec);

// The cached node, or a new one named by the first matching device template.
[[nodiscard]] VmError* Vm_KeloSpec_GetDeviceSpecification(VmKeloSpec* spec, uint8_t channel, uint16_t selfAddress,
                                                          uint16_t peerAddress, VmKeloSpecDevice** outDevice);
// The cached node, or a new one built from the first matching packet
// template with its fields; without a template the node has no fields. A
// field that the file describes badly (unit missing from the units table,
// part shift of 64 or more, precision outside -20..20, tables out of
// bounds) fails the look-up and no node is added.
[[nodiscard]] VmError* Vm_KeloSpec_GetPacketSpecification(VmKeloSpec* spec, uint8_t channel, uint16_t destination,
                                                          uint16_t source, uint16_t command,
                                                          VmKeloSpecPacket** outPacket);
// Parses a packet id: hexadecimal parts (either case) separated by "_":
// [channel (1-2 digits) "_"] destination "_" source "_" [protocol "10" "_"]
// command. A first part of 3 or more digits is the destination (channel 0);
// a third part of 1-2 digits is the protocol version, which must be 0x10.
// Address and command parts have at most 4 digits. Parsing stops after the
// command's digits; `outRest` (optional) receives what follows.
// So 00_0010_1234_10_0100, 0010_1234_10_0100 and 0010_1234_0100 are the same.
[[nodiscard]] VmError* Vm_KeloSpec_GetPacketSpecificationById(VmKeloSpec* spec, const char* id,
                                                              VmKeloSpecPacket** outPacket, const char** outRest);
// A packet id, "_" and the field id. An unknown field gives null, no error.
[[nodiscard]] VmError* Vm_KeloSpec_GetPacketFieldSpecificationById(VmKeloSpec* spec, const char* id,
                                                                   VmKeloSpecPacketField** outField);
// The first field whose FieldId equals the text, or null without error.
[[nodiscard]] VmError* Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(
    VmKeloSpec* spec, VmKeloSpecPacket* packet, const char* fieldId, VmKeloSpecPacketField** outField);

// Raw value of a field from frame data (the concatenated 4-byte frame
// payloads): the sum over the parts, 64-bit wrapping. `outMissingParts` is 0
// when every part lay inside the data, the number of missing parts when some
// did, minus the part count when none did; use the value only when it is 0.
// A negative part offset counts as missing. Any out may be null.
[[nodiscard]] VmError* Vm_KeloSpec_GetPacketFieldRawValueInteger(VmKeloSpec* spec, const VmKeloSpecPacketField* field,
                                                                 const uint8_t* data, size_t length, int64_t* outRaw,
                                                                 int32_t* outPrecision, int32_t* outMissingParts);
// The raw value times 10 to the minus precision.
[[nodiscard]] VmError* Vm_KeloSpec_GetPacketFieldRawValueFloat(VmKeloSpec* spec, const VmKeloSpecPacketField* field,
                                                               const uint8_t* data, size_t length, double* outValue,
                                                               int32_t* outMissingParts);
// Appends the value with the field's decimals, followed by the unit text when
// `withUnit`, to *inOutText, which is made when null.
[[nodiscard]] VmError* Vm_KeloSpec_FormatPacketFieldRawValueFloat(VmKeloSpec* spec, const VmKeloSpecPacketField* field,
                                                                  double value, bool withUnit, sds* inOutText);

// 10 to the exponent: the double nearest to it (exact up to 1e22), from a table for -9..9.
double Vm_KeloSpec_GetPowerOf10(int exponent);
