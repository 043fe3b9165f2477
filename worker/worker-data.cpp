// The channel list for PC tools: which controller speaks on each bus
// channel, from the packets the backend keeps in the current-packets file.
// The backend relays the text as its answer to Kelo/TCP's CHANNELLIST.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "vm-guards.h"
#include "vm-kelo-file.h"
#include "vm-kelo-spec.h"
#include "worker.h"

namespace {

constexpr const char* kCurrentPacketsPath = "/var/run/vemra/current_packets.kelo";
constexpr int kChannelCount = 3;

struct ChannelSlot {
    bool IsUsed;
    VmKeloRecord Record;  // its payload pointer is not kept
};

struct ChannelScan {
    uint16_t Channel;
    ChannelSlot Slots[kChannelCount];
};

// The controller of a channel is the packet to 0x0010 if any, else the
// lowest source where 0x5000..0xFFFF (controllers) rank before 0x0000..0x4FFF.
uint32_t __SourceRank(uint16_t source) { return source < 0x5000 ? source + 0x10000u : source; }

bool __IsPreferred(const VmKeloRecord& candidate, const VmKeloRecord& held) {
    bool candidateToMaster = candidate.Destination == 0x0010;
    bool heldToMaster = held.Destination == 0x0010;
    if (candidateToMaster != heldToMaster) return candidateToMaster;
    return __SourceRank(candidate.Source) < __SourceRank(held.Source);
}

VmError* __ScanRecord(VmKeloRecordReadStream* stream, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return nullptr;  // the end of the data
    VM_LOG_DEBUG("RecordBufferLength = %d", (int)length);
    auto* scan = (ChannelScan*)stream->UserData;
    VmKeloRecord record{};
    VmError* error = Vm_KeloRecord_Decode(bytes, length, &record);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        return nullptr;
    }
    if (record.Type == KELO_RECORD_TYPE_CHANNEL) {
        scan->Channel = record.Channel;
    } else if (record.Type == KELO_RECORD_TYPE_PACKET && scan->Channel < kChannelCount) {
        ChannelSlot& slot = scan->Slots[scan->Channel];
        record.Payload = nullptr;
        if (!slot.IsUsed || __IsPreferred(record, slot.Record)) {
            slot.IsUsed = true;
            slot.Record = record;
        }
    }
    return nullptr;
}

struct SpecGuard {
    VmKeloSpec Spec{};
    bool Loaded = false;
    SpecGuard() = default;
    SpecGuard(const SpecGuard&) = delete;
    SpecGuard& operator=(const SpecGuard&) = delete;
    ~SpecGuard() {
        if (Loaded) VmErrorPtr(Vm_KeloSpec_Finalize(&Spec));
    }
};

}  // namespace

VmError* __GetKeloOverTcpChannelList(WorkerContext* context, const char*) {
    context->ErrorToStderr = true;  // the backend relays standard output to the PC tool
    VM_LOG_DEBUG("Vm_KeloSpec_Initialize()...");
    SpecGuard spec;
    VM_TRY(Vm_KeloSpec_Initialize(&spec.Spec));
    spec.Loaded = true;

    VM_LOG_DEBUG("Vm_KeloRecordReadStream_Initialize()...");
    // About 64 KiB: not on the stack.
    std::unique_ptr<VmKeloRecordReadStream> stream(new (std::nothrow) VmKeloRecordReadStream);
    if (stream == nullptr) return VM_ERROR_APP("Unable to allocate record stream");
    Vm_KeloRecordReadStream_Initialize(stream.get());
    ChannelScan scan{};
    stream->Callback = __ScanRecord;
    stream->UserData = &scan;
    VM_LOG_DEBUG("Vm_KeloRecordReadStream_PushDataFromFile()...");
    // A missing or unreadable file is an empty list.
    VmErrorPtr ignored(Vm_KeloRecordReadStream_PushDataFromFile(stream.get(), kCurrentPacketsPath));
    VM_LOG_DEBUG("Vm_KeloRecordReadStream_EndData()...");
    VM_TRY(Vm_KeloRecordReadStream_EndData(stream.get()));

    SdsGuard text(sdsempty());
    if (text.Text == nullptr) return VM_ERROR_APP("Unable to allocate output string");
    for (int channel = 0; channel < kChannelCount; ++channel) {
        const ChannelSlot& slot = scan.Slots[channel];
        if (!slot.IsUsed) continue;
        VmKeloSpecDevice* device = nullptr;
        VM_TRY(Vm_KeloSpec_GetDeviceSpecification(&spec.Spec, (uint8_t)channel, slot.Record.Source,
                                                  slot.Record.Destination, &device));
        text.Text = sdscatprintf(text.Text, "*%d:%s\n", channel, device->Name);
        if (text.Text == nullptr) return VM_ERROR_APP("Unable to allocate output string");
    }
    // All or nothing: the backend relays whatever we print.
    fwrite(text.Text, 1, sdslen(text.Text), stdout);
    fflush(stdout);
    VM_LOG_DEBUG("Vm_KeloSpec_Finalize()...");
    return nullptr;
}
