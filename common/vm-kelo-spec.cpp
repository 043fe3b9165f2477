/*
 * Loads a specification file into memory and answers from it what a bus packet is called, which
 * fields it has and how to read and print their values. Initialisation checks the file and points
 * the tables into one private copy of it. Lookups then build device and packet entries on first
 * request and keep them in linked lists, so a repeated request returns the same pointer. These
 * entries belong to the spec and end with Vm_KeloSpec_Finalize. Since lookups add to the lists,
 * calls on one spec must not overlap between threads.
 */
#include "vm-kelo-spec.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bit>

#include "vm-crc16.h"
#include "vm-sds-utils.h"

static_assert(std::endian::native == std::endian::little, "the file's records are used in place");

namespace {

constexpr const char* __SpecificationPath = "/usr/share/vemra/kelo_specification.ksf";
constexpr uint32_t __RecordAlignment = 4;
// Limits for the decimals of a field. 0 to 9 use the ready formats below, 10 to 20 get a format
// built for the field, and negative values scale the number up and print it without decimals.
constexpr int32_t __MinPrecision = -20;
constexpr int32_t __MaxPrecision = 20;
// Indexed by the number of decimals. The unit text is passed as an argument and not pasted into
// the format, so a percent sign in it is printed as it stands.
constexpr const char* __Formats[10] = {"%.0f%s", "%.1f%s", "%.2f%s", "%.3f%s", "%.4f%s",
                                       "%.5f%s", "%.6f%s", "%.7f%s", "%.8f%s", "%.9f%s"};

__attribute__((format(printf, 1, 2))) sds __NewPrintf(const char* format, ...) {
    sds text = sdsempty();
    if (text == nullptr) return nullptr;
    va_list ap;
    va_start(ap, format);
    sds result = sdscatvprintf(text, format, ap);
    va_end(ap);
    // A failed sdscatvprintf leaves the old string allocated, so it is freed here; on success
    // result replaces text, which must not be used again.
    if (result == nullptr) sdsfree(text);
    return result;
}

VmError* __CheckKsf1Buffer(const uint8_t* buffer, size_t length) {
    // The size check comes first because the header is read through a cast, and because length - 4
    // below would wrap for a shorter buffer. The remaining checks run from cheap to costly, and
    // the version is looked at once the checksum has shown the contents to be intact.
    if (length < sizeof(VmKsfHeader)) return VM_ERROR_APP("KSF1 buffer is smaller than KSFF1 header");
    const VmKsfHeader* header = (const VmKsfHeader*)buffer;
    if (header->TotalLength != length)
        return VM_ERROR_APP("Read file length does not match stored total length (%lld vs %lld)", (long long)length,
                            (long long)header->TotalLength);
    if (header->ChecksumA != header->ChecksumB) return VM_ERROR_APP("Stored checksums do not match");
    if (Vm_Crc16_CalcBuffer(buffer + 4, length - 4) != header->ChecksumA)
        return VM_ERROR_APP("Calculated checksum does not match stored checksum");
    if (header->DataVersion != 1) return VM_ERROR_APP("Data version does not equal 1");
    return nullptr;
}

// Places `count` records of `recordSize` bytes at `offset`: all inside the
// buffer (in 64-bit arithmetic, so no count can wrap past the check) and at
// a multiple of the alignment.
template <typename Record>
VmError* __GetAlignedKsfRecordPointer(const VmKeloSpec* spec, uint32_t offset, uint32_t count,
                                      const Record** outRecords) {
    constexpr uint32_t recordSize = sizeof(Record);
    // With offset 0xFFFFFFF0 and 8 records of 4 bytes the sum is 0x100000010 and is refused; in 32
    // bits it would wrap to 0x10 and pass. A count of 0 passes even at the very end of the buffer,
    // so the resulting pointer may be used just below its count.
    if ((uint64_t)offset + (uint64_t)recordSize * count > (uint64_t)spec->BufferLength)
        return VM_ERROR_APP("Records exceed buffer (0x%08X, 0x%08X, 0x%08X)", offset, recordSize, count);
    const uint8_t* address = spec->Buffer + offset;
    // Tests the address and not the offset, since the records are read in place through it. Buffer
    // comes from malloc, so in practice the offset has to be a multiple of 4.
    if ((uintptr_t)address % __RecordAlignment != 0)
        return VM_ERROR_APP("Unaligned record pointer (Buffer = %p, RecordOffset = 0x%08X, RecordAddress = %p, "
                            "Alignment = %d)",
                            (const void*)spec->Buffer, offset, (const void*)address, (int)__RecordAlignment);
    *outRecords = (const Record*)address;
    return nullptr;
}

// The text-pointer array; every text must begin and end (NUL) inside the buffer.
VmError* __CopyAlignedKsfRecordTable(VmKeloSpec* spec) {
    const uint32_t* offsets = nullptr;
    VM_TRY(__GetAlignedKsfRecordPointer(spec, spec->Header->TextTableOffset, spec->Header->TextCount, &offsets));
    uint32_t count = spec->Header->TextCount;
    if (count == 0) return nullptr;
    spec->Texts = (const char**)calloc(count, sizeof(const char*));
    if (spec->Texts == nullptr) return VM_ERROR_APP("Unable to allocate table");
    spec->TextCount = count;
    // A text ends inside the buffer exactly when it begins at or before the
    // buffer's last NUL: one scan, however many texts share a long run.
    const void* lastNul = memrchr(spec->Buffer, 0, spec->BufferLength);
    // If the last NUL of a 100-byte buffer is at 90, this is 91: a text at 90 is empty but valid,
    // one at 91 would run past the end. Without a NUL it is 0 and every text is refused.
    const size_t terminatedBelow = lastNul != nullptr ? (size_t)((const uint8_t*)lastNul - spec->Buffer) + 1 : 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t offset = offsets[i];
        if (offset >= spec->BufferLength)
            return VM_ERROR_APP("Text offset exceeds buffer (index %u, offset 0x%08X)", i, offset);
        if (offset >= terminatedBelow)
            return VM_ERROR_APP("Text is not terminated inside buffer (index %u, offset 0x%08X)", i, offset);
        spec->Texts[i] = (const char*)spec->Buffer + offset;
    }
    return nullptr;
}

