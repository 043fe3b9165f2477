// Fuzz target: the bus specification reader on arbitrary file images.
//
// Unless the first byte is 0, the header's length and checksums are made to
// fit, so that mutations reach the tables instead of failing the checksum.
// Every packet and device template is then looked up, every field decoded
// and formatted, and every field found again by its own identifier. The
// input's tail also goes through the identifier parser.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vm-crc16.h"
#include "vm-kelo-spec.h"

namespace {

constexpr uint32_t MaxLookups = 64;

void Check(bool ok) {
    if (!ok) abort();
}

void Use(VmError* error) { Vm_Error_FreeError(&error); }

void ExerciseField(VmKeloSpec* spec, VmKeloSpecPacketField* field, const uint8_t* data, size_t size) {
    int64_t raw = 0;
    int32_t precision = 0, missing = 0;
    Check(Vm_KeloSpec_GetPacketFieldRawValueInteger(spec, field, data, size, &raw, &precision, &missing) == nullptr);
    Check(missing >= -(int64_t)field->PartCount && missing <= (int64_t)field->PartCount);
    double value = 0;
    Check(Vm_KeloSpec_GetPacketFieldRawValueFloat(spec, field, data, size, &value, &missing) == nullptr);
    sds text = nullptr;
    Check(Vm_KeloSpec_FormatPacketFieldRawValueFloat(spec, field, value, true, &text) == nullptr);
    Check(sdslen(text) < 128 + strlen(field->UnitText));
    sdsfree(text);
    VmKeloSpecPacketField* found = nullptr;
    Check(Vm_KeloSpec_GetPacketFieldSpecificationById(spec, field->Id, &found) == nullptr);
    Check(found != nullptr && strcmp(found->FieldId, field->FieldId) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    if (size >= 16 && data[0] != 0) {
        uint32_t length = (uint32_t)size;
        memcpy(&file[4], &length, 4);
        uint16_t crc = Vm_Crc16_CalcBuffer(file.data() + 4, size - 4);
        memcpy(&file[0], &crc, 2);
        memcpy(&file[2], &crc, 2);
    }
    const uint8_t* frame = data + (size > 64 ? size - 64 : 0);
    size_t frameSize = size > 64 ? 64 : size;
    VmKeloSpec spec{};
    VmError* error = Vm_KeloSpec_InitializeFromBuffer(&spec, file.data(), file.size(), size % 3);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        Check(spec.Buffer == nullptr);
        return 0;
    }
    for (uint32_t i = 0; i < spec.DeviceTemplateCount && i < MaxLookups; ++i) {
        const VmKsfDeviceTemplate& t = spec.DeviceTemplates[i];
        VmKeloSpecDevice* device = nullptr;
        Use(Vm_KeloSpec_GetDeviceSpecification(&spec, (uint8_t)i, t.SelfAddress, t.PeerAddress, &device));
    }
    for (uint32_t i = 0; i < spec.PacketTemplateCount && i < MaxLookups; ++i) {
        const VmKsfPacketTemplate& t = spec.PacketTemplates[i];
        VmKeloSpecPacket* packet = nullptr;
        VmError* lookup = Vm_KeloSpec_GetPacketSpecification(&spec, 0, t.Destination, t.Source, t.Command, &packet);
        if (lookup != nullptr) {
            Vm_Error_FreeError(&lookup);
            continue;
        }
        for (uint32_t f = 0; f < packet->FieldCount && f < MaxLookups; ++f)
            ExerciseField(&spec, &packet->Fields[f], frame, frameSize);
    }
    std::string id((const char*)frame, strnlen((const char*)frame, frameSize));
    VmKeloSpecPacketField* field = nullptr;
    Use(Vm_KeloSpec_GetPacketFieldSpecificationById(&spec, id.c_str(), &field));
    Use(Vm_KeloSpec_Finalize(&spec));
    return 0;
}
