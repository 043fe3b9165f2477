/*
 * Exercises the CBOR buffer against fixed bytes, through round trips, and against Python's cbor2
 * as an independent codec. Writers append at WriteIndex and readers advance ReadIndex, so the
 * tests compare these indexes and the bytes between them to see what a call consumed. Canon
 * renders buffered items as text using the buffer's own readers, and RunPython lets cbor2 render
 * the same bytes for comparison. Calls return null or an error object, which the helpers take over
 * and check. The partial category means that bytes ran out, and the stream test relies on it to
 * retry once more have arrived.
 */
#include "vm-cbor-buffer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ByteVec = std::vector<uint8_t>;

// Hex text to bytes; blanks are for reading only.
ByteVec FromHex(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != ' ')
            hex += c;
    ByteVec b;
    // Two digits are needed per step, so an odd last digit is dropped without notice; test inputs
    // must have an even number of digits.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return b;
}

std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    // Room for two digits and the NUL; a uint8_t never needs more than two.
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

// Deriving from the C struct lets &b be passed straight to the buffer functions, while
// construction and destruction pair Initialize with Finalize even when an ASSERT leaves a test
// early. The checks here are EXPECT, since ASSERT returns from the function and cannot be used in
// a constructor or destructor.
struct Buffer : VmCborBuffer {
    Buffer() { EXPECT_EQ(Vm_CborBuffer_Initialize(this), nullptr); }
    explicit Buffer(const ByteVec& b) : Buffer() { Put(b); }
    ~Buffer() {
        // Finalize reports through this slot instead of a return value. It starts null, so
        // anything found in it afterwards is a failure.
        VmError* slot = nullptr;
        Vm_CborBuffer_Finalize(this, &slot);
        EXPECT_EQ(slot, nullptr);
    }
    void Put(const ByteVec& b) { EXPECT_EQ(Vm_CborBuffer_Write(this, b.data(), b.size()), nullptr); }
    // Shows the unread bytes only: after the head 3818 of 3818 6161 f5 has been read, the result
    // is 6161f5. The end is WriteIndex and not sdslen(Bytes), because the latter is the size of
    // the storage.
    std::string Hex() const { return ToHex(reinterpret_cast<const uint8_t*>(Bytes) + ReadIndex, WriteIndex - ReadIndex); }
};

// The message without the backtrace lines the error carries.
std::string FirstLine(const VmError* e) {
    std::string m(e->Message);
    // Without a newline find returns npos, and substr then yields the whole message.
    return m.substr(0, m.find('\n'));
}

// Expects an error with the given category (null: any) and message.
void ExpectError(VmError* raw, const char* category, const std::string& message) {
    // Ownership is taken before the first check, so the error is released on the early return too.
    // An ASSERT in here leaves only this helper; the calling test goes on.
    VmErrorPtr e(raw);
    ASSERT_NE(e, nullptr) << message;
    if (category) {
        EXPECT_EQ(e->Category, category) << e->Message;
    }
    EXPECT_EQ(FirstLine(e.get()), message);
}

// Leaves the message open because it differs by operation: reading and consuming past the end
// share this category but not their text.
void ExpectPartial(VmError* raw) {
    VmErrorPtr e(raw);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Category, Vm_CborBuffer_GetPartialErrorCategory()) << e->Message;
}

const char* App() { return Vm_Error_GetAppErrorCategory(); }

// A decoder built on the buffer's readers that renders any supported item in
// the same canonical text as the Python side below: integers in decimal, h'..'
// and s'..' for byte and text strings (hex), [..] and {k:v,..}, true, false, null.
VmError* Canon(VmCborBuffer* b, std::string* out) {
    // Peeking leaves the head in place for the typed reader chosen below. VM_TRY passes the first
    // error on to the caller, at which point out may hold half an item and ReadIndex may stand
    // behind the parts already read; a caller that wants to retry must restore both.
    uint8_t major, minor;
    VM_TRY(Vm_CborBuffer_PeekCborMajorTypeAndMinorType(b, &major, &minor));
    switch (major) {
    case VM_CBOR_MAJOR_UINT: {
        uint64_t v;
        VM_TRY(Vm_CborBuffer_ReadUInteger(b, &v));
        *out += std::to_string(v);
        return nullptr;
    }
    case VM_CBOR_MAJOR_NINT: {
        uint64_t v;
        // The raw head is read because this major type stores n as -1 - n, and the argument may
        // reach beyond what ReadInteger can return.
        VM_TRY(Vm_CborBuffer_ReadCborMajorTypeAndUInteger(b, nullptr, &v));
        // Up to this limit the subtraction cannot overflow: an argument of 24 gives -25, and
        // INT64_MAX gives exactly INT64_MIN.
        if (v <= INT64_MAX) {
            *out += std::to_string(-1 - (int64_t)v);
        } else {  // beyond int64: -1 - v, written as v + 1 in decimal
            // One is added on the decimal text because v + 1 would wrap to 0 for UINT64_MAX. There
            // the last digit 5 becomes 6, which gives -18446744073709551616.
            std::string digits = std::to_string(v);
            size_t i = digits.size();
            // Trailing nines turn to zero and carry to the left, so digits ending in 299 end in
            // 300.
            while (i > 0 && digits[i - 1] == '9')
                digits[--i] = '0';
            // The carry ran off the front, which happens for a number of nines alone. Nineteen
            // nines lie above INT64_MAX and still fit in 64 bits, so the case can occur.
            if (i == 0)
                digits.insert(digits.begin(), '1');
            else
                digits[i - 1]++;
            *out += "-" + digits;
        }
        return nullptr;
    }
    case VM_CBOR_MAJOR_BYTES:
    case VM_CBOR_MAJOR_TEXT: {
        // Starts null so that the reader allocates the string. The tests below check that it stays
        // null when bytes are missing or the type is wrong, so the early return then has nothing
        // to free.
        sds s = nullptr;
        VM_TRY(major == VM_CBOR_MAJOR_BYTES ? Vm_CborBuffer_ReadSdsBytes(b, &s) : Vm_CborBuffer_ReadSdsString(b, &s));
        *out += (major == VM_CBOR_MAJOR_BYTES ? "h'" : "s'") + ToHex((const uint8_t*)s, sdslen(s)) + "'";
        sdsfree(s);
        return nullptr;
    }
    case VM_CBOR_MAJOR_ARRAY:
    case VM_CBOR_MAJOR_MAP: {
        bool map = major == VM_CBOR_MAJOR_MAP;
        int32_t count;
        VM_TRY(map ? Vm_CborBuffer_ReadMapHead(b, &count) : Vm_CborBuffer_ReadArrayHead(b, &count));
        *out += map ? "{" : "[";
        // A count of -1 stands for an indefinite length, and the loop then ends at the marker
        // alone. Otherwise count is the number of items, or of pairs for a map.
        for (int32_t i = 0; count < 0 || i < count; i++) {
            if (count < 0) {
                bool end;
                // The marker must be looked for before an item is decoded, as Canon would take
                // 0xff for a simple value and fail. Nothing is consumed when the next byte is
                // something else.
                VM_TRY(Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(b, &end));
                if (end)
                    break;
            }
            if (i > 0)
                *out += ",";
            VM_TRY(Canon(b, out));
            // One round covers a key and its value, so a1f6f6 has count 1 and becomes {null:null}.
            if (map) {
                *out += ":";
                VM_TRY(Canon(b, out));
            }
        }
        *out += map ? "}" : "]";
        return nullptr;
    }
    default: {
        // ReadIfNull consumes the byte only if it is null, so otherwise ReadBoolean still sees it.
        // Whatever is neither null nor a boolean ends as the error of ReadBoolean.
        bool isNull;
        VM_TRY(Vm_CborBuffer_ReadIfNull(b, &isNull));
        if (isNull) {
            *out += "null";
            return nullptr;
        }
        bool v;
        VM_TRY(Vm_CborBuffer_ReadBoolean(b, &v));
        *out += v ? "true" : "false";
        return nullptr;
    }
    }
}

