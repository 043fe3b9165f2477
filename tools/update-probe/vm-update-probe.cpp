// vm-update-probe: asks the update server for the newest release of one
// component, as the task runner's update query does, and prints the answer.
//
//   vm-update-probe [-v] [--download] [firmware|ksf1]
//
// Reads the settings of package "vemra" (vemra.update "urlPrefix" names the
// server), stores the answer as the component's downloaded info file and
// prints one line: "<component>: version V build B datecode D, up to date:
// yes|no". With --download it then downloads the release into the
// downloaded files, as the task runner does for a newer one. Exits 1
// printing the error when the query, the check or the download fails.
#include <stdio.h>
#include <string.h>
#include <uci.h>

#include "vm-update.h"

int main(int argc, char** argv) {
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "-v") == 0) {
        Vm_Log_SetLogLevel(5);
        arg++;
    }
    bool download = arg < argc && strcmp(argv[arg], "--download") == 0;
    if (download) arg++;
    const char* name = arg < argc ? argv[arg] : "firmware";
    int component = strcmp(name, "firmware") == 0 ? VM_UPDATE_COMPONENT_FIRMWARE
                    : strcmp(name, "ksf1") == 0   ? VM_UPDATE_COMPONENT_KSF1
                                                  : -1;
    if (component < 0 || arg + 1 < argc) {
        fprintf(stderr, "usage: vm-update-probe [-v] [--download] [firmware|ksf1]\n");
        return 2;
    }
    uci_context* uci = uci_alloc_context();
    if (uci == nullptr) return 1;
    VmUpdateContext context{};
    VmUpdateCheckResult result{};
    VmError* error = Vm_Update_Initialize(&context, uci, component);
    if (error == nullptr) error = Vm_Update_QueryRemoteInfo(&context);
    if (error == nullptr) {
        // The check reads the info document alone: the image (if --download
        // asks for it) comes after.
        VmError* checkError = Vm_Update_CheckFirmwareInfoAndImageFiles(
            &context, context.DownloadedInfoFilename, nullptr, nullptr, nullptr, &result);
        Vm_Error_FreeError(&checkError);
        auto member = [&](const char* key) {
            json_object* value = json_object_object_get(result.InfoJson, key);
            return value != nullptr ? json_object_get_string(value) : "-";
        };
        printf("%s: version %s build %s datecode %s, up to date: %s\n", name, member("version"), member("build"),
               member("datecode"), result.IsUptodate ? "yes" : "no");
        fflush(stdout);
        if (download) error = Vm_Update_DownloadRemoteImage(&context);
    }
    Vm_Update_FreeCheckResult(&result);
    Vm_Update_Finalize(&context);
    uci_free_context(uci);
    if (error != nullptr) {
        fprintf(stderr, "%s\n", error->Message);
        Vm_Error_FreeError(&error);
        return 1;
    }
    return 0;
}
