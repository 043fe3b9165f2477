// Fuzz target: the CBOR buffer's readers on arbitrary bytes.
//
// One item is decoded from the whole input, then again as a stream reader
// does it: bytes arrive in chunks whose sizes come from the input, and a read
// that runs out of bytes is retried from the message start when more arrive.
// Both must reach the same result. Skip must consume exactly what the decode
// consumed. Every single reader, on the input, either succeeds or, when the
// bytes ran out, leaves the read position where it was.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vm-cbor-buffer.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

bool IsPartial(const VmError* e) { return e && e->Category == Vm_CborBuffer_GetPartialErrorCategory(); }

// Renders one item as text; nesting is limited as in Skip.
VmError* Decode(VmCborBuffer* b, std::string* out, int depth) {
    if (depth > VM_CBOR_MAX_SKIP_DEPTH)
        return VM_ERROR_APP("Items nested too deeply");
    uint8_t major = 0, minor = 0;
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndMinorType(b, &major, &minor));
    switch (major) {
    case VM_CBOR_MAJOR_UINT:
    case VM_CBOR_MAJOR_NINT: {
        int64_t v = 0;
        VM_TRY(Vm_CborBuffer_ReadInteger(b, &v));
        *out += std::to_string(v) + ",";
        return nullptr;
    }
    case VM_CBOR_MAJOR_BYTES:
    case VM_CBOR_MAJOR_TEXT: {
        sds s = nullptr;
        VM_TRY(major == VM_CBOR_MAJOR_BYTES ? Vm_CborBuffer_ReadSdsBytes(b, &s) : Vm_CborBuffer_ReadSdsString(b, &s));
        Check(s != nullptr && s[sdslen(s)] == '\0');
        *out += std::string(s, sdslen(s)) + ",";
        sdsfree(s);
        return nullptr;
    }
    case VM_CBOR_MAJOR_ARRAY:
    case VM_CBOR_MAJOR_MAP: {
        bool map = major == VM_CBOR_MAJOR_MAP;
        int32_t count = 0;
        VM_TRY(map ? Vm_CborBuffer_ReadMapHead(b, &count) : Vm_CborBuffer_ReadArrayHead(b, &count));
        Check(count >= -1);
        *out += map ? "{" : "[";
        for (int64_t i = 0; count < 0 || i < (map ? 2 * (int64_t)count : count); i++) {
            if (count < 0) {
                bool end = false;
                VM_TRY(Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(b, &end));
                if (end)
                    break;
            }
            VM_TRY(Decode(b, out, depth + 1));
            if (map && count < 0)
                VM_TRY(Decode(b, out, depth + 1));
        }
        *out += map ? "}" : "]";
        return nullptr;
    }
    case VM_CBOR_MAJOR_SIMPLE: {
        bool isNull = false;
        VM_TRY(Vm_CborBuffer_ReadIfNull(b, &isNull));
        if (isNull) {
            *out += "null,";
            return nullptr;
        }
        bool v = false;
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &v));
        *out += v ? "true," : "false,";
        return nullptr;
    }
    default:
        return VM_ERROR_APP("Unsupported major type");
    }
}

struct Result {
    bool Ok = false;
    bool Partial = false;
    std::string Text;
    uint32_t Consumed = 0;
};

Result DecodeFrom(VmCborBuffer* b) {
    Result r;
    uint32_t start = b->ReadIndex;
    VmErrorPtr e(Decode(b, &r.Text, 0));
    r.Ok = !e;
    r.Partial = IsPartial(e.get());
    r.Consumed = b->ReadIndex - start;
    Check(b->ReadIndex <= b->WriteIndex);
    return r;
}

void CheckSingleReaders(const uint8_t* data, size_t size) {
    uint8_t dst[32];
    char text[32];
    size_t len = 0;
    int64_t i = 0;
    uint64_t u = 0;
    int32_t n = 0;
    bool flag = false;
    sds s = nullptr;
    for (int which = 0; which < 12; which++) {
        VmCborBuffer b;
        Check(Vm_CborBuffer_Initialize(&b) == nullptr);
        Check(Vm_CborBuffer_Write(&b, data, size) == nullptr);
        VmError* e = nullptr;
        switch (which) {
        case 0: e = Vm_CborBuffer_ReadUInteger(&b, &u); break;
        case 1: e = Vm_CborBuffer_ReadInteger(&b, &i); break;
        case 2: e = Vm_CborBuffer_ReadBytes(&b, dst, sizeof dst, &len); break;
        case 3: e = Vm_CborBuffer_ReadBytesExact(&b, dst, 4); break;
        case 4: e = Vm_CborBuffer_ReadString(&b, text, sizeof text, &len); break;
        case 5: e = Vm_CborBuffer_ReadCString(&b, text, sizeof text); break;
        case 6: e = Vm_CborBuffer_ReadSdsBytes(&b, &s); break;
        case 7: e = Vm_CborBuffer_ReadSdsString(&b, &s); break;
        case 8: e = Vm_CborBuffer_ReadArrayHead(&b, &n); break;
        case 9: e = Vm_CborBuffer_ReadMapHead(&b, &n); break;
        case 10: e = Vm_CborBuffer_ReadBoolean(&b, &flag); break;
        case 11: e = Vm_CborBuffer_Skip(&b); break;
        }
        if (IsPartial(e))
            Check(b.ReadIndex == 0);
        if (which == 5 && !e)
            Check(memchr(text, '\0', sizeof text) != nullptr);
        if ((which == 8 || which == 9) && !e)
            Check(n == -1 || (uint32_t)n <= size);
        Vm_Error_FreeError(&e);
        sdsfree(s);
        s = nullptr;
        VmError* slot = nullptr;
        Vm_CborBuffer_Finalize(&b, &slot);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    VmCborBuffer whole;
    Check(Vm_CborBuffer_Initialize(&whole) == nullptr);
    Check(Vm_CborBuffer_Write(&whole, data, size) == nullptr);
    // A composite read may stop part-way; stream readers reset ReadIndex themselves.
    Result want = DecodeFrom(&whole);

    // The same item through Skip.
    whole.ReadIndex = 0;
    VmErrorPtr skipped(Vm_CborBuffer_Skip(&whole));
    if (want.Ok) {
        Check(!skipped && whole.ReadIndex == want.Consumed);
    } else if (!skipped) {
        // Skip reads tags' absence and floats the decoder refuses; never less.
        Check(whole.ReadIndex > 0);
    } else {
        Check(whole.ReadIndex == 0);
    }

    // As a stream reader: chunks, retrying from the start after partial reads.
    VmCborBuffer stream;
    Check(Vm_CborBuffer_Initialize(&stream) == nullptr);
    size_t chunk = size > 0 ? data[0] % 7 + 1 : 1;
    Result got;
    for (size_t at = 0; at < size;) {
        size_t n = size - at < chunk ? size - at : chunk;
        Check(Vm_CborBuffer_Write(&stream, data + at, n) == nullptr);
        at += n;
        stream.ReadIndex = 0;
        got = DecodeFrom(&stream);
        if (!got.Partial)
            break;
    }
    if (size == 0)
        got = DecodeFrom(&stream);
    Check(got.Ok == want.Ok && got.Partial == want.Partial);
    if (got.Ok)
        Check(got.Text == want.Text && got.Consumed == want.Consumed);

    CheckSingleReaders(data, size);
    VmError* slot = nullptr;
    Vm_CborBuffer_Finalize(&whole, &slot);
    Vm_CborBuffer_Finalize(&stream, &slot);
    return 0;
}