// Prints one line per mismatch and "done" at the end, so the output is exactly "done" only if the
// script got through the table without a complaint. True and False are tested before int because
// bool is a subclass of int in Python. For the kind "encode" the bytes must equal what cbor2
// writes, for "encode-indefinite" only the decoded value must agree, and for other kinds expr is
// not evaluated. The comparison with our rendering is made for every row.
const char kPythonCheck[] = R"PY(
import sys, cbor2
def canon(v):
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, int): return str(v)
    if isinstance(v, bytes): return "h'" + v.hex() + "'"
    if isinstance(v, str): return "s'" + v.encode().hex() + "'"
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(canon(k) + ':' + canon(x) for k, x in v.items()) + '}'
    raise ValueError(repr(v))
for line in open(sys.argv[1]):
    kind, expr, hexbytes, ours = line.rstrip('\n').split('\t')
    data = bytes.fromhex(hexbytes)
    if kind == 'encode':
        want = cbor2.dumps(eval(expr))
        if want != data: print('encode', expr, hexbytes, 'cbor2:', want.hex())
    elif kind == 'encode-indefinite' and canon(cbor2.loads(data)) != canon(eval(expr)):
        print('decode', expr, hexbytes, canon(cbor2.loads(data)))
    if canon(cbor2.loads(data)) != ours: print('ours', hexbytes, ours, 'cbor2:', canon(cbor2.loads(data)))
print('done')
)PY";

// One tab-separated row for the script. No column may contain a tab or a newline, since the script
// splits on them, and kind selects the comparisons made.
struct CrossCheckLine {
    std::string kind, expr, hex, ours;
};

// Runs the whole table through python3-cbor2 at once; returns its complaints.
std::string RunPython(const std::vector<CrossCheckLine>& lines) {
    char tableName[] = "/tmp/cbor-table-XXXXXX";
    char scriptName[] = "/tmp/cbor-check-XXXXXX";
    // mkstemp replaces the X characters with the name it chose, so the names must be writable
    // arrays and not pointers to literals.
    int tfd = mkstemp(tableName), sfd = mkstemp(scriptName);
    std::string table;
    for (const auto& l : lines)
        table += l.kind + "\t" + l.expr + "\t" + l.hex + "\t" + l.ours + "\n";
    EXPECT_EQ(write(tfd, table.data(), table.size()), (ssize_t)table.size());
    EXPECT_EQ(write(sfd, kPythonCheck, strlen(kPythonCheck)), (ssize_t)strlen(kPythonCheck));
    close(tfd);
    close(sfd);
    // Standard error is merged into the output, so a missing module or a Python traceback reaches
    // the caller and makes the comparison with "done" fail.
    std::string cmd = std::string("/usr/bin/python3 ") + scriptName + " " + tableName + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // If popen fails, nothing is read and the empty result fails the comparison as well.
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    // Removed only after pclose has waited for the interpreter, which opens both files by name.
    unlink(tableName);
    unlink(scriptName);
    return out;
}

