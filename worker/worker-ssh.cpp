// The SSH server: root's password is the system password of the settings,
// and the dropbear section follows vemra.ssh.enabled.
#include <stdio.h>
#include <string.h>
#include <uci.h>
#include <unistd.h>

#include "vm-guards.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "worker.h"

namespace {

// Sets root's password through passwd, which asks for it twice.
VmError* __SetRootPassword(const char* password) {
    fflush(stdout);
    FILE* pipe = popen("passwd root > /dev/null 2> /dev/null", "we");
    if (pipe == nullptr) return VM_ERROR_POSIX("Unable to execute passwd command");
    // If passwd exits early, writing to the pipe raises SIGPIPE, which by default would end the
    // whole process.
    WorkerIgnoreSigpipe ignore;
    // One round for the password, one for its repetition. The 200 ms wait gives passwd time to
    // reach its prompt, and the flush sends each line at once instead of leaving it in the buffer
    // until pclose.
    for (int i = 0; i < 2; i++) {
        usleep(200 * 1000);
        fputs(password, pipe);
        fputc('\n', pipe);
        fflush(pipe);
    }
    pclose(pipe);
    return nullptr;
}

// The dropbear section as the setting wants it; whether anything changed.
VmError* __ConfigureDropbear(uci_context* uci, bool enabled, bool* pChanged) {
    uci_ptr ptr = {};
    VM_TRY(Vm_Uci_FindFirstSection(uci, "dropbear", "dropbear", nullptr, nullptr, &ptr));
    int changes = 0;
    if (enabled) {
        // Without a section ptr.s is null, but ptr.p is still needed as the package that receives
        // the new one.
        if (ptr.s == nullptr) {
            uci_section* added = nullptr;
            if (uci_add_section(uci, ptr.p, "dropbear", &added) != UCI_OK || added == nullptr)
                return VM_ERROR_APP("Unable to add SSH section");
            ptr = {};
            ptr.p = added->package;
            ptr.s = added;
            changes++;
        }
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &ptr, "PasswordAuth", "on", &changes));
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &ptr, "Port", "22", &changes));
    } else if (ptr.s != nullptr) {
        // With no option named, uci_delete removes the whole section.
        ptr.option = nullptr;
        if (uci_delete(uci, &ptr) != UCI_OK) return VM_ERROR_APP("Unable to delete SSH section");
        changes++;
    }
    *pChanged = changes > 0;
    return nullptr;
}

}  // namespace

// Root's password is set on each run that finds one, even with SSH disabled, and before the
// section is touched. The dropbear package is committed and the server restarted only when the
// section changed, so a repeated run with the same settings leaves the server running.
VmError* __SetupSsh(WorkerContext* context, const char*) {
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(context, &vault));
    uci_context* uci = context->Uci;
    uci_ptr ssh = {};
    ssh.package = "vemra";
    ssh.section = "ssh";
    bool enabled = false;
    // A missing option counts as disabled, which removes an existing section.
    bool exists = Vm_Uci_LookupBooleanOption(uci, &ssh, "enabled", &enabled);
    enabled = exists && enabled;

    SecretSdsGuard password;
    uci_ptr settings = {};
    settings.package = "vemra";
    settings.section = "system";
    VM_TRY(Vm_Uci_LookupEncryptedStringOption(uci, &settings, "encPassword", vault, &password.Text));
    // Without a system password root's password is left as it is.
    if (password.Text != nullptr) VM_TRY(__SetRootPassword(password.Text));

    bool changed = false;
    VM_TRY(__ConfigureDropbear(uci, enabled, &changed));
    if (!changed) return nullptr;
    uci_ptr package = {};
    package.package = "dropbear";
    if (uci_lookup_ptr(uci, &package, nullptr, false) != UCI_OK || package.p == nullptr ||
        uci_save(uci, package.p) != UCI_OK)
        return VM_ERROR_APP("Unable to save dropbear package");
    // Must come before the restart: uci_save only records the change as a delta, and the commit
    // writes it into the configuration file.
    if (uci_commit(uci, &package.p, false) != UCI_OK) return VM_ERROR_APP("Unable to commit dropbear package");
    VM_TRY(__RunShellCommand("/etc/init.d/dropbear restart", "Unable to restart dropbear"));
    return nullptr;
}
