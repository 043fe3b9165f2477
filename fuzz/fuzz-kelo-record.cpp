// Fuzz target: recording records and the record stream on arbitrary bytes.
//
// The first input byte picks a chunk size; the rest is pushed through the
// record stream whole and in chunks of that size, and both must deliver the
// same records. Every record of a type the encoder writes that decodes, whose
// length fields state its size and that is exactly as long as its type needs
// must encode back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vm-kelo-file.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
    if (!ok) abort();
}

VmError* Collect(VmKeloRecordReadStream* stream, const uint8_t* record, size_t length) {
    if (record != nullptr) ((std::vector<Bytes>*)stream->UserData)->emplace_back(record, record + length);
    return nullptr;
}

std::vector<Bytes> ReadAll(const uint8_t* data, size_t size, size_t chunk) {
    static VmKeloRecordReadStream stream;
    std::vector<Bytes> records;
    Vm_KeloRecordReadStream_Initialize(&stream);
    stream.Callback = Collect;
    stream.UserData = &records;
    for (size_t i = 0; i < size; i += chunk) {
        VmError* e = Vm_KeloRecordReadStream_PushData(&stream, data + i, (ssize_t)(size - i < chunk ? size - i : chunk));
        Check(e == nullptr);
    }
    VmError* e = Vm_KeloRecordReadStream_EndData(&stream);
    Check(e == nullptr);
    return records;
}

void CheckRecord(const Bytes& bytes) {
    VmKeloRecord record;
    VmError* e = Vm_KeloRecord_Decode(bytes.data(), bytes.size(), &record);
    if (e != nullptr) {
        Check(record.Payload == nullptr);
        Vm_Error_FreeError(&e);
        return;
    }
    size_t need = record.Type == KELO_RECORD_TYPE_HEADER_SET ? 14
                  : record.Type == KELO_RECORD_TYPE_CHANNEL  ? 16
                  : record.Type == KELO_RECORD_TYPE_PACKET   ? 26 + (size_t)record.PayloadLength
                                                             : 0;
    size_t stated = (size_t)(bytes[2] | bytes[3] << 8);
    if (need == 0 || need != bytes.size() || stated != bytes.size()) return;
    Bytes again(bytes.size());
    size_t written = 0;
    e = Vm_KeloRecord_Encode(&record, again.data(), again.size(), &written);
    Check(e == nullptr && written == bytes.size() && again == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 64;
    data++;
    size--;
    std::vector<Bytes> whole = ReadAll(data, size, size == 0 ? 1 : size);
    Check(ReadAll(data, size, chunk) == whole);
    for (const Bytes& r : whole) CheckRecord(r);
    CheckRecord(Bytes(data, data + size));
    return 0;
}