// A case writes one complete item. Canon reads a single item back and the test then expects
// nothing to be left, so a write that appends two items or half of one would fail.
struct EncodeCase {
    std::string expr;  // the same value in Python
    std::function<VmError*(VmCborBuffer*)> write;
    const char* hex;   // expected bytes; null: trust the cross-check alone
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Every major type the buffer writes, at the boundaries of each length form.
std::vector<EncodeCase> EncodeCases() {
    // A head holds arguments up to 23 in its first byte and larger ones in 1, 2, 4 or 8 bytes
    // after it. The values therefore come in neighbours: 23 is 17, 24 is 1818, 255 is 18ff and 256
    // is 190100. A writer that switched form one value too early or too late would show up here.
    std::vector<EncodeCase> cases;
    auto U = [&](const char* expr, uint64_t v, const char* hex) {
        // The inner lambda copies v, because it is kept in the table and runs long after this call
        // has returned.
        cases.push_back({expr, [v](VmCborBuffer* b) { return Vm_CborBuffer_WriteUInteger(b, v); }, hex});
    };
    auto I = [&](const char* expr, int64_t v, const char* hex) {
        cases.push_back({expr, [v](VmCborBuffer* b) { return Vm_CborBuffer_WriteInteger(b, v); }, hex});
    };
    U("0", 0, "00");
    U("23", 23, "17");
    U("24", 24, "1818");
    U("255", 255, "18ff");
    U("256", 256, "190100");
    U("65535", 65535, "19ffff");
    U("65536", 65536, "1a00010000");
    U("4294967295", 4294967295u, "1affffffff");
    U("4294967296", 4294967296u, "1b0000000100000000");
    U("2**64-1", UINT64_MAX, "1bffffffffffffffff");
    // For negative numbers the limits shift by one, as -1 - n is stored: -24 keeps the argument 23
    // and fits in one byte (37), while -25 stores 24 and needs two (3818).
    I("5", 5, "05");
    I("-1", -1, "20");
    I("-24", -24, "37");
    I("-25", -25, "3818");
    I("-256", -256, "38ff");
    I("-257", -257, "390100");
    I("-65537", -65537, "3a00010000");
    I("-4294967297", -4294967297LL, "3b0000000100000000");
    I("-2**63", INT64_MIN, "3b7fffffffffffffff");
    I("2**63-1", INT64_MAX, "1b7fffffffffffffff");
    // This value does not fit in an int64_t, so WriteInteger cannot take it; the argument 2**64 -
    // 1 is given directly.
    cases.push_back({"-2**64", [](VmCborBuffer* b) {
                         return Vm_CborBuffer_WriteCborMajorTypeAndUInteger(b, VM_CBOR_MAJOR_NINT, UINT64_MAX);
                     }, "3bffffffffffffffff"});
    // Zero and the limits of the length forms up to four bytes. The expected bytes would run to 64
    // KiB, so they are left to cbor2.
    for (size_t n : {0, 1, 23, 24, 255, 256, 65535, 65536}) {
        cases.push_back({"b'\\xab' * " + std::to_string(n), [n](VmCborBuffer* b) {
                             std::string s = Repeat('\xab', n);
                             return Vm_CborBuffer_WriteBytes(b, s.data(), n);
                         }, nullptr});
        cases.push_back({"'z' * " + std::to_string(n), [n](VmCborBuffer* b) {
                             std::string s = Repeat('z', n);
                             return Vm_CborBuffer_WriteString(b, s.data(), n);
                         }, nullptr});
    }
    // The head counts UTF-8 bytes and not characters: four letters take five bytes, hence 65. The
    // literal is split because the escape \xbc would otherwise swallow the following b and e as
    // hex digits.
    cases.push_back({"'\\u00fcber'", [](VmCborBuffer* b) { return Vm_CborBuffer_WriteCString(b, "\xc3\xbc" "ber"); },
                     "65c3bc626572"});
    for (int32_t n : {0, 3, 23, 24, 256}) {
        cases.push_back({"[7] * " + std::to_string(n), [n](VmCborBuffer* b) {
                             VM_TRY(Vm_CborBuffer_WriteArrayHead(b, n));
                             for (int32_t i = 0; i < n; i++)
                                 VM_TRY(Vm_CborBuffer_WriteUInteger(b, 7));
                             // The cast gives this return the same type as those inside VM_TRY; a
                             // plain nullptr would leave the lambda with two different return
                             // types.
                             return (VmError*)nullptr;
                         }, nullptr});
    }
    // Inner arrays need no closing bytes, since a definite head ends its array by count: 82 01 82
    // 40 60 is the last of the four outer items.
    cases.push_back({"[False, True, None, [1, [b'', '']]]", [](VmCborBuffer* b) {
                         VM_TRY(Vm_CborBuffer_WriteArrayHead(b, 4));
                         VM_TRY(Vm_CborBuffer_WriteBoolean(b, false));
                         VM_TRY(Vm_CborBuffer_WriteBoolean(b, true));
                         VM_TRY(Vm_CborBuffer_WriteNull(b));
                         VM_TRY(Vm_CborBuffer_WriteArrayHead(b, 2));
                         VM_TRY(Vm_CborBuffer_WriteInteger(b, 1));
                         VM_TRY(Vm_CborBuffer_WriteArrayHead(b, 2));
                         VM_TRY(Vm_CborBuffer_WriteBytes(b, "", 0));
                         VM_TRY(Vm_CborBuffer_WriteString(b, "", 0));
                         return (VmError*)nullptr;
                     }, "84f4f5f682018240 60"});
    return cases;
}

// Blanks are taken out because Hex() writes none.
std::string Squeeze(const char* hex) {
    std::string s;
    for (const char* p = hex; *p; p++)
        if (*p != ' ')
            s += *p;
    return s;
}

TEST(CborBuffer, EncodingsMatchAnIndependentCodecAndDecodeBack) {
    std::vector<CrossCheckLine> lines;
    for (const auto& c : EncodeCases()) {
        Buffer b;
        ASSERT_EQ(c.write(&b), nullptr) << c.expr;
        // Taken before Canon runs, which moves ReadIndex and so would leave nothing for Hex() to
        // show.
        std::string hex = b.Hex();
        if (c.hex) {
            EXPECT_EQ(hex, Squeeze(c.hex)) << c.expr;
        }
        std::string ours;
        VmErrorPtr e(Canon(&b, &ours));
        EXPECT_EQ(e, nullptr) << c.expr;
        // Equal indexes show that the item covers the written bytes exactly, with no stray byte
        // behind it.
        EXPECT_EQ(b.ReadIndex, b.WriteIndex) << c.expr;
        lines.push_back({"encode", c.expr, hex, ours});
    }
    // The indefinite array: cbor2 never writes one, but must read ours.
    Buffer b;
    ASSERT_EQ(Vm_CborBuffer_WriteArrayHead(&b, -1), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteInteger(&b, -2), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteCString(&b, "x"), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteIndefiniteLengthEndMarker(&b), nullptr);
    EXPECT_EQ(b.Hex(), "9f216178ff");
    std::string ours;
    ASSERT_EQ(Canon(&b, &ours), nullptr);
    // The separate kind is needed because cbor2.dumps writes this list with a definite head, as
    // 82216178, so only the decoded values can be compared.
    lines.push_back({"encode-indefinite", "[-2, 'x']", "9f216178ff", ours});
    EXPECT_EQ(RunPython(lines), "done\n");
}

// Writers put an item straight into storage that has room and grow it
// otherwise: whichever way, and wherever the storage ends, the bytes are the
// same and the storage grows only when the item does not fit.
TEST(CborBuffer, ItemsAreWrittenAlikeWhereverTheStorageEnds) {
    auto cases = EncodeCases();
    // A lone end marker or an open array is no complete item and could not be decoded by Canon, so
    // these are added here, where bytes alone are compared. The hex column is not read in this
    // test.
    cases.push_back({"break", [](VmCborBuffer* b) { return Vm_CborBuffer_WriteIndefiniteLengthEndMarker(b); }, "ff"});
    cases.push_back({"indefinite", [](VmCborBuffer* b) { return Vm_CborBuffer_WriteArrayHead(b, -1); }, "9f"});
    cases.push_back({"false", [](VmCborBuffer* b) { return Vm_CborBuffer_WriteBoolean(b, false); }, "f4"});
    cases.push_back({"raw", [](VmCborBuffer* b) { return Vm_CborBuffer_WriteCborMajorTypeAndMinorType(b, 7, 22); },
                     "f6"});
    const std::string filler(4096, '\x11');
    for (const auto& c : cases) {
        // An empty buffer supplies the reference bytes for the positions below.
        Buffer fresh;
        ASSERT_EQ(c.write(&fresh), nullptr) << c.expr;
        const std::string item = fresh.Hex();
        const size_t length = item.size() / 2;
        // Leaves 10 down to 0 free bytes in the first 4096. The longest head takes 9 bytes, so it
        // is placed once with a byte to spare, once fitting exactly and then with less and less
        // room.
        for (size_t at = 4096 - 10; at <= 4096; at++) {
            Buffer b;
            ASSERT_EQ(Vm_CborBuffer_Write(&b, filler.data(), at), nullptr);
            ASSERT_EQ(c.write(&b), nullptr) << c.expr << " at " << at;
            ASSERT_EQ(b.WriteIndex, at + length) << c.expr << " at " << at;
            EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(b.Bytes) + at, length), item) << c.expr << " at " << at;
            // The bytes in front must survive when the storage is reallocated.
            EXPECT_EQ(std::string(b.Bytes, at), filler.substr(0, at)) << c.expr << " at " << at;
            // The used size rounded up to a multiple of 4096. A 9-byte item at 4087 ends at 4096
            // and keeps the storage at 4096, while at 4088 it ends at 4097 and needs 8192.
            EXPECT_EQ(sdslen(b.Bytes), (at + length + 4095) / 4096 * 4096) << c.expr << " at " << at;
        }
    }
}

