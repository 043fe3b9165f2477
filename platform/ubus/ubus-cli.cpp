// ubus: calls a method of a bus object from the command line.
//
//   ubus [-t seconds] call <path> <method> [<json object>]
//
// Prints the reply as JSON; on failure "Command failed: <status text>" on
// standard error, and the status code as the exit status.
#include <libubox/blobmsg_json.h>
#include <libubus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void __PrintReply(ubus_request*, int, blob_attr* msg) {
    char* text = blobmsg_format_json(msg, true);
    if (text != nullptr) printf("%s\n", text);
    free(text);
}

}  // namespace

int main(int argc, char** argv) {
    int timeout = 30;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        if (opt != 't') return 2;
        timeout = atoi(optarg);
    }
    int left = argc - optind;
    if (left < 3 || left > 4 || strcmp(argv[optind], "call") != 0) {
        fprintf(stderr, "Usage: ubus [-t seconds] call <path> <method> [<json object>]\n");
        return 2;
    }
    ubus_context* ctx = ubus_connect(nullptr);
    if (ctx == nullptr) {
        fprintf(stderr, "Failed to connect to ubus\n");
        return UBUS_STATUS_CONNECTION_FAILED;
    }
    blob_buf b{};
    int status = UBUS_STATUS_OK;
    uint32_t id = 0;
    if (blob_buf_init(&b, 0) != 0) status = UBUS_STATUS_NO_MEMORY;
    else if (left == 4 && !blobmsg_add_json_from_string(&b, argv[optind + 3])) status = UBUS_STATUS_PARSE_ERROR;
    if (status == UBUS_STATUS_OK) status = ubus_lookup_id(ctx, argv[optind + 1], &id);
    if (status == UBUS_STATUS_OK)
        status = ubus_invoke(ctx, id, argv[optind + 2], b.head, __PrintReply, nullptr, timeout * 1000);
    if (status != UBUS_STATUS_OK) fprintf(stderr, "Command failed: %s\n", ubus_strerror(status));
    blob_buf_free(&b);
    ubus_free(ctx);
    return status;
}
