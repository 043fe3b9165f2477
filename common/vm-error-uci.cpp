// Errors of the configuration store.
#include <stdlib.h>
#include <uci.h>

#include "vm-error.h"

VmError* Vm_Error_CreateUciError(const char* file, int line, struct uci_context* uciContext, sds prefix) {
    char* text = nullptr;
    // libuci allocates the text, hence the free below. With no context or no text the message
    // falls back to "prefix: Unknown error".
    if (uciContext != nullptr) uci_get_errorstr(uciContext, &text, prefix);
    sds message = text != nullptr ? sdsnew(text) : sdscatprintf(sdsempty(), "%s: Unknown error", prefix ? prefix : "");
    free(text);
    sdsfree(prefix);
    return Vm_Error_CreateError(file, line, nullptr, Vm_Error_GetUciErrorCategory(), message);
}