// Items that only arrive from outside: non-shortest heads, maps, indefinite maps.
TEST(CborBuffer, DecodingMatchesAnIndependentCodec) {
    // A map in this list must not repeat a key: Canon prints the pairs as they come, whereas a
    // Python dict keeps only the last value, and the two texts would differ.
    const char* inputs[] = {
        "1805",                    // 5 in a needlessly long head
        "190005", "1a00000005", "1b0000000000000005",
        "3b7fffffffffffffff",      // most negative int64
        "3bffffffffffffffff",      // below int64: read as a head
        "a0", "a201026161f6", "bf0102ff", "bf61618203f4ff",
        "9f9fffff", "9f80a0ff", "8301820203820405",
        "5800", "7818" "616161616161616161616161616161616161616161616161",
    };
    std::vector<CrossCheckLine> lines;
    for (const char* hex : inputs) {
        Buffer b(FromHex(hex));
        std::string ours;
        VmErrorPtr e(Canon(&b, &ours));
        EXPECT_EQ(e, nullptr) << hex;
        EXPECT_EQ(b.ReadIndex, b.WriteIndex) << hex;
        // The expression is a filler; the script does not evaluate it for this kind.
        lines.push_back({"decode", "None", hex, ours});
    }
    EXPECT_EQ(RunPython(lines), "done\n");
}

TEST(CborBuffer, ReadIntegersAcrossMajorTypes) {
    // ReadInteger takes both integer major types: 17 and 37 carry the same argument 23 and give 23
    // and -24.
    struct Case { const char* hex; int64_t value; } cases[] = {
        {"3818", -25}, {"20", -1}, {"37", -24}, {"17", 23}, {"1b7fffffffffffffff", INT64_MAX},
        {"3b7fffffffffffffff", INT64_MIN},
    };
    for (const auto& c : cases) {
        Buffer b(FromHex(c.hex));
        int64_t v = 0;
        EXPECT_EQ(Vm_CborBuffer_ReadInteger(&b, &v), nullptr) << c.hex;
        EXPECT_EQ(v, c.value) << c.hex;
    }
    // A type error leaves the head consumed; unsigned reads report 0.
    Buffer b(FromHex("3818" "6161" "f5"));
    // Starts at a value other than 0, so the check below proves that the failed read wrote it.
    uint64_t u = 9;
    ExpectError(Vm_CborBuffer_ReadUInteger(&b, &u), App(), "Unexpected major type '1'");
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(b.Hex(), "6161f5");
    int64_t i;
    ExpectError(Vm_CborBuffer_ReadInteger(&b, &i), App(), "Unexpected major type '3'");
    // The head 61 is gone but its one payload byte 61 remains, so after a type error the caller
    // has to skip the payload itself.
    EXPECT_EQ(b.Hex(), "61f5");
    // Minors 28 to 31 are no head.
    for (const char* hex : {"1c", "1f", "3d"}) {
        Buffer m(FromHex(hex));
        ExpectError(Vm_CborBuffer_ReadUInteger(&m, &u), App(), "Unexpected minor value");
        // Unlike a type error, a head that cannot be read is not consumed.
        EXPECT_EQ(m.ReadIndex, 0u);
    }
}

