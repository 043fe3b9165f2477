// Fuzz target: the COBS decoder on arbitrary byte streams.
//
// The input is decoded whole and again in chunks whose sizes come from the
// input; both must agree. Every decoded frame is then encoded and decoded
// once more and must come back unchanged.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "vm-cobs-stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
    if (!ok) abort();
}

struct Frames {
    std::vector<Bytes> done;
    Bytes current;
};

VmError* Collect(const uint8_t* bytes, size_t count, void* userData) {
    auto* f = (Frames*)userData;
    if (bytes == nullptr) {
        f->done.push_back(f->current);
        f->current.clear();
    } else {
        Check(count > 0 && count <= 255);
        f->current.insert(f->current.end(), bytes, bytes + count);
    }
    return nullptr;
}

VmError* Append(const uint8_t* bytes, size_t count, void* userData) {
    ((Bytes*)userData)->insert(((Bytes*)userData)->end(), bytes, bytes + count);
    return nullptr;
}

Frames Decode(const uint8_t* data, size_t size, size_t chunk) {
    VmCobsStream stream;
    Frames frames;
    Check(Vm_CobsStream_Initialize(&stream) == nullptr);
    for (size_t i = 0; i < size; i += chunk) {
        size_t n = size - i < chunk ? size - i : chunk;
        Check(Vm_CobsStream_Decode(&stream, data + i, n, Collect, &frames) == nullptr);
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Frames whole = Decode(data, size, size + 1);
    Frames chunked = Decode(data, size, size > 0 ? data[0] % 17 + 1 : 1);
    Check(whole.done == chunked.done && whole.current == chunked.current);
    for (const Bytes& frame : whole.done) {
        VmCobsStream stream;
        Bytes wire;
        Check(Vm_CobsStream_Initialize(&stream) == nullptr);
        // (null, 0) would end the frame: an empty frame feeds no bytes.
        if (!frame.empty()) Check(Vm_CobsStream_Encode(&stream, frame.data(), frame.size(), Append, &wire) == nullptr);
        Check(Vm_CobsStream_Encode(&stream, nullptr, 0, Append, &wire) == nullptr);
        for (size_t i = 0; i + 1 < wire.size(); ++i) Check(wire[i] != 0);
        Frames again = Decode(wire.data(), wire.size(), wire.size());
        Check(again.done.size() == 1 && again.done[0] == frame && again.current.empty());
    }
    return 0;
}