VmError* __GetText(const VmKeloSpec* spec, uint32_t index, const char** outText) {
    // Indexes come from the file and are checked at each use, not on loading. A bad one therefore
    // fails the lookup that needs it and leaves the others working.
    if (index >= spec->TextCount) return VM_ERROR_APP("Text index out of range");
    *outText = spec->Texts[index];
    return nullptr;
}

VmError* __GetLocalizedText(const VmKeloSpec* spec, uint32_t index, const char** outText) {
    if (index >= spec->LocalizedTextCount) return VM_ERROR_APP("Localized text index out of range");
    // A localized text is a set of text indexes, one for each language. Language was limited to 0
    // to 2 on initialisation, so it needs no check here.
    VM_TRY(__GetText(spec, spec->LocalizedTexts[index].TextIndex[spec->Language], outText));
    return nullptr;
}

VmError* __IndexTables(VmKeloSpec* spec) {
    // The order matters: the header is read after the buffer has passed its checks, and the tables
    // are located through the block the header points to. Each count is stored after its table has
    // been verified, so a nonzero count comes with a usable pointer. A failure leaves the spec
    // half filled, and the caller clears it with __FreeAll.
    VM_TRY(__CheckKsf1Buffer(spec->Buffer, spec->BufferLength));
    const VmKsfHeader* header = (const VmKsfHeader*)spec->Buffer;
    VM_TRY(__GetAlignedKsfRecordPointer(spec, header->SpecificationOffset, 1, &spec->Header));
    const VmKsfSpecificationBlock* block = spec->Header;
    VM_TRY(__CopyAlignedKsfRecordTable(spec));
    VM_TRY(__GetAlignedKsfRecordPointer(spec, block->LocalizedTextTableOffset, block->LocalizedTextCount,
                                        &spec->LocalizedTexts));
    spec->LocalizedTextCount = block->LocalizedTextCount;
    VM_TRY(__GetAlignedKsfRecordPointer(spec, block->UnitTableOffset, block->UnitCount, &spec->Units));
    spec->UnitCount = block->UnitCount;
    VM_TRY(__GetAlignedKsfRecordPointer(spec, block->DeviceTemplateTableOffset, block->DeviceTemplateCount,
                                        &spec->DeviceTemplates));
    spec->DeviceTemplateCount = block->DeviceTemplateCount;
    VM_TRY(__GetAlignedKsfRecordPointer(spec, block->PacketTemplateTableOffset, block->PacketTemplateCount,
                                        &spec->PacketTemplates));
    spec->PacketTemplateCount = block->PacketTemplateCount;
    return nullptr;
}

