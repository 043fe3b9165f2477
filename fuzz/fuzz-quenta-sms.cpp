// Fuzz target: the upload service's SMS commands as they come from the
// router: its message list, and every message text run as a command
// ("connect" aside: it would reach for the FTP server).
//
// The list as logged must hide every "configFTP:" text after its command
// word, and the settings a command leaves must be whole: the port in range,
// the directory with a "/" at both ends, upload times off or within a day.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "vm-quenta.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

VmError* RunCommand(const VmQuentaSms* sms, void* userData) {
    auto* context = static_cast<VmQuentaContext*>(userData);
    if (sms->Text == "connect") return nullptr;
    std::string text(sms->Text);
    bool changed = false;
    VmError* error = __HandleQuentaSms(context, text.c_str(), &changed);
    Check(error == nullptr || !changed);
    Vm_Error_FreeError(&error);
    const size_t directory = sdslen(context->FtpDirectory);
    Check(directory >= 1 && context->FtpDirectory[0] == '/' && context->FtpDirectory[directory - 1] == '/');
    Check(context->FtpPort >= 1 && context->FtpPort <= 65535);
    Check(context->Interval >= 60 && context->Interval <= 86400);
    for (int32_t minutes : context->Times) Check(minutes == -1 || (minutes >= 0 && minutes < 1440));
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    VmQuentaContext context{};
    context.Identification = sdsnew("GW42");
    context.FtpHostname = sdsnew("127.0.0.1");
    context.FtpUsername = sdsnew("meter");
    context.FtpPassword = sdsnew("secret");
    context.FtpDirectory = sdsnew("/upload/");
    context.FtpPort = 21;
    context.Interval = 900;
    for (int32_t& minutes : context.Times) minutes = -1;
    VmError* error = __WalkQuentaSmsList(list, RunCommand, &context);
    Vm_Error_FreeError(&error);

    sds shown = __QuentaSmsListForLog(list);
    Check(shown != nullptr);
    // Every line that shows a "configFTP:" text shows nothing after the word.
    std::string_view rest(shown, sdslen(shown));
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.substr(0, 16) == "Text: configFTP:") Check(line == "Text: configFTP:...");
    }
    sdsfree(shown);
    Vm_Quenta_FinalizeContext(&context);
    return 0;
}
