// The system bus: objects with named methods that take and answer messages
// (tables of named values, see <libubox/blob.h>).
//
// A connection looks objects up by path and invokes their methods
// synchronously. The platform's own objects are always there:
//
//   "session"                  create {timeout}, get {ubus_rpc_session, keys},
//                              set {ubus_rpc_session, values}, unset {..., keys},
//                              destroy {ubus_rpc_session}; sessions live across
//                              processes until their time-out passes unused
//                              (every call refreshes it)
//   "network.interface.<name>" status: the interface as the host has it
//                              ("loopback" is lo, "wan" the default route's
//                              device) and as the state file says
//   "iwinfo"                   info, assoclist, scan {device}: from the state file
//
// The state file "/var/run/ubus/state.json" describes what this host lacks:
//   {"network.interface.<name>": {"device": "eth0", "status": {...}},
//    "iwinfo": {"info": {"<device>": {...}}, "assoclist": {...}, "scan": {...}}}
// A "device" maps the interface to a host device whose live state (up,
// addresses, default route, name servers) fills the status; members of
// "status" are added over it. platform/ubus/state.example.json shows one.
//
// A connection may also publish objects of its own (`ubus_add_object`); their
// methods run from the event loop once `ubus_add_uloop` watches the
// connection. Others reach them through "/var/run/ubus/objects".
//
// Results are UBUS_STATUS_* codes; `ubus_strerror` gives their text.
#pragma once

#include <libubox/blob.h>
#include <libubox/uloop.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ubus_msg_status {
    UBUS_STATUS_OK,
    UBUS_STATUS_INVALID_COMMAND,
    UBUS_STATUS_INVALID_ARGUMENT,
    UBUS_STATUS_METHOD_NOT_FOUND,
    UBUS_STATUS_NOT_FOUND,
    UBUS_STATUS_NO_DATA,
    UBUS_STATUS_PERMISSION_DENIED,
    UBUS_STATUS_TIMEOUT,
    UBUS_STATUS_NOT_SUPPORTED,
    UBUS_STATUS_UNKNOWN_ERROR,
    UBUS_STATUS_CONNECTION_FAILED,
    UBUS_STATUS_NO_MEMORY,
    UBUS_STATUS_PARSE_ERROR,
    UBUS_STATUS_SYSTEM_ERROR,
    __UBUS_STATUS_LAST
};

// Message kinds seen by a data handler.
enum { UBUS_MSG_DATA = 2 };

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;

typedef void (*ubus_data_handler_t)(struct ubus_request* req, int type, struct blob_attr* msg);
typedef int (*ubus_handler_t)(struct ubus_context* ctx, struct ubus_object* obj, struct ubus_request_data* req,
                              const char* method, struct blob_attr* msg);

struct ubus_method {
    const char* name;
    ubus_handler_t handler;
};

struct ubus_object_type {
    const char* name;
    uint32_t id;
    const struct ubus_method* methods;
    int n_methods;
};

#define UBUS_METHOD_NOARG(_name, _handler) {(_name), (_handler)}
#define UBUS_OBJECT_TYPE(_name, _methods) \
    {(_name), 0, (_methods), (int)(sizeof(_methods) / sizeof((_methods)[0]))}

struct ubus_object {
    const char* name;
    uint32_t id;  // set by ubus_add_object
    const char* path;
    struct ubus_object_type* type;
    const struct ubus_method* methods;
    int n_methods;
};

// What a data handler gets: `priv` is the invoker's pointer.
struct ubus_request {
    uint32_t peer;
    void* priv;
};

// One incoming call of a published method; answer with ubus_send_reply.
struct ubus_request_data {
    uint32_t object;
    uint32_t peer;
    void* priv;  // internal
};

struct ubus_context {
    struct uloop_fd sock;  // where calls of published objects arrive
    uint32_t local_id;
    void (*connection_lost)(struct ubus_context* ctx);
    void* priv;  // internal
};

// There is one bus per host; `path` is not used. Null when the connection
// cannot be made.
struct ubus_context* ubus_connect(const char* path);
// Withdraws the connection's objects and frees it.
void ubus_free(struct ubus_context* ctx);
// Watches the connection in the event loop (uloop_init first).
void ubus_add_uloop(struct ubus_context* ctx);

int ubus_lookup_id(struct ubus_context* ctx, const char* path, uint32_t* id);
// Calls the method with the message (null: an empty one) and waits at most
// `timeout` ms (0: no limit). `cb` runs once for a reply that carries data.
int ubus_invoke(struct ubus_context* ctx, uint32_t obj, const char* method, struct blob_attr* msg,
                ubus_data_handler_t cb, void* priv, int timeout);

// Publishes the object under its name; its id is set. A name another live
// connection holds, or one of the platform's objects, is refused.
int ubus_add_object(struct ubus_context* ctx, struct ubus_object* obj);
int ubus_remove_object(struct ubus_context* ctx, struct ubus_object* obj);
// The reply data of a call being handled (the last one given wins).
int ubus_send_reply(struct ubus_context* ctx, struct ubus_request_data* req, struct blob_attr* msg);

const char* ubus_strerror(int error);

#ifdef __cplusplus
}
#endif
