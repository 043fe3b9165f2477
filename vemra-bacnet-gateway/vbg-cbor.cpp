/*
 * Decodes a small subset of CBOR and uses it to unpack the gateway's configuration container. A
 * reader walks a memory buffer one item at a time, and the container parser expects a fixed
 * sequence of items, the main one being a JSON text. The file function loads the whole file and
 * passes it on. Decoded strings point into that buffer, so whatever must outlive it is parsed or
 * copied first. On success the caller owns the JSON object and any custom spec.
 */
#include "vbg-cbor.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vbg-common.h"

// Moves Pos only on success, and returns false alike for end of data, a truncated item and an
// unsupported one. An array yields just its element count; the elements follow as separate items.
bool vbg_cbor_next(VbgCborReader* r, VbgCborItem* item)
{
    if (r->Pos >= r->Size) {
        return false;
    }
    uint8_t head = r->Data[r->Pos];
    // The top three bits give the type and the low five the size or value: 0x82 is type 4 with 2,
    // an array of two items.
    uint8_t major = head >> 5, info = head & 0x1F;
    size_t pos = r->Pos + 1;
    uint64_t arg = 0;
    // These belong to type 7, which the check below refuses, so they are handled first. Bytes and
    // Length stay untouched here and are valid only for strings.
    if (head == 0xF4 || head == 0xF5 || head == 0xF6) {
        item->Kind = head == 0xF4 ? VBG_CBOR_FALSE : head == 0xF5 ? VBG_CBOR_TRUE : VBG_CBOR_NULL;
        item->Value = 0;
        r->Pos = pos;
        return true;
    }
    // 0x5B, 0x7B and 0x9B are taken like the 4-byte forms.
    bool string_or_array = major == 2 || major == 3 || major == 4;
    if (major > 4 || (info > 0x1A && !(info == 0x1B && string_or_array))) {
        vbs_logf(VBS_WARNING, "unhandled cbor number decoding for 0x%02x", head);
        return false;
    }
    size_t extra = info < 0x18 ? 0 : info == 0x18 ? 1 : info == 0x19 ? 2 : 4;
    // Written as a subtraction because pos cannot exceed Size here, whereas adding to pos could
    // overflow.
    if (extra > r->Size - pos) {
        return false;
    }
    if (info < 0x18) {
        arg = info;
    }
    // The argument is big-endian: 0x19 0x01 0x00 gives 256.
    for (size_t i = 0; i < extra; i++) {
        arg = arg << 8 | r->Data[pos + i];
    }
    pos += extra;
    item->Bytes = nullptr;
    item->Length = 0;
    item->Value = 0;
    switch (major) {
    case 0: item->Kind = VBG_CBOR_UNSIGNED; item->Value = (int64_t)arg; break;
    // CBOR stores a negative n as -1 - n, so 0x20 is -1 and 0x29 is -10.
    case 1: item->Kind = VBG_CBOR_NEGATIVE; item->Value = -1 - (int64_t)arg; break;
    case 2:
    case 3:
        if (arg > r->Size - pos) {
            return false;
        }
        item->Kind = major == 2 ? VBG_CBOR_BYTES : VBG_CBOR_TEXT;
        item->Length = arg;
        // Points into the input without a terminating zero, so users must pass the length along.
        item->Bytes = r->Data + pos;
        pos += (size_t)arg;
        break;
    default: item->Kind = VBG_CBOR_ARRAY; item->Value = (int64_t)arg; break;
    }
    r->Pos = pos;
    return true;
}