TEST(CborBuffer, RawUIntegerWidths) {
    Buffer b;
    // A width of 3 keeps the low three bytes, most significant first, and drops the upper ones
    // without an error. Width 0 further down writes nothing.
    ASSERT_EQ(Vm_CborBuffer_WriteCborUInteger(&b, 0x1122334455667788ull, 3), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteCborUInteger(&b, 0x1122334455667788ull, 8), nullptr);
    ASSERT_EQ(Vm_CborBuffer_WriteCborUInteger(&b, 5, 0), nullptr);
    EXPECT_EQ(b.Hex(), "667788" "1122334455667788");
    // Widths run from 0 to 8. These refusals change neither index, as the reads below still find
    // the bytes written above.
    ExpectError(Vm_CborBuffer_WriteCborUInteger(&b, 0, -1), App(), "Invalid length");
    ExpectError(Vm_CborBuffer_WriteCborUInteger(&b, 0, 9), App(), "Unable to write CBOR uints larger than 64 bits");
    ExpectError(Vm_CborBuffer_ReadCborUInteger(&b, -1, nullptr), App(), "Invalid length");
    ExpectError(Vm_CborBuffer_ReadCborUInteger(&b, 9, nullptr), App(), "Unable to read CBOR uints larger than 64 bits");
    uint64_t v;
    // Peeking does not advance, so the read of three bytes that follows starts at 66 again.
    ASSERT_EQ(Vm_CborBuffer_PeekCborUInteger(&b, 2, &v), nullptr);
    EXPECT_EQ(v, 0x6677u);
    ASSERT_EQ(Vm_CborBuffer_ReadCborUInteger(&b, 3, &v), nullptr);
    EXPECT_EQ(v, 0x667788u);
    ASSERT_EQ(Vm_CborBuffer_ReadCborUInteger(&b, 8, &v), nullptr);
    EXPECT_EQ(v, 0x1122334455667788ull);
    ExpectPartial(Vm_CborBuffer_ReadCborUInteger(&b, 1, &v));

    uint8_t major = 0;
    uint64_t value = 0;
    uint32_t len = 0;
    Buffer h(FromHex("5a00010000"));
    ASSERT_EQ(Vm_CborBuffer_PeekCborMajorTypeAndUInteger(&h, &major, &value, &len), nullptr);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(value, 65536u);
    // The length returned is that of the head, one byte plus a four-byte argument. The 65536
    // payload bytes are absent, and peeking at the head does not ask for them.
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(h.ReadIndex, 0u);
}

