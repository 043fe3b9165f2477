// Fuzz target: the UCI text parser.
//
// Any input either fails to parse or gives a tree whose exported text parses
// again to a tree that exports to the very same text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <uci.h>

#include <string>

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// Imports `text` as package "fuzz" of a fresh context and exports it again;
// false when it does not parse.
bool RoundTrip(const std::string& text, std::string* exported) {
    uci_context* ctx = uci_alloc_context();
    Check(ctx != nullptr);
    FILE* in = fmemopen((void*)text.data(), text.size(), "r");
    uci_package* p = nullptr;
    bool ok = false;
    if (in != nullptr && uci_import(ctx, in, "fuzz", &p, true) == UCI_OK) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        Check(out != nullptr && uci_export(ctx, out, p, false) == UCI_OK);
        fclose(out);
        exported->assign(buf, len);
        free(buf);
        ok = true;
    }
    if (in != nullptr) fclose(in);
    uci_free_context(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen cannot read an empty buffer; an empty file is tested elsewhere.
    if (size == 0) return 0;
    std::string first, second;
    if (!RoundTrip(std::string((const char*)data, size), &first)) return 0;
    Check(RoundTrip(first, &second));
    Check(first == second);
    return 0;
}