void __FreePacket(VmKeloSpecPacket* packet) {
    // Also used on half-built packets: they start zeroed, and sdsfree and free accept null.
    // Format, FieldId and the other texts of a field are not freed, as they point into the buffer,
    // the constant formats or OwnedFormat. The two devices belong to the spec's own list.
    for (uint32_t i = 0; i < packet->FieldCount; ++i) {
        sdsfree(packet->Fields[i].Id);
        sdsfree(packet->Fields[i].OwnedFormat);
    }
    free(packet->Fields);
    sdsfree(packet->Id);
    sdsfree(packet->Name);
    free(packet);
}

void __FreeAll(VmKeloSpec* spec) {
    for (VmKeloSpecPacket* packet = spec->Packets; packet != nullptr;) {
        VmKeloSpecPacket* next = packet->Next;
        __FreePacket(packet);
        packet = next;
    }
    for (VmKeloSpecDevice* device = spec->Devices; device != nullptr;) {
        VmKeloSpecDevice* next = device->Next;
        sdsfree(device->Id);
        sdsfree(device->Name);
        free(device);
        device = next;
    }
    // Texts is an array of its own, while the other tables lie inside Buffer and go with it. The
    // reset below clears the pointers, so a second call finds nothing left to free.
    free(spec->Texts);
    free(spec->Buffer);
    *spec = VmKeloSpec{};
}

VmError* __InitializeField(VmKeloSpec* spec, const VmKeloSpecPacket* packet, const VmKsfFieldTemplate* fieldTemplate,
                           VmKeloSpecPacketField* field) {
    field->FieldTemplate = fieldTemplate;
    VM_TRY(__GetText(spec, fieldTemplate->FieldIdTextIndex, &field->FieldId));
    VM_TRY(__GetAlignedKsfRecordPointer(spec, fieldTemplate->PartTableOffset, fieldTemplate->PartCount,
                                        &field->Parts));
    field->PartCount = fieldTemplate->PartCount;
    // Shifting a 64-bit value by 64 or more is undefined, so such a part is refused once here and
    // the value reader can shift without a test.
    for (uint32_t i = 0; i < field->PartCount; ++i) {
        if (field->Parts[i].Shift >= 64)
            return VM_ERROR_APP("Part shift out of range (field %s, part %u, shift %u)", field->FieldId, i,
                                (unsigned)field->Parts[i].Shift);
    }
    // Relies on the field being zeroed: the loop ends as soon as Unit is set, so the first unit
    // with the ID wins.
    for (uint32_t i = 0; i < spec->UnitCount && field->Unit == nullptr; ++i) {
        if (spec->Units[i].UnitId == fieldTemplate->UnitId) field->Unit = &spec->Units[i];
    }
    if (field->Unit == nullptr)
        return VM_ERROR_APP("Unit ID %u of field %s is missing from the units table", fieldTemplate->UnitId,
                            field->FieldId);
    field->UnitId = field->Unit->UnitId;
    VM_TRY(__GetText(spec, field->Unit->CodeTextIndex, &field->UnitCode));
    VM_TRY(__GetText(spec, field->Unit->TextTextIndex, &field->UnitText));
    // The packet ID, an underscore and the field ID, the form that
    // Vm_KeloSpec_GetPacketFieldSpecificationById takes apart again.
    field->Id = __NewPrintf("%s_%s", packet->Id, field->FieldId);
    if (field->Id == nullptr) return VM_ERROR_APP("Unable to construct packet field ID");
    VM_TRY(__GetLocalizedText(spec, fieldTemplate->NameLocalizedTextIndex, &field->Name));
    int32_t precision = fieldTemplate->Precision;
    if (precision < __MinPrecision || precision > __MaxPrecision)
        return VM_ERROR_APP("Field precision out of range (field %s, precision %d)", field->FieldId, precision);
    field->Precision = precision;
    // With precision -2 a raw 5 stands for 500, which has no decimals to show.
    if (precision < 0) {
        field->Format = __Formats[0];
    } else if (precision < 10) {
        field->Format = __Formats[precision];
    } else {
        // Doubled percent signs come out single: precision 12 gives "%.12f%s".
        field->OwnedFormat = __NewPrintf("%%.%df%%s", precision);
        if (field->OwnedFormat == nullptr) return VM_ERROR_APP("Unable to construct packet field format");
        field->Format = field->OwnedFormat;
    }
    return nullptr;
}