TEST(CborBuffer, StringsIntoCallerBuffers) {
    // Items come in pairs so that a read can fail on the first and succeed on the second. After a
    // failure the test consumes the payload by hand to reach the next head.
    Buffer b(FromHex("43010203" "43010203" "6568656c6c6f" "6568656c6c6f" "4100"));
    uint8_t dst[4] = {};
    size_t len = 0;
    ExpectError(Vm_CborBuffer_ReadBytes(&b, dst, 2, &len), App(), "Provided buffer is too small for 3 bytes");
    // The needed size is reported on failure too, so a caller can provide a larger buffer.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(b.Hex().substr(0, 6), "010203");  // only the head was consumed
    ASSERT_EQ(Vm_CborBuffer_Consume(&b, 3), nullptr);
    ASSERT_EQ(Vm_CborBuffer_ReadBytes(&b, dst, sizeof dst, &len), nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(ToHex(dst, 3), "010203");
    // Five letters and the NUL. With a size of 5 the text alone would fit, but the read is refused
    // because the terminator would not.
    char text[6];
    ExpectError(Vm_CborBuffer_ReadCString(&b, text, 5), App(), "Provided buffer is too small for 5 bytes");
    ASSERT_EQ(Vm_CborBuffer_Consume(&b, 5), nullptr);
    ASSERT_EQ(Vm_CborBuffer_ReadCString(&b, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "hello");
    ExpectError(Vm_CborBuffer_ReadBytesExact(&b, dst, 2), App(), "Unable to read exactly 2 bytes (got 1)");
    ExpectError(Vm_CborBuffer_ReadBytesExact(nullptr, dst, 2), Vm_Error_GetAssertErrorCategory(),
                "Assertion failed: Buffer != NULL");
    ExpectError(Vm_CborBuffer_ReadBytesExact(&b, nullptr, 2), Vm_Error_GetAssertErrorCategory(),
                "Assertion failed: Bytes != NULL");

    Buffer x(FromHex("4100" "4100" "6161"));
    ExpectError(Vm_CborBuffer_ReadString(&x, text, sizeof text, &len), App(), "Unexpected major type '2'");
    // The type error consumed the head 41, so one payload byte is left to step over.
    ASSERT_EQ(Vm_CborBuffer_Consume(&x, 1), nullptr);
    ASSERT_EQ(Vm_CborBuffer_ReadBytesExact(&x, dst, 1), nullptr);
    ExpectError(Vm_CborBuffer_ReadBytesExact(&x, dst, 1), App(), "Unexpected major type '3'");
}

TEST(CborBuffer, SdsReadsReuseTheSlotAndCutToTheItem) {
    Buffer b(FromHex("43010203" "6161" "4100"));
    sds s = sdsnew("a much longer previous text");
    // The reader may replace the string, hence &s below; the old address shows whether it did.
    char* before = s;
    ASSERT_EQ(Vm_CborBuffer_ReadSdsBytes(&b, &s), nullptr);
    EXPECT_EQ(s, before);  // no new storage
    EXPECT_EQ(sdslen(s), 3u);
    EXPECT_EQ(ToHex((uint8_t*)s, 3), "010203");
    ASSERT_EQ(Vm_CborBuffer_ReadSdsString(&b, &s), nullptr);
    EXPECT_STREQ(s, "a");
    sdsfree(s);
    sds t = nullptr;
    ExpectError(Vm_CborBuffer_ReadSdsString(&b, &t), App(), "Unexpected major type '2'");
    // The type is checked before anything is allocated, so a null slot stays null.
    EXPECT_EQ(t, nullptr);
}

TEST(CborBuffer, ContainerHeadsAndMarkers) {
    // The items follow their heads because a count larger than the number of bytes left is
    // reported as partial. 9818 claims 24 items and therefore gets 48 zero digits, which are 24
    // one-byte integers.
    struct Case { std::string hex; bool map; int32_t count; } ok[] = {
        {"9f", false, -1}, {"83010203", false, 3}, {"80", false, 0}, {"bf", true, -1}, {"a1f6f6", true, 1},
        {"9818" + std::string(48, '0'), false, 24},
    };
    for (const auto& c : ok) {
        Buffer b(FromHex(c.hex));
        int32_t n = 99;
        ASSERT_EQ(c.map ? Vm_CborBuffer_ReadMapHead(&b, &n) : Vm_CborBuffer_ReadArrayHead(&b, &n), nullptr) << c.hex;
        EXPECT_EQ(n, c.count) << c.hex;
    }
    Buffer m(FromHex("a1f6f6"));
    int32_t n;
    ExpectError(Vm_CborBuffer_ReadArrayHead(&m, &n), App(), "Unexpected major type '5'");
    // In contrast to the integer readers, a container reader leaves a head of the wrong type in
    // place.
    EXPECT_EQ(m.ReadIndex, 0u);
    Buffer a(FromHex("80"));
    ExpectError(Vm_CborBuffer_ReadMapHead(&a, &n), App(), "Unexpected major type '4'");
    EXPECT_EQ(a.ReadIndex, 0u);
    // -1 asks for an indefinite array; a count below that has no meaning and is refused.
    ExpectError(Vm_CborBuffer_WriteArrayHead(&a, -2), App(), "Invalid array count -2");

    // The bytes are used up from left to right, and the order of the calls below follows them. The
    // ReadIf functions consume nothing on a false answer, so 01 is tested twice and then removed
    // by Consume.
    Buffer f(FromHex("01ffff f4f5f6 f7 01"));
    bool flag = true;
    ASSERT_EQ(Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(&f, &flag), nullptr);
    EXPECT_FALSE(flag);
    ASSERT_EQ(Vm_CborBuffer_ReadIfNull(&f, &flag), nullptr);
    EXPECT_FALSE(flag);
    ASSERT_EQ(Vm_CborBuffer_Consume(&f, 1), nullptr);
    ASSERT_EQ(Vm_CborBuffer_ReadIfIndefiniteLengthEndMarker(&f, &flag), nullptr);
    EXPECT_TRUE(flag);
    bool v;
    ExpectError(Vm_CborBuffer_ReadBoolean(&f, &v), App(), "Unexpected minor type");  // 0xFF, consumed
    ASSERT_EQ(Vm_CborBuffer_ReadBoolean(&f, &v), nullptr);
    EXPECT_FALSE(v);
    ASSERT_EQ(Vm_CborBuffer_ReadBoolean(&f, &v), nullptr);
    EXPECT_TRUE(v);
    ASSERT_EQ(Vm_CborBuffer_ReadIfNull(&f, &flag), nullptr);
    EXPECT_TRUE(flag);
    ExpectError(Vm_CborBuffer_ReadBoolean(&f, &v), App(), "Unexpected minor type");  // undefined
    ExpectError(Vm_CborBuffer_ReadBoolean(&f, &v), App(), "Unexpected major type");
    EXPECT_EQ(f.ReadIndex, f.WriteIndex);
    // Set to true again to show that the flag is cleared even when the call fails for lack of
    // bytes.
    flag = true;
    ExpectPartial(Vm_CborBuffer_ReadIfNull(&f, &flag));
    EXPECT_FALSE(flag);
}

TEST(CborBuffer, SkipWholeItems) {
    struct Case { const char* hex; const char* error; } cases[] = {
        {"9f01a10203ff", nullptr},
        {"8301820203bf0102ff", nullptr},
        {"a2616101614282f4f5", nullptr},
        {"f93c00", nullptr}, {"fa3f800000", nullptr}, {"fb3ff0000000000000", nullptr},  // floats
        {"5803616263", nullptr},
        {"c100", "Unsupported major type"},
        {"5f4100ff", "Unsupported major type"},   // indefinite byte string
        {"8201c100", "Unsupported major type"},   // nested, consumes nothing
        {"1c", "Unexpected minor value"},
    };
    for (const auto& c : cases) {
        Buffer b(FromHex(c.hex));
        // Skipping too little or too much would change what is left after the call.
        b.Put({0x00});  // a following item stays unread
        if (c.error) {
            ExpectError(Vm_CborBuffer_Skip(&b), App(), c.error);
            // In 8201c100 the head and the first item are passed before the tag is met, so
            // ReadIndex has to return to the start and not merely stay there.
            EXPECT_EQ(b.ReadIndex, 0u) << c.hex;
        } else {
            EXPECT_EQ(Vm_CborBuffer_Skip(&b), nullptr) << c.hex;
            EXPECT_EQ(b.Hex(), "00") << c.hex;
        }
    }
}

TEST(CborBuffer, StorageGrowsInStepsAndCompacts) {
    Buffer b;
    // The sds length of Bytes is the size of the storage; the end of the content is WriteIndex.
    EXPECT_EQ(sdslen(b.Bytes), 0u);
    std::string data(5000, 'x');
    ASSERT_EQ(Vm_CborBuffer_Write(&b, data.data(), data.size()), nullptr);
    EXPECT_EQ(sdslen(b.Bytes), 8192u);
    // The storage beyond the 5000 bytes written is zeroed, up to its last byte.
    EXPECT_EQ(b.Bytes[5000], 0);
    EXPECT_EQ(b.Bytes[8191], 0);
    // Reset empties the buffer but keeps its storage, so the next message needs no allocation.
    ASSERT_EQ(Vm_CborBuffer_Reset(&b), nullptr);
    EXPECT_EQ(b.WriteIndex, 0u);
    EXPECT_EQ(sdslen(b.Bytes), 8192u);

    ByteVec thirty;
    for (int i = 0; i < 30; i++)
        thirty.push_back((uint8_t)i);
    b.Put(thirty);
    uint8_t ten[10];
    ASSERT_EQ(Vm_CborBuffer_Read(&b, ten, 10), nullptr);
    EXPECT_EQ(ten[9], 9);
    uint32_t dropped = 0;
    // The 20 unread bytes move to the front and both indexes drop by 10, so the former byte 10 is
    // now first. An index saved before this call no longer fits.
    ASSERT_EQ(Vm_CborBuffer_Compact(&b, &dropped), nullptr);
    EXPECT_EQ(dropped, 10u);
    EXPECT_EQ(b.WriteIndex, 20u);
    EXPECT_EQ(b.ReadIndex, 0u);
    const uint8_t* p;
    uint32_t n;
    ASSERT_EQ(Vm_CborBuffer_GetBytes(&b, &p, &n), nullptr);
    ASSERT_EQ(n, 20u);
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[19], 29);
    ASSERT_EQ(Vm_CborBuffer_Compact(&b, &dropped), nullptr);
    EXPECT_EQ(dropped, 0u);

    // With a null destination Peek only tests whether enough bytes are there: 21 is one too many,
    // and 20 succeeds at the end of this test.
    ExpectError(Vm_CborBuffer_Peek(&b, nullptr, 21), Vm_CborBuffer_GetPartialErrorCategory(),
                "Reading out of bounds of CBOR buffer");
    ExpectError(Vm_CborBuffer_Consume(&b, 21), Vm_CborBuffer_GetPartialErrorCategory(),
                "Consuming out of bounds of CBOR buffer");
    ExpectPartial(Vm_CborBuffer_Read(&b, nullptr, 21));
    EXPECT_EQ(b.ReadIndex, 0u);
    EXPECT_EQ(Vm_CborBuffer_Peek(&b, nullptr, 20), nullptr);
}

// A length beyond what the buffer can ever hold is refused, also where it
// would wrap around when added to what the buffer already holds, and the
// bytes already there stay.
TEST(CborBuffer, WritesBeyondTheBuffersReachAreRefused) {
    // Only this one byte exists behind the pointer, so the refusal has to come before any copying.
    const char byte = 0;
    // The indexes are 32 bits wide, so UINT32_MAX plus the byte already stored is out of reach.
    // SIZE_MAX + 1 wraps to 0 and would look like a tiny write if the sum were compared unchecked.
    for (size_t n : {(size_t)UINT32_MAX, SIZE_MAX - 8, SIZE_MAX - 1, SIZE_MAX}) {
        SCOPED_TRACE(n);
        Buffer b;
        b.Put({0x01});
        ExpectError(Vm_CborBuffer_Write(&b, &byte, n), App(), "Unable to reallocate CBOR buffer");
        ExpectError(Vm_CborBuffer_WriteBytes(&b, &byte, n), App(), "Unable to reallocate CBOR buffer");
        ExpectError(Vm_CborBuffer_WriteString(&b, &byte, n), App(), "Unable to reallocate CBOR buffer");
        // Only the first byte is compared; whatever else the refused calls leave behind it is not
        // pinned down here.
        EXPECT_EQ(b.Hex().substr(0, 2), "01");
    }
}

// A message with every kind of item, as a stream reader receives it.
ByteVec Message() {
    Buffer b;
    // The eight items include the indefinite array as one; its own element and end marker are not
    // counted.
    EXPECT_EQ(Vm_CborBuffer_WriteArrayHead(&b, 8), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteUInteger(&b, 4294967296u), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteInteger(&b, -300), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteBytes(&b, "\x01\x02\x03", 3), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteCString(&b, std::string(30, 't').c_str()), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteArrayHead(&b, -1), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteBoolean(&b, true), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteIndefiniteLengthEndMarker(&b), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteNull(&b), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteBoolean(&b, false), nullptr);
    EXPECT_EQ(Vm_CborBuffer_WriteUInteger(&b, 7), nullptr);
    const uint8_t* p;
    uint32_t n;
    EXPECT_EQ(Vm_CborBuffer_GetBytes(&b, &p, &n), nullptr);
    // Copied into the vector before b is destroyed, as p points to bytes the buffer owns.
    return ByteVec(p, p + n);
}

// After each byte the whole message is decoded again from its start, so a message must succeed
// exactly when its last byte arrives and be reported as partial before that.
TEST(CborBuffer, StreamFedOneByteAtATime) {
    ByteVec msg = Message();
    ByteVec twice = msg;
    twice.insert(twice.end(), msg.begin(), msg.end());
    Buffer b;
    std::vector<std::string> decoded;
    for (size_t i = 0; i < twice.size(); i++) {
        b.Put({twice[i]});
        // A single reader restores its position when bytes run out, but Canon has by then passed
        // earlier items. The start is therefore kept here and put back.
        uint32_t start = b.ReadIndex;
        std::string text;
        VmErrorPtr e(Canon(&b, &text));
        if (e) {
            // Another category would mean that a truncated message was mistaken for a malformed
            // one.
            ASSERT_EQ(e->Category, Vm_CborBuffer_GetPartialErrorCategory()) << i << ": " << e->Message;
            b.ReadIndex = start;
            continue;
        }
        decoded.push_back(text);
        uint32_t dropped;
        ASSERT_EQ(Vm_CborBuffer_Compact(&b, &dropped), nullptr);
        // Dropping exactly one message shows that decoding stopped at its end. It also keeps the
        // second message starting at index 0.
        EXPECT_EQ(dropped, msg.size());
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], "[4294967296,-300,h'010203',s'" + ToHex((const uint8_t*)std::string(30, 't').data(), 30) +
                              "',[true],null,false,7]");
    EXPECT_EQ(decoded[1], decoded[0]);
}

