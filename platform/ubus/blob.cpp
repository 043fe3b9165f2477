// Message buffers: a table of named values, carried as JSON text.
#include <libubox/blobmsg_json.h>
#include <stdlib.h>
#include <string.h>

namespace {

json_object* __Table(blob_buf* buf) { return static_cast<json_object*>(buf->priv); }

// Rebuilds the finished message from the table.
bool __Finish(blob_buf* buf) {
    // The text belongs to the table object and lasts only until its next conversion or release,
    // hence the copy.
    const char* text = json_object_to_json_string_ext(__Table(buf), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text == nullptr) return false;
    size_t len = strlen(text);
    blob_attr* attr = static_cast<blob_attr*>(malloc(sizeof(blob_attr) + len + 1));
    if (attr == nullptr) return false;
    // The length leaves out the final NUL, though that is copied too: {} gives 2, with 3 bytes
    // stored.
    attr->id_len = (uint32_t)len;
    memcpy(blob_data(attr), text, len + 1);
    // The old message goes only once the new one is complete, so a failure keeps it.
    free(buf->head);
    buf->head = attr;
    return true;
}

}  // namespace

int blob_buf_init(blob_buf* buf, int) {
    if (buf == nullptr) return -1;
    // Frees earlier contents, so a new blob_buf must be zeroed before its first init.
    blob_buf_free(buf);
    buf->priv = json_object_new_object();
    if (buf->priv == nullptr || !__Finish(buf)) {
        blob_buf_free(buf);
        return -1;
    }
    return 0;
}

void blob_buf_free(blob_buf* buf) {
    if (buf == nullptr) return;
    free(buf->head);
    buf->head = nullptr;
    if (buf->priv != nullptr) json_object_put(__Table(buf));
    buf->priv = nullptr;
}

bool blobmsg_add_object(blob_buf* b, json_object* obj) {
    if (b == nullptr || b->priv == nullptr || !json_object_is_type(obj, json_type_object)) return false;
    json_object_object_foreach(obj, key, value) {
        // json_object_object_add takes over a reference on success, so one is taken here for the
        // table and given back below on failure; obj keeps its own.
        if (json_object_object_add(__Table(b), key, json_object_get(value)) != 0) {
            json_object_put(value);
            return false;
        }
    }
    return __Finish(b);
}

bool blobmsg_add_json_from_string(blob_buf* b, const char* str) {
    if (str == nullptr) return false;
    json_object* obj = json_tokener_parse(str);
    // Text that does not parse gives null, which blobmsg_add_object refuses as not being an
    // object.
    bool ok = blobmsg_add_object(b, obj);
    json_object_put(obj);
    return ok;
}

char* blobmsg_format_json(blob_attr* attr, bool list) {
    if (attr == nullptr || blob_len(attr) > 0x7fffffff) return nullptr;
    // The message may come from another process: parse it, all of it.
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) return nullptr;
    const char* text = static_cast<const char*>(blob_data(attr));
    json_object* obj = json_tokener_parse_ex(tok, text, (int)blob_len(attr));
    // A parse that stops early means text after the object, so {}x is refused.
    bool whole = obj != nullptr && json_object_is_type(obj, json_type_object) &&
                 json_tokener_get_parse_end(tok) == (size_t)blob_len(attr);
    json_tokener_free(tok);
    char* out = nullptr;
    if (whole) {
        const char* s = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        size_t len = strlen(s);
        // Cuts the outer braces: {"a":1} has 7 characters, and 5 are copied from the second on,
        // giving "a":1.
        if (!list && len >= 2) out = strndup(s + 1, len - 2);
        else out = strdup(s);
    }
    json_object_put(obj);
    return out;
}