VmError* __InitializePacket(VmKeloSpec* spec, VmKeloSpecPacket* packet) {
    // A device is described from its own side, so the second call swaps the addresses: the
    // destination sees the source as its peer, and the source sees the destination. Devices
    // created here stay in the spec's list even if the packet fails later.
    VM_TRY(Vm_KeloSpec_GetDeviceSpecification(spec, packet->Channel, packet->Destination, packet->Source,
                                              &packet->DestinationDevice));
    VM_TRY(Vm_KeloSpec_GetDeviceSpecification(spec, packet->Channel, packet->Source, packet->Destination,
                                              &packet->SourceDevice));
    // The 10 is the one protocol version that Vm_KeloSpec_GetPacketSpecificationById accepts, so
    // an ID made here can be parsed there.
    packet->Id = __NewPrintf("%02X_%04X_%04X_10_%04X", packet->Channel, packet->Destination, packet->Source,
                             packet->Command);
    if (packet->Id == nullptr) return VM_ERROR_APP("Unable to construct packet ID");
    if (packet->Destination == 0x0010)
        packet->Name = __NewPrintf("%s", packet->SourceDevice->Name);
    else
        packet->Name = __NewPrintf("%s => %s", packet->SourceDevice->Name, packet->DestinationDevice->Name);
    if (packet->Name == nullptr) return VM_ERROR_APP("Unable to constructor packet name");
    const VmKsfPacketTemplate* packetTemplate = packet->PacketTemplate;
    // A packet unknown to the specification is not an error: it keeps its ID and name and has no
    // fields.
    if (packetTemplate == nullptr) return nullptr;
    const VmKsfFieldTemplate* fieldTemplates = nullptr;
    VM_TRY(__GetAlignedKsfRecordPointer(spec, packetTemplate->FieldTableOffset, packetTemplate->FieldCount,
                                        &fieldTemplates));
    // calloc may return null for a count of 0, which would look like a lack of memory.
    if (packetTemplate->FieldCount == 0) return nullptr;
    packet->Fields = (VmKeloSpecPacketField*)calloc(packetTemplate->FieldCount, sizeof(VmKeloSpecPacketField));
    if (packet->Fields == nullptr) return VM_ERROR_APP("Unable to allocate packet field specs");
    // Counted as they are made, so that a failure frees exactly those.
    for (uint32_t i = 0; i < packetTemplate->FieldCount; ++i) {
        packet->FieldCount = i + 1;
        VM_TRY(__InitializeField(spec, packet, &fieldTemplates[i], &packet->Fields[i]));
    }
    return nullptr;
}