bool vbg_cbor_read_container(const uint8_t* data, size_t size, const char* save_json_path, VbgContainer* out)
{
    VbgCborReader r = {data, size, 0};
    VbgCborItem it;
    json_object* config = nullptr;
    bool ok = false;
    auto text = [&](VbgCborItem& i) { return vbg_cbor_next(&r, &i) && i.Kind == VBG_CBOR_TEXT; };
    auto number = [&](VbgCborItem& i) { return vbg_cbor_next(&r, &i) && i.Kind == VBG_CBOR_UNSIGNED; };
    do {
        // The one-byte array head only: the container always has few items.
        if (size == 0 || data[0] < 0x80 || data[0] > 0x97 || !vbg_cbor_next(&r, &it)) {
            break;
        }
        if (!text(it)) {
            break;
        }
        vbs_logf(VBS_DEBUG, "[CBOR] device %.*s", (int)it.Length, (const char*)it.Bytes);
        if (!text(it)) {
            break;
        }
        vbs_logf(VBS_DEBUG, "[CBOR] oem %.*s", (int)it.Length, (const char*)it.Bytes);
        if (!number(it)) {
            break;
        }
        vbs_logf(VBS_DEBUG, "[CBOR] Kelo 0x%04X", (unsigned)it.Value);
        // Skips four items by reading over them; only the last, the JSON text, remains in it.
        if (!text(it) || !number(it) || !number(it) || !text(it)) {
            break;
        }
        vbs_logf(VBS_DEBUG, "[CBOR] parsing bacnet json (%u bytes)", (unsigned)it.Length);
        json_tokener* tok = json_tokener_new();
        if (!tok) {
            break;
        }
        config = json_tokener_parse_ex(tok, (const char*)it.Bytes, (int)it.Length);
        // Both tests are needed: the first refuses incomplete JSON, the second a text with
        // something left after the JSON value.
        bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                        json_tokener_get_parse_end(tok) == it.Length;
        json_tokener_free(tok);
        if (!config || !complete) {
            break;
        }
        // Must happen before the next item overwrites it. A failed save is only logged, since the
        // configuration is already in memory.
        if (save_json_path) {
            vbs_logf(VBS_INFO, "[CBOR] saving BACnet JSON file as %s", save_json_path);
            if (!vbg_write_file(save_json_path, it.Bytes, (size_t)it.Length)) {
                vbs_logf(VBS_WARNING, "file %s not saved; ignoring", save_json_path);
            }
        }
        if (!vbg_cbor_next(&r, &it)) {
            break;
        }
        if (it.Kind == VBG_CBOR_BYTES) {
            // Asks for at least one byte, so a null result means out of memory even for an empty
            // spec.
            out->CustomSpec = (uint8_t*)malloc(it.Length ? (size_t)it.Length : 1);
            if (!out->CustomSpec) {
                break;
            }
            memcpy(out->CustomSpec, it.Bytes, (size_t)it.Length);
            out->CustomSpecLength = (uint32_t)it.Length;
            vbs_logf(VBS_DEBUG, "[CBOR] storing custom ksf (%u bytes)", out->CustomSpecLength);
        } else if (it.Kind == VBG_CBOR_NULL) {
            vbs_logf(VBS_DEBUG, "[CBOR] no custom ksf given, using default ksf");
        } else {
            break;
        }
        ok = true;
    } while (false);
    // Shared exit for every break above. config may still be null, which json_object_put accepts.
    if (!ok) {
        json_object_put(config);
        vbs_logf(VBS_WARNING, "[CBOR] wrong format of cbor file");
        return false;
    }
    out->Config = config;
    return true;
}

bool vbg_cbor_read_file(const char* path, const char* save_json_path, VbgContainer* out)
{
    vbs_logf(VBS_DEBUG, "[CBOR] reading from %s", path);
    FILE* f = fopen(path, "rb");
    if (!f) {
        vbs_logf(VBS_ERROR, "[CBOR] could not open file %s", path);
        return false;
    }
    // A failed seek or ftell gives -1, so the test below catches it together with an empty file.
    long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    rewind(f);
    if (size <= 0) {
        vbs_logf(VBS_ERROR, "[CBOR] file is empty");
        fclose(f);
        return false;
    }
    uint8_t* data = (uint8_t*)malloc((size_t)size);
    if (!data) {
        vbs_logf(VBS_ERROR, "[CBOR] could not allocated %zu bytes for buffer", (size_t)size);
        fclose(f);
        return false;
    }
    vbs_logf(VBS_DEBUG, "[CBOR] reading %zu bytes from %s", (size_t)size, path);
    size_t got = fread(data, 1, (size_t)size, f);
    fclose(f);
    bool ok = false;
    if (got != (size_t)size) {
        vbs_logf(VBS_ERROR, "[CBOR] missing bytes while reading (read:%zu, expected:%zu)", got, (size_t)size);
    } else {
        ok = vbg_cbor_read_container(data, got, save_json_path, out);
    }
    // Can be freed on success too, because the container holds a parsed object and its own copy of
    // the spec.
    free(data);
    return ok;
}