// Every reader, on every strict prefix of its item: the partial error and
// nothing consumed, without the caller resetting anything.
TEST(CborBuffer, EveryReaderConsumesNothingWhenBytesRunOut) {
    uint8_t dst[64];
    char text[64];
    size_t len;
    // A reader given a null destination checks and consumes its item and drops the value. Lambdas
    // with [&] share the variables above, which outlive the table.
    struct Reader { const char* name; const char* hex; std::function<VmError*(VmCborBuffer*)> read; } readers[] = {
        {"uint", "1b0000000100000000", [](VmCborBuffer* b) { return Vm_CborBuffer_ReadUInteger(b, nullptr); }},
        {"int", "3a00010000", [](VmCborBuffer* b) { return Vm_CborBuffer_ReadInteger(b, nullptr); }},
        {"bytes", "4401020304", [&](VmCborBuffer* b) { return Vm_CborBuffer_ReadBytes(b, dst, sizeof dst, &len); }},
        {"exact", "4401020304", [&](VmCborBuffer* b) { return Vm_CborBuffer_ReadBytesExact(b, dst, 4); }},
        {"string", "6461626364", [&](VmCborBuffer* b) { return Vm_CborBuffer_ReadString(b, text, sizeof text, &len); }},
        {"cstring", "6461626364", [&](VmCborBuffer* b) { return Vm_CborBuffer_ReadCString(b, text, sizeof text); }},
        {"sds", "5801ff", [](VmCborBuffer* b) {
             sds s = nullptr;
             VmError* e = Vm_CborBuffer_ReadSdsBytes(b, &s);
             if (e) {
                 EXPECT_EQ(s, nullptr);  // nothing allocated before the bytes are there
             }
             sdsfree(s);
             return e;
         }},
        {"array", "83010203", [](VmCborBuffer* b) { return Vm_CborBuffer_ReadArrayHead(b, nullptr); }},
        {"map", "a201020304", [](VmCborBuffer* b) { return Vm_CborBuffer_ReadMapHead(b, nullptr); }},
        {"bool", "f5", [](VmCborBuffer* b) { return Vm_CborBuffer_ReadBoolean(b, nullptr); }},
        {"head", "1a00010000", [](VmCborBuffer* b) { return Vm_CborBuffer_ReadCborMajorTypeAndUInteger(b, nullptr, nullptr); }},
        {"skip", "9f01a10203ff", [](VmCborBuffer* b) { return Vm_CborBuffer_Skip(b); }},
    };
    for (auto& r : readers) {
        ByteVec full = FromHex(r.hex);
        // Starts with an empty buffer and stops one byte short of the whole item. For 83010203
        // even the cut after the complete head must be partial, since three items need at least
        // three bytes.
        for (size_t cut = 0; cut < full.size(); cut++) {
            Buffer b(ByteVec(full.begin(), full.begin() + (long)cut));
            ExpectPartial(r.read(&b));
            EXPECT_EQ(b.ReadIndex, 0u) << r.name << " cut " << cut;
        }
        // The uncut item must succeed, or the partial errors above would prove little.
        Buffer b(full);
        EXPECT_EQ(r.read(&b), nullptr) << r.name;
    }
}

