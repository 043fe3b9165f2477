// Fuzz target: what a Kelo/TCP client sends while in the command state.
//
// The input is the client's byte stream, split into lines as the backend
// takes them, once whole and once in chunks whose sizes come from the
// input; both must give the same lines. Each line is read as a command by a
// client that is and one that is not authenticated: a client not
// authenticated gets no further than QUIT and PASS, the password is the
// line's rest, channels are 1, 2 or 255, and case never matters.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend-kelotcp.h"
#include "backend.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

struct Taken {
    std::vector<std::string> lines;
    bool tooLong = false;
};

// Feeds the stream as a client's reads deliver it: what is not consumed
// stays in front of the next chunk.
Taken Split(const uint8_t* data, size_t size, size_t chunk) {
    Taken taken;
    std::string pending;
    bool skipLf = false;
    for (size_t at = 0; at < size && !taken.tooLong; at += chunk) {
        pending.append((const char*)data + at, size - at < chunk ? size - at : chunk);
        for (;;) {
            std::string_view line;
            bool tooLong = false;
            size_t used = Backend_KeloTcp_TakeLine(&skipLf, pending.data(), pending.size(), &line, &tooLong);
            if (tooLong) {
                taken.tooLong = true;
                break;
            }
            if (used == 0) break;
            Check(used <= pending.size() && line.size() < used);
            Check(line.empty() || line.data() == pending.data());
            Check(line.size() <= BACKEND_KELOTCP_LINE_LIMIT && line.find_first_of("\r\n") == std::string_view::npos);
            if (!line.empty()) taken.lines.emplace_back(line);
            pending.erase(0, used);
        }
    }
    return taken;
}

void CheckCommand(const std::string& line) {
    using C = BackendKeloTcpCommand;
    std::string upper(line);
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    for (bool authenticated : {false, true}) {
        BackendKeloTcpRequest r = Backend_KeloTcp_ParseCommand(line, authenticated);
        if (!authenticated) Check(r.Command == C::Quit || r.Command == C::Pass || r.Command == C::MustAuthenticate);
        if (r.Command == C::Pass) {
            Check(strncasecmp(line.c_str(), "PASS ", 5) == 0);
            Check(r.Password.data() == line.data() + 5 && r.Password.size() == line.size() - 5);
        }
        if (r.Command == C::Channel)
            Check(r.Channel == BACKEND_LINE_1 || r.Channel == BACKEND_LINE_2 || r.Channel == BACKEND_LINE_VIRTUAL);
        BackendKeloTcpRequest u = Backend_KeloTcp_ParseCommand(upper, authenticated);
        Check(u.Command == r.Command && u.Channel == r.Channel && u.Password.size() == r.Password.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Taken whole = Split(data, size, size + 1);
    Taken chunked = Split(data, size, size > 0 ? data[0] % 23 + 1 : 1);
    Check(whole.lines == chunked.lines && whole.tooLong == chunked.tooLong);
    for (const std::string& line : whole.lines) CheckCommand(line);
    return 0;
}
