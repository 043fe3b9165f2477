// Message buffers of the system bus.
//
// A `blob_buf` builds one message: a table of named values. `head` points at
// the finished message (a `blob_attr`), which `ubus_invoke` and
// `ubus_send_reply` take and `blobmsg_format_json` prints. A message is
// self-contained: a length word followed by its payload; `blob_len` gives
// the payload size and `blob_raw_len` the whole size.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct blob_attr {
    uint32_t id_len;  // payload length in bytes; the payload follows
};

struct blob_buf {
    struct blob_attr* head;  // the message, null before blob_buf_init
    void* priv;              // the table being built
};

// Empties the buffer (the id is not used). 0 on success, -1 when out of memory.
int blob_buf_init(struct blob_buf* buf, int id);
// Frees what the buffer holds; it may be initialised again afterwards.
void blob_buf_free(struct blob_buf* buf);

static inline unsigned int blob_len(const struct blob_attr* attr) { return attr->id_len; }
static inline unsigned int blob_raw_len(const struct blob_attr* attr) {
    return (unsigned int)sizeof(struct blob_attr) + attr->id_len;
}
static inline void* blob_data(const struct blob_attr* attr) { return (void*)(attr + 1); }

#ifdef __cplusplus
}
#endif