// Outside input must not turn a count into "indefinite", allocate what it
// claims, or recurse without end.
TEST(CborBuffer, HostileInputsAreRejectedCheaply) {
    enum Outcome { Ok, Partial, Error };
    // Counts above INT32_MAX are refused because they would turn negative in an int32_t:
    // 4294967295 would become -1, which means indefinite. A count that fits is then held against
    // the bytes left, at least one per array item and two per map pair.
    struct Case { const char* hex; bool map; Outcome outcome; const char* error; } heads[] = {
        {"9b ffffffffffffffff", false, Error, "Array count 18446744073709551615 out of range"},
        {"9a 80000000", false, Error, "Array count 2147483648 out of range"},
        {"9b 00000000ffffffff", false, Error, "Array count 4294967295 out of range"},
        {"bb 0000000100000000", true, Error, "Map count 4294967296 out of range"},
        {"9a 7fffffff 01020304", false, Partial},  // claims more items than there are bytes
        {"84 010203", false, Partial},
        {"ba 00000004 010203040506", true, Partial},  // 4 pairs need at least 8 bytes
        {"ba 00000003 010203040506", true, Ok},
    };
    for (const auto& c : heads) {
        Buffer b(FromHex(c.hex));
        int32_t n = 123;
        VmError* e = c.map ? Vm_CborBuffer_ReadMapHead(&b, &n) : Vm_CborBuffer_ReadArrayHead(&b, &n);
        if (c.outcome == Ok) {
            EXPECT_EQ(e, nullptr) << c.hex;
            EXPECT_EQ(n, 3);
            continue;
        }
        if (c.outcome == Error)
            ExpectError(e, App(), c.error);
        else
            ExpectPartial(e);
        EXPECT_EQ(b.ReadIndex, 0u) << c.hex;
        // A failed head read leaves the output as it was, unlike ReadUInteger, which sets it to 0.
        EXPECT_EQ(n, 123) << c.hex;
    }

    // Strings claiming gigabytes: no storage grows, nothing is consumed.
    sds slot = sdsnew("keep");
    // The capacity is compared instead of the address, as it would show growth even if the block
    // were extended in place.
    size_t alloc = sdsalloc(slot);
    for (const char* hex : {"5a7fffffff00", "7a7fffffff61", "5b0000000100000000"}) {
        Buffer b(FromHex(hex));
        // The category is not checked because one of the inputs is a text string, for which this
        // reader may report the type instead.
        VmErrorPtr e(Vm_CborBuffer_ReadSdsBytes(&b, &slot));
        ASSERT_NE(e, nullptr);
        EXPECT_NE(slot, nullptr);
        // Repeats the check above as a guard, since EXPECT does not stop the test and sdsalloc
        // would read through a null pointer.
        if (slot) {
            EXPECT_EQ(sdsalloc(slot), alloc) << hex;
        }
        Buffer s(FromHex(hex));
        ExpectPartial(Vm_CborBuffer_Skip(&s));
    }
    sdsfree(slot);
    // A 64-bit length whose sum with the head wraps must not pass for a short string.
    for (const char* hex : {"5bffffffffffffffff", "7bfffffffffffffff9000000000000000000"}) {
        Buffer s(FromHex(hex));
        ExpectPartial(Vm_CborBuffer_Skip(&s));
        EXPECT_EQ(s.ReadIndex, 0u) << hex;
    }

    // Deep nesting: 32 levels are skipped, deeper ones fail without recursing further.
    for (size_t depth : {32, 33, 100000}) {
        // 0x81 is an array of one item, so depth of them nest that deep around the final 0. At
        // 100000 levels, recursion without a limit could exhaust the stack.
        ByteVec nested(depth, 0x81);
        nested.push_back(0x00);
        Buffer b(nested);
        VmErrorPtr e(Vm_CborBuffer_Skip(&b));
        if (depth <= VM_CBOR_MAX_SKIP_DEPTH) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(FirstLine(e.get()), "Items nested too deeply");
            EXPECT_EQ(b.ReadIndex, 0u);
        }
    }
    ByteVec indefinite(100000, 0x9f);
    Buffer deep(indefinite);
    // These arrays are never closed, so the bytes would run out in the end. The depth error
    // instead of a partial one shows that the limit strikes first; a stream reader would otherwise
    // wait for more.
    ExpectError(Vm_CborBuffer_Skip(&deep), App(), "Items nested too deeply");
    // A huge count with little behind it ends at once.
    Buffer wide(FromHex("9b7fffffffffffffff0000"));
    ExpectPartial(Vm_CborBuffer_Skip(&wide));
}

}  // namespace