// Reads the hexadecimal digits at *cursor and moves past them; returns their
// count. The value keeps only the last 8 digits, enough for every caller,
// which refuse longer parts.
int __ReadHexPart(const char** cursor, uint32_t* outValue) {
    const char* p = *cursor;
    uint32_t value = 0;
    int digits = 0;
    // Stops at the first character that is no hex digit, the closing NUL included. Leading zeros
    // count as digits, so "0010" gives 0x10 with 4 digits, and callers can tell it from "10".
    for (; isxdigit((unsigned char)*p); ++p, ++digits) {
        int c = tolower((unsigned char)*p);
        value = (value << 4) | (uint32_t)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    *cursor = p;
    *outValue = value;
    return digits;
}

}  // namespace

VmError* Vm_KeloSpec_InitializeFromBuffer(VmKeloSpec* spec, const void* bytes, size_t count, int language) {
    VM_ASSERT(spec != NULL);
    if (count > 0) VM_ASSERT(bytes != NULL);
    VM_ASSERT(language >= 0 && language <= 2);
    *spec = VmKeloSpec{};
    spec->Language = language;
    // The private copy lets the caller release its bytes at once and gives the alignment the
    // tables need. One byte is requested for an empty input because malloc(0) may return null; the
    // header check then reports the real problem. The previous contents of spec were overwritten
    // without being freed, so a spec in use has to be finalized first.
    spec->Buffer = (uint8_t*)malloc(count > 0 ? count : 1);
    if (spec->Buffer == nullptr) return VM_ERROR_APP("Unable to allocate KSF1 buffer");
    if (count > 0) memcpy(spec->Buffer, bytes, count);
    spec->BufferLength = count;
    VmError* error = __IndexTables(spec);
    if (error != nullptr) {
        __FreeAll(spec);
        return VM_ERROR_TRACE(error);
    }
    return nullptr;
}

