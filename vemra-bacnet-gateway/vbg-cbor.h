// Flat pull reader over the configuration container's byte image, and the
// reading of the container itself.
#pragma once

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

enum VbgCborKind { VBG_CBOR_UNSIGNED, VBG_CBOR_NEGATIVE, VBG_CBOR_BYTES, VBG_CBOR_TEXT, VBG_CBOR_ARRAY,
                   VBG_CBOR_FALSE, VBG_CBOR_TRUE, VBG_CBOR_NULL };

typedef struct VbgCborItem {
    VbgCborKind Kind;
    int64_t Value;        // unsigned and negative numbers; array counts
    uint64_t Length;      // byte and text strings
    const uint8_t* Bytes; // into the image
} VbgCborItem;

typedef struct VbgCborReader {
    const uint8_t* Data;
    size_t Size;
    size_t Pos;
} VbgCborReader;

// The next item; false (with a warning for an unknown head) at the end, for
// an unknown head or for an item that runs past the end of the image.
bool vbg_cbor_next(VbgCborReader* reader, VbgCborItem* item);

// The container read from a file: the configuration document (owned) and the
// custom bus specification (malloc'd, or null).
typedef struct VbgContainer {
    json_object* Config;
    uint8_t* CustomSpec;
    uint32_t CustomSpecLength;
} VbgContainer;

// Reads the whole file and takes its items in the container's order; with
// save_json_path the configuration's JSON text is also written there.
bool vbg_cbor_read_file(const char* path, const char* save_json_path, VbgContainer* out);
// The same over an image in memory.
bool vbg_cbor_read_container(const uint8_t* data, size_t size, const char* save_json_path, VbgContainer* out);