VmError* Vm_KeloSpec_Initialize(VmKeloSpec* spec, int language) {
    VM_ASSERT(spec != NULL);
    int fd = open(__SpecificationPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_POSIX("Unable to open file: %s", __SpecificationPath);
    sds content = nullptr;
    VmError* error = Vm_SdsUtils_ReadWholeFd(fd, &content);
    close(fd);
    // The content is copied by this call, so it can be freed below whether or not the call
    // succeeds.
    if (error == nullptr) error = Vm_KeloSpec_InitializeFromBuffer(spec, content, sdslen(content), language);
    sdsfree(content);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    return nullptr;
}

VmError* Vm_KeloSpec_Finalize(VmKeloSpec* spec) {
    VM_ASSERT(spec != NULL);
    __FreeAll(spec);
    return nullptr;
}

VmError* Vm_KeloSpec_GetDeviceSpecification(VmKeloSpec* spec, uint8_t channel, uint16_t selfAddress,
                                            uint16_t peerAddress, VmKeloSpecDevice** outDevice) {
    VM_ASSERT(spec != NULL);
    VM_ASSERT(outDevice != NULL);
    for (VmKeloSpecDevice* device = spec->Devices; device != nullptr; device = device->Next) {
        if (device->Channel == channel && device->SelfAddress == selfAddress && device->PeerAddress == peerAddress) {
            *outDevice = device;
            return nullptr;
        }
    }
    const VmKsfDeviceTemplate* deviceTemplate = nullptr;
    for (uint32_t i = 0; i < spec->DeviceTemplateCount; ++i) {
        const VmKsfDeviceTemplate* t = &spec->DeviceTemplates[i];
        // XOR leaves the bits that differ and the mask keeps those that count. For address 0x7E11,
        // template 0x7E00 and mask 0xFF00, 0x0011 & 0xFF00 is 0 and the template matches. A mask
        // of 0 accepts any address. The first match wins, so the order of the table sets the
        // priority.
        if (((selfAddress ^ t->SelfAddress) & t->SelfMask) == 0 && ((peerAddress ^ t->PeerAddress) & t->PeerMask) == 0) {
            deviceTemplate = t;
            break;
        }
    }
    const char* templateName = nullptr;
    // Resolved before the device is allocated, so that an error here has nothing to clean up.
    if (deviceTemplate != nullptr) VM_TRY(__GetLocalizedText(spec, deviceTemplate->NameLocalizedTextIndex, &templateName));
    VmKeloSpecDevice* device = (VmKeloSpecDevice*)calloc(1, sizeof(VmKeloSpecDevice));
    if (device == nullptr) return VM_ERROR_APP("Unable to allocate device spec");
    device->Channel = channel;
    device->SelfAddress = selfAddress;
    device->PeerAddress = peerAddress;
    device->DeviceTemplate = deviceTemplate;
    device->Id = __NewPrintf("%02X_%04X_%04X", channel, selfAddress, peerAddress);
    device->Name = templateName != nullptr ? __NewPrintf("%s", templateName)
                                           : __NewPrintf("Unknown device 0x%04X", selfAddress);
    if (device->Id == nullptr || device->Name == nullptr) {
        sdsfree(device->Id);
        sdsfree(device->Name);
        free(device);
        return VM_ERROR_APP("Unable to allocate device spec");
    }
    // Linked in once complete, so the search above does not meet a device without an ID or name.
    device->Next = spec->Devices;
    spec->Devices = device;
    *outDevice = device;
    return nullptr;
}

VmError* Vm_KeloSpec_GetPacketSpecification(VmKeloSpec* spec, uint8_t channel, uint16_t destination, uint16_t source,
                                            uint16_t command, VmKeloSpecPacket** outPacket) {
    VM_ASSERT(spec != NULL);
    VM_ASSERT(outPacket != NULL);
    for (VmKeloSpecPacket* packet = spec->Packets; packet != nullptr; packet = packet->Next) {
        if (packet->Channel == channel && packet->Destination == destination && packet->Source == source &&
            packet->Command == command) {
            *outPacket = packet;
            return nullptr;
        }
    }
    VmKeloSpecPacket* packet = (VmKeloSpecPacket*)calloc(1, sizeof(VmKeloSpecPacket));
    if (packet == nullptr) return VM_ERROR_APP("Unable to allocate packet spec");
    packet->Channel = channel;
    packet->Destination = destination;
    packet->Source = source;
    packet->Command = command;
    for (uint32_t i = 0; i < spec->PacketTemplateCount; ++i) {
        const VmKsfPacketTemplate* t = &spec->PacketTemplates[i];
        // The addresses are compared under their masks, the command as a whole. The channel plays
        // no part in choosing a template, though it is part of the key under which the packet is
        // kept.
        if (((destination ^ t->Destination) & t->DestinationMask) == 0 && ((source ^ t->Source) & t->SourceMask) == 0 &&
            t->Command == command) {
            packet->PacketTemplate = t;
            break;
        }
    }
    // The packet is not in the list yet, so a failure can free it without unlinking, and the next
    // request for it starts afresh.
    VmError* error = __InitializePacket(spec, packet);
    if (error != nullptr) {
        __FreePacket(packet);
        return VM_ERROR_TRACE(error);
    }
    packet->Next = spec->Packets;
    spec->Packets = packet;
    *outPacket = packet;
    return nullptr;
}

VmError* Vm_KeloSpec_GetPacketSpecificationById(VmKeloSpec* spec, const char* id, VmKeloSpecPacket** outPacket,
                                                const char** outRest) {
    VM_ASSERT(spec != NULL);
    VM_ASSERT(id != NULL);
    VM_ASSERT(outPacket != NULL);
    // Phases: 1 channel, 2 destination, 3 source, 4 protocol version, 5 command.
    enum { Channel = 1, Destination, Source, Protocol, Command };
    uint32_t values[Command + 1] = {};
    const char* cursor = id;
    for (int phase = Channel;; ++phase) {
        uint32_t value = 0;
        int digits = __ReadHexPart(&cursor, &value);
        if (digits == 0) return VM_ERROR_APP("Unexpected part in packet ID");
        // Channel and protocol version may be left out, which shows in a part of more than 2
        // digits where one of them is due. "0010_7E11_0100" starts at Destination with channel 0,
        // and its third part, due as Protocol, is taken as Command. The full form
        // "00_0010_7E11_10_0100" gives the same packet.
        if ((phase == Channel || phase == Protocol) && digits > 2) ++phase;
        // Together with the step above this limits the channel to 2 digits and the addresses and
        // command to 4, so the narrowing casts below lose nothing.
        if (phase != Channel && phase != Protocol && digits > 4)
            return VM_ERROR_APP("Packet ID part too long: Id = %s, Phase = %d, Index = %d", id, phase, digits);
        if (phase == Protocol && value != 0x10) return VM_ERROR_APP("Invalid protocol version specified");
        values[phase] = value;
        if (phase == Command) break;
        if (*cursor != '_')
            return VM_ERROR_APP("Unexpected separator in packet ID: Id = %s, Phase = %d, Index = %d", id, phase, digits);
        ++cursor;
    }
    VM_TRY(Vm_KeloSpec_GetPacketSpecification(spec, (uint8_t)values[Channel], (uint16_t)values[Destination],
                                              (uint16_t)values[Source], (uint16_t)values[Command], outPacket));
    // Points into id just behind the command. Text found there is not judged here; the field
    // lookup reads its field ID from it.
    if (outRest != nullptr) *outRest = cursor;
    return nullptr;
}

VmError* Vm_KeloSpec_GetPacketFieldSpecificationById(VmKeloSpec* spec, const char* id,
                                                     VmKeloSpecPacketField** outField) {
    VM_ASSERT(outField != NULL);
    VmKeloSpecPacket* packet = nullptr;
    const char* rest = nullptr;
    VM_TRY(Vm_KeloSpec_GetPacketSpecificationById(spec, id, &packet, &rest));
    // A bare packet ID ends here with NUL and is refused as well.
    if (*rest != '_') return VM_ERROR_APP("Unexpect separator in packet field ID");
    VM_TRY(Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(spec, packet, rest + 1, outField));
    return nullptr;
}

VmError* Vm_KeloSpec_GetPacketFieldSpecificationByPacketSpecificationAndFieldId(VmKeloSpec* spec,
                                                                                 VmKeloSpecPacket* packet,
                                                                                 const char* fieldId,
                                                                                 VmKeloSpecPacketField** outField) {
    VM_ASSERT(spec != NULL);
    VM_ASSERT(packet != NULL);
    VM_ASSERT(outField != NULL);
    if (fieldId == nullptr) return VM_ERROR_APP("No field ID given");
    *outField = nullptr;
    // The comparison is exact, unlike the hex digits of the packet part, which may be in either
    // case. An unknown field ID is no error: the call succeeds and leaves a null field, which the
    // caller has to test for.
    for (uint32_t i = 0; i < packet->FieldCount; ++i) {
        if (strcmp(packet->Fields[i].FieldId, fieldId) == 0) {
            *outField = &packet->Fields[i];
            break;
        }
    }
    return nullptr;
}

VmError* Vm_KeloSpec_GetPacketFieldRawValueInteger(VmKeloSpec* spec, const VmKeloSpecPacketField* field,
                                                   const uint8_t* data, size_t length, int64_t* outRaw,
                                                   int32_t* outPrecision, int32_t* outMissingParts) {
    VM_ASSERT(spec != NULL);
    VM_ASSERT(field != NULL);
    if (length > 0) VM_ASSERT(data != NULL);
    uint64_t raw = 0;
    int32_t missing = 0;
    for (uint32_t i = 0; i < field->PartCount; ++i) {
        const VmKsfPart& part = field->Parts[i];
        int32_t offset = part.Offset;
        // A packet shorter than the field expects is normal input: the part is counted as missing
        // and adds nothing to the sum.
        if (offset < 0 || (uint64_t)offset >= (uint64_t)length) {
            ++missing;
            continue;
        }
        uint8_t byte = data[offset];
        int64_t value;
        // The sign is taken from whole bytes, where 0xFF becomes -1. With any other mask the bits
        // are read as unsigned: byte 0x35 with mask 0xF0 and shift 4 gives 3.
        if (part.Mask == 0xFF)
            value = part.IsSigned ? (int64_t)(int8_t)byte : (int64_t)byte;
        else
            value = (int64_t)(byte & part.Mask);
        value >>= part.Shift;  // shifts of 64 or more are refused when the field is made
        // A 16-bit signed value can be two parts: 0x9C with factor 1 and a signed 0xFF with factor
        // 256 give 156 - 256 = -100. The sum is unsigned because overflow then wraps, where signed
        // overflow would be undefined.
        raw += (uint64_t)value * (uint64_t)part.Factor;
    }
    // The sign tells the cases apart: of two parts, 1 means one is missing and the value is
    // partial, -2 means both are and there is no value. 0 means complete.
    if (missing == (int32_t)field->PartCount) missing = -missing;
    if (outRaw != nullptr) *outRaw = (int64_t)raw;
    if (outPrecision != nullptr) *outPrecision = field->Precision;
    if (outMissingParts != nullptr) *outMissingParts = missing;
    return nullptr;
}

VmError* Vm_KeloSpec_GetPacketFieldRawValueFloat(VmKeloSpec* spec, const VmKeloSpecPacketField* field,
                                                 const uint8_t* data, size_t length, double* outValue,
                                                 int32_t* outMissingParts) {
    int64_t raw = 0;
    int32_t precision = 0;
    VM_TRY(Vm_KeloSpec_GetPacketFieldRawValueInteger(spec, field, data, length, &raw, &precision, outMissingParts));
    // Raw 215 with precision 1 gives 21.5, and raw 5 with precision -2 gives 500. If all parts are
    // missing this is 0.0, so the missing count has to be checked before the value is used.
    if (outValue != nullptr) *outValue = (double)raw * Vm_KeloSpec_GetPowerOf10(-precision);
    return nullptr;
}

VmError* Vm_KeloSpec_FormatPacketFieldRawValueFloat(VmKeloSpec* spec, const VmKeloSpecPacketField* field,
                                                    double value, bool withUnit, sds* inOutText) {
    VM_ASSERT(spec != NULL);
    VM_ASSERT(field != NULL);
    VM_ASSERT(inOutText != NULL);
    // Appends to the caller's string, or starts a new one if there is none. Appending may move the
    // string, so the caller must go on with the pointer stored back in inOutText and drop older
    // copies.
    sds text = *inOutText != nullptr ? *inOutText : sdsempty();
    if (text == nullptr) return VM_ERROR_APP("Unable to allocate string");
    sds result = sdscatprintf(text, field->Format, value, withUnit ? field->UnitText : "");
    if (result == nullptr) {
        // Frees just a string made here; the caller's own string stays with the caller after an
        // error.
        if (*inOutText == nullptr) sdsfree(text);
        return VM_ERROR_APP("Unable to format packet field value");
    }
    *inOutText = result;
    return nullptr;
}

double Vm_KeloSpec_GetPowerOf10(int exponent) {
    static constexpr double table[] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,
                                       1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};
    // The table starts at exponent -9, so 0 is found at index 9.
    if (exponent >= -9 && exponent <= 9) return table[exponent + 9];
    // The nearest double, as the literal 1eN reads: strtod rounds correctly
    // (and needs no libm, which programs would load at start for this alone).
    char text[16];
    // The longest int, as in "1e-2147483648", takes 14 bytes with its NUL and fits. The text has
    // no decimal point, so the locale cannot change how strtod reads it.
    snprintf(text, sizeof(text), "1e%d", exponent);
    return strtod(text, nullptr);
}
