// Settings migration and first-boot defaults, and the default passwords.
//
// Both set-ups only add what is missing (the device identity is also
// corrected when it differs) and commit a package only when they changed
// it, so a second boot changes nothing. A write that fails ends the set-up
// before anything more is committed.
//
// Default passwords are derived at run time from the device's password seed
// (provisioned in the secret store): 0 the system password, 1 the
// administrator's, 2 the access-point key; they are never stored as
// constants. The upload-service credentials of an edition are provisioned
// settings of the device information too.
#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <uci.h>
#include <unistd.h>

#include "vm-crypto.h"
#include "vm-guards.h"
#include "vm-hardware.h"
#include "vm-json.h"
#include "vm-prng.h"
#include "vm-sds-utils.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "vm-update.h"
#include "vm-vault.h"
#include "worker-defaults.h"
#include "worker.h"

namespace {

constexpr const char* kFirmwareInfo = "/usr/share/vemra/firmware-info.json";
constexpr int kDeviceInfoTries = 30;

// Fills in names only and looks nothing up. The struct keeps the pointers it is given, so the
// strings must outlive it; the callers pass literals or table entries. A null section addresses
// the package itself.
uci_ptr __Section(const char* package, const char* section) {
    uci_ptr ptr = {};
    ptr.package = package;
    ptr.section = section;
    return ptr;
}

// ---- option helpers: each counts what it writes and reports a failed write --

// Sets the option when it does not exist; an absent value leaves it alone.
VmError* __LookupAndSetStringOptionIfMissing(uci_context* uci, uci_ptr* ptr, const char* option, const char* value,
                                             int* changes) {
    // A null value ends here without an error and without counting a change. This lets callers
    // pass optional JSON members straight in, without testing them first.
    if (value == nullptr) return nullptr;
    return VM_ERROR_TRACE(Vm_Uci_SetStringOptionIfMissing(uci, ptr, option, value, changes));
}

// Sets the option when it is missing or holds another text.
VmError* __LookupAndUpdateStringOption(uci_context* uci, uci_ptr* ptr, const char* option, const char* value,
                                       int* changes) {
    // When the firmware information lacks a member, the text already stored stays as it is;
    // nothing is cleared.
    if (value == nullptr) return nullptr;
    return VM_ERROR_TRACE(Vm_Uci_UpdateStringOption(uci, ptr, option, value, changes));
}

// Stores the option encrypted when it does not exist.
VmError* __LookupAndSetEncryptedStringOptionIfMissing(uci_context* uci, uci_ptr* ptr, const char* option,
                                                      VmVaultContext* vault, const char* value, int* changes) {
    // The lookup comes before the encryption, so a secret that already exists is neither replaced
    // nor counted. A password changed after the first boot therefore survives the next set-up.
    if (value == nullptr || Vm_Uci_LookupStringOption(uci, ptr, option) != nullptr) return nullptr;
    return VM_ERROR_TRACE(Vm_Uci_UpdateEncryptedStringOption(uci, ptr, option, vault, value, changes));
}

// UCI keeps options inside sections, so this has to run before options are set in a section that
// may not exist yet. For package "vemra" the callers use one name as both section and type; the
// network and stunnel sections have a type of their own.
VmError* __AddSection(uci_context* uci, const char* package, const char* section, const char* type, int* changes) {
    uci_ptr ptr = __Section(package, nullptr);
    return VM_ERROR_TRACE(Vm_Uci_AddSectionIfMissing(uci, &ptr, section, type, changes));
}

// ---- device identity ---------------------------------------------------------

// The serial number: the hardware address of eth0 as 12 upper-case hex digits.
VmError* __GetInterfaceHwAddress(sds* pSerial) {
    // The socket sends nothing; the ioctl below just needs a descriptor to work on.
    FdGuard socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socketFd.Fd < 0) return VM_ERROR_POSIX("Unable to open interface socket");
    struct ifreq request = {};
    // Copying at most one byte less than the field into a zeroed struct leaves the name
    // terminated.
    strncpy(request.ifr_name, "eth0", sizeof(request.ifr_name) - 1);
    if (ioctl(socketFd.Fd, SIOCGIFHWADDR, &request) != 0) return VM_ERROR_POSIX("Unable to get interface HW address");
    // The first six bytes of sa_data are a MAC address only for this family; another link type
    // would give a serial number of unrelated bytes.
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return VM_ERROR_APP("Interface HW address is not of type ethernet");
    // sa_data is plain char, which can be signed. Without the cast a byte such as 0x9C would be
    // widened to a negative int and print as FFFFFF9C, making the serial longer than 12 digits.
    const unsigned char* a = (const unsigned char*)request.ifr_hwaddr.sa_data;
    *pSerial = sdscatprintf(sdsempty(), "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return nullptr;
}

// The device information of the secret store, which may still be starting:
// tried 30 times, one second apart.
VmError* __GetDeviceInfo(WorkerContext* context, JsonPtr* pInfo) {
    // Fetched once, outside the loop: a failure to get the vault context is returned at once, and
    // only the reading and parsing of the device information is retried.
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(context, &vault));
    for (int attempt = 1;; attempt++) {
        SecretSdsGuard text;
        VmError* error = Vm_Vault_GetDeviceInfoJson(vault, &text.Text);
        if (error == nullptr && text.Text == nullptr) error = VM_ERROR_APP("Unable to get device info");
        if (error == nullptr) {
            pInfo->reset(json_tokener_parse(text.Text));
            if (!*pInfo) error = VM_ERROR_APP("Unable to parse device info");
        }
        // Success is tested before the attempt count, so an answer on the 30th try still counts. A
        // failure on that try returns without another sleep, which makes 29 sleeps at most.
        if (error == nullptr) return nullptr;
        if (attempt >= kDeviceInfoTries) return VM_ERROR_TRACE(error);
        // Errors of earlier tries are released here, or each retry would leak one; only the error
        // of the last try reaches the caller.
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
        sleep(1);
    }
}

}  // namespace

// Valid JSON that is not an object, such as an array or a number, is refused as well, because
// members are looked up by name later. On success the caller owns the object; on failure *pInfo is
// left untouched.
VmError* Worker_ParseFirmwareInfo(const char* text, json_object** pInfo) {
    JsonPtr info(json_tokener_parse(text));
    if (!info || !json_object_is_type(info.get(), json_type_object)) return VM_ERROR_APP("Unable to load firmware info JSON");
    *pInfo = info.release();
    return nullptr;
}

// Joins the prefix and the serial with a dash: "abc" and "0011AA22BB33" give "abc-0011AA22BB33".
// Without a serial or either prefix member the result is null, and the set-up then leaves hostname
// and ssid alone. The caller frees the string.
sds Worker_DefaultHostname(json_object* firmwareInfo, const char* serial) {
    if (serial == nullptr) return nullptr;
    const char* prefix = Vm_Json_GetJsonPropertyIfString(firmwareInfo, "hostNamePrefix");
    if (prefix == nullptr) prefix = Vm_Json_GetJsonPropertyIfString(firmwareInfo, "productId");
    return prefix != nullptr ? sdscatprintf(sdsempty(), "%s-%s", prefix, serial) : nullptr;
}

VmError* Worker_ParsePrngSeed(const char* text, uint32_t* pSeed) {
    // Unsigned 32-bit on every host: "ffffffff" is 0xFFFFFFFF, never a
    // saturated or sign-extended value.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 16);
    // Each test catches a different case: no digits at all, a number beyond 64 bits (errno), and
    // one beyond 32 bits such as "100000000". The minus sign needs its own test because strtoull
    // negates in unsigned arithmetic: "-ffffffffffffffff" would come out as 1 and pass the range
    // check.
    if (end == text || errno != 0 || value > 0xFFFFFFFFull || text[0] == '-')
        return VM_ERROR_APP("Invalid PRNG seed '%s'", text);
    *pSeed = (uint32_t)value;
    return nullptr;
}

// The passwords come from one running state, so the order of the steps decides which password each
// index gets. Changing the order, the length of 8 or the complement would give other passwords
// than those already stored on a device. __PrintDefaultPasswords repeats the same steps and has to
// stay in line with this. The caller owns the three strings and must shred them.
VmError* Worker_DeriveDefaultPasswords(uint32_t seed, int strategy, sds passwords[3]) {
    uint32_t state = seed;
    for (int n = 0; n < 3; n++) {
        // Each password gets its own sub-seed variable, so what the generator does to it cannot
        // disturb the state that the next round starts from.
        uint32_t subSeed = ~Vm_Prng_GetNextRandomSubSeed(&state);
        VmError* error = Vm_Prng_GetRandomPassword(&subSeed, 8, strategy, &passwords[n]);
        if (error != nullptr) {
            // If password 2 fails, 0 and 1 are wiped here, which is why __GetDefaultPassword can
            // return on an error without cleaning them up.
            for (int i = 0; i < n; i++) Vm_Crypto_ShredAndFreeSds(&passwords[i]);
            return VM_ERROR_TRACE(error);
        }
    }
    return nullptr;
}

namespace {

// The device's password seed and generator kind, and the whole device
// information when asked for.
VmError* __GetPrngSeedAndPwdStrategy(WorkerContext* context, uint32_t* pSeed, int* pStrategy, JsonPtr* pInfo) {
    JsonPtr info;
    VM_TRY(__GetDeviceInfo(context, &info));
    // This text and the strategy text belong to the JSON object, so info has to stay alive until
    // both have been converted.
    const char* seed = Vm_Json_GetJsonPropertyIfString(info.get(), "prngSeed");
    if (seed == nullptr) return VM_ERROR_APP("No 'prngSeed' property found.");
    const char* strategy = Vm_Json_GetJsonPropertyIfString(info.get(), "pwdStrategy");
    if (strategy == nullptr) return VM_ERROR_APP("No 'pwdStrategy' property found.");
    VM_TRY(Worker_ParsePrngSeed(seed, pSeed));
    // "0" parses as a number but is treated as a seed that was not provisioned, so no passwords
    // are derived from it.
    if (*pSeed == 0) return VM_ERROR_APP("Unable to find to PRNG seed");
    *pStrategy = atoi(strategy);
    // Handed over last, so the caller receives the device information only when seed and strategy
    // were both found; on an earlier return it is freed here.
    if (pInfo != nullptr) *pInfo = std::move(info);
    return nullptr;
}

// All three passwords are derived to get number 1, and the other two are wiped at once. The caller
// owns the result and must shred it.
VmError* __GetDefaultPassword(WorkerContext* context, sds* pPassword) {
    uint32_t seed = 0;
    int strategy = 0;
    VM_TRY(__GetPrngSeedAndPwdStrategy(context, &seed, &strategy, nullptr));
    sds passwords[3] = {};
    VM_TRY(Worker_DeriveDefaultPasswords(seed, strategy, passwords));
    *pPassword = passwords[1];
    Vm_Crypto_ShredAndFreeSds(&passwords[0]);
    Vm_Crypto_ShredAndFreeSds(&passwords[2]);
    return nullptr;
}

}  // namespace

// ---- settings migration ----------------------------------------------------------

VmError* __MigrateDatabase(WorkerContext* context, const char*) {
    // The rows are applied in order. Create is set on the first row of a section and later rows of
    // that section rely on it: "update" is added by the first row, and its autoDownloadFirmware
    // row further down does not ask again. "wifista" is the exception, as no row here creates it.
    // A row for a new section needs Create set on its first entry.
    static constexpr struct {
        const char* Section;
        bool Create;
        const char* Option;
        const char* Value;
    } kAdded[] = {
        {"update", true, "enabled", "1"},
        {"wifista", false, "autoJoin", "0"},
        {"wifista", false, "phase", "initialized"},
        {"logging", true, "interval", "600"},
        {"logging", false, "mode", "cyclic"},
        {"logging", false, "rawDataLoggingEnabled", "0"},
        {"data", true, "preferredTemperatureUnit", "none"},
        {"data", false, "preferredEnergyUnit", "none"},
        {"data", false, "preferredVolumeFlowUnit", "none"},
        {"data", false, "preferredPressureUnit", "none"},
        {"data", false, "preferredVolumeUnit", "none"},
        {"user", true, "dataLivePublicAccess", "0"},
        {"user", false, "dataDownloadPublicAccess", "0"},
        {"update", false, "autoDownloadFirmware", "0"},
        {"update", false, "autoUpdateFirmware", "0"},
        {"update", false, "autoUpdateKsf1", "0"},
        {"bacnet", true, "devicePort", "47808"},
        {"remote", true, "allowInsecure", "0"},
    };
    uci_context* uci = context->Uci;
    uci_ptr package = __Section("vemra", nullptr);
    // Checked before anything is touched: the complete flag says that the package really was
    // found, so a missing one ends the migration with a clear error.
    if (uci_lookup_ptr(uci, &package, nullptr, false) != UCI_OK || (package.flags & UCI_LOOKUP_COMPLETE) == 0)
        return VM_ERROR_APP("Unable to lookup vemra package");
    int changes = 0;
    for (const auto& added : kAdded) {
        if (added.Create) VM_TRY(__AddSection(uci, "vemra", added.Section, added.Section, &changes));
        uci_ptr ptr = __Section("vemra", added.Section);
        VM_TRY(Vm_Uci_SetStringOptionIfMissing(uci, &ptr, added.Option, added.Value, &changes));
    }
    // One commit covers all rows, and a failing row returns before reaching it.
    if (changes > 0) VM_TRY(__CommitUciPackage(uci, "vemra"));
    return nullptr;
}

// ---- first-boot defaults --------------------------------------------------------------

namespace {

// What the set-up writes into package "vemra".
struct Defaults {
    // This and Device are borrowed from guards in __SetupDefaults; the destructor does not free
    // them.
    json_object* Firmware = nullptr;  // the firmware information
    json_object* Device = nullptr;    // the provisioned device information
    sds Serial = nullptr;
    sds Hostname = nullptr;
    // Room for any int as text: at most 11 characters, as in "-2147483648", plus the terminator.
    char Strategy[16] = {};
    sds Passwords[3] = {};
    // The values from here on are the starting point for every edition, and
    // __ChooseEditionDefaults overrides some of them. A null means that the option is not written
    // at all.
    const char* WifiEnabled = "1";
    const char* RemoteEnabled = "1";
    const char* VpnEnabled = "0";
    const char* QuentaEnabled = "0";
    const char* FtpHostname = nullptr;
    const char* FtpUsername = "anonymous";
    const char* FtpPassword = nullptr;
    const char* FtpDirectory = "/";
    const char* SmsRouterType = "none";
    const char* SmsRouterHostname = nullptr;
    const char* SmsRouterUsername = nullptr;
    const char* SmsRouterPassword = nullptr;

    // In __SetupDefaults the JSON guards are declared after this struct and so are destroyed
    // before it. The destructor may therefore touch only the strings it owns, never Firmware or
    // Device.
    ~Defaults() {
        sdsfree(Serial);
        sdsfree(Hostname);
        for (sds& password : Passwords) Vm_Crypto_ShredAndFreeSds(&password);
    }
    // The text belongs to the JSON object and is valid only as long as that object is.
    const char* Member(const char* name) const { return Vm_Json_GetJsonPropertyIfString(Firmware, name); }
    const char* Provisioned(const char* name) const { return Vm_Json_GetJsonPropertyIfString(Device, name); }
};

// The first argument may be null, as it is for an absent member, and then equals nothing; the
// second must not be.
bool __Equals(const char* a, const char* b) { return a != nullptr && strcmp(a, b) == 0; }

VmError* __ChooseEditionDefaults(Defaults* d) {
    VmError* error = nullptr;
    // The answer is a plain bool, so a failed hardware query shows up only in error and has to be
    // checked before the value is used.
    bool vpnVariant = Vm_Hardware_MatchesHardwareVariantMask(3, &error);
    if (error != nullptr) return VM_ERROR_TRACE(error);
    d->VpnEnabled = vpnVariant ? "1" : "0";
    const char* vendor = d->Member("vendorId");
    if (__Equals(vendor, "Harlund") && __Equals(d->Member("productId"), "ZB-IP")) {
        d->WifiEnabled = d->RemoteEnabled = "0";
    } else if (__Equals(vendor, "QUENTA")) {
        d->QuentaEnabled = "1";
        d->FtpDirectory = "/VEMRA/DATA/";
        d->SmsRouterType = "rut230";
        d->SmsRouterHostname = "192.168.1.1";
        // Host and account data come from the provisioned device information. What was not
        // provisioned stays null and is skipped when the options are written.
        d->FtpHostname = d->Provisioned("quentaFtpHostname");
        d->SmsRouterUsername = d->Provisioned("quentaSmsRouterUsername");
        d->SmsRouterPassword = d->Provisioned("quentaSmsRouterPassword");
    }
    // Outside the branches on purpose of the values: a provisioned upload user or password applies
    // to every edition. Without a user "anonymous" remains; without a password none is stored.
    if (const char* user = d->Provisioned("quentaFtpUsername")) d->FtpUsername = user;
    d->FtpPassword = d->Provisioned("quentaFtpPassword");
    return nullptr;
}

// Changes the loaded package only and counts what it changed; __SetupDefaults commits. An early
// return therefore leaves nothing of this committed by the set-up.
VmError* __WriteVemraDefaults(WorkerContext* context, VmVaultContext* vault, const Defaults& d, int* changes) {
    uci_context* uci = context->Uci;
    uci_ptr device = __Section("vemra", "device");
    // The device section is updated rather than only filled in, so that it follows the running
    // firmware: after an upgrade the stored version text differs and is rewritten. From the system
    // section on, values can be settings of the user and are only added when missing.
    VM_TRY(__LookupAndUpdateStringOption(uci, &device, "serial", d.Serial, changes));
    VM_TRY(__LookupAndUpdateStringOption(uci, &device, "pwdStrategy", d.Strategy, changes));
    for (const char* member : {"version", "build", "datecode", "hardwareId", "vendorId", "productId", "layoutId",
                               "vendorName", "productName", "x509Country", "x509State", "x509City"})
        VM_TRY(__LookupAndUpdateStringOption(uci, &device, member, d.Member(member), changes));

    uci_ptr system = __Section("vemra", "system");
    // The hostname also serves as the default ssid below, but the two are stored separately, so
    // changing one later leaves the other as it is.
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &system, "hostname", d.Hostname, changes));
    VM_TRY(__LookupAndSetEncryptedStringOptionIfMissing(uci, &system, "encPassword", vault, d.Passwords[0], changes));
    uci_ptr wifi = __Section("vemra", "wifi");
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &wifi, "enabled", d.WifiEnabled, changes));
    uci_ptr wifiap = __Section("vemra", "wifiap");
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &wifiap, "ssid", d.Hostname, changes));
    VM_TRY(__LookupAndSetEncryptedStringOptionIfMissing(uci, &wifiap, "encKey", vault, d.Passwords[2], changes));
    uci_ptr update = __Section("vemra", "update");
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &update, "urlPrefix", d.Member("firmwareUpdateApiUrlPrefix"),
                                               changes));
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &update, "hmiChangesetId", d.Member("hmiChangesetId"), changes));
    uci_ptr remote = __Section("vemra", "remote");
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &remote, "enabled", d.RemoteEnabled, changes));
    uci_ptr vpn = __Section("vemra", "vpn");
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &vpn, "enabled", d.VpnEnabled, changes));
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &vpn, "urlPrefix", d.Member("portalVpnApiUrlPrefix"), changes));
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &vpn, "viaDomainSuffix", d.Member("viaVpnDomainSuffix"), changes));
    uci_ptr wan = __Section("vemra", "wan");
    VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &wan, "ipRecovery", "0", changes));

    // The section is created in every edition; the edition only decides the values, for example
    // whether "enabled" starts as "1" or "0".
    VM_TRY(__AddSection(uci, "vemra", "quenta", "quenta", changes));
    uci_ptr quenta = __Section("vemra", "quenta");
    const struct {
        const char* Option;
        const char* Value;
    } kQuenta[] = {
        {"enabled", d.QuentaEnabled},   {"identification", d.Serial},         {"interval", "600"},
        {"ftpHostname", d.FtpHostname}, {"ftpPort", "21"},                    {"ftpUsername", d.FtpUsername},
        {"ftpDirectory", d.FtpDirectory}, {"smsRouterType", d.SmsRouterType}, {"smsRouterHostname", d.SmsRouterHostname},
        {"smsRouterUsername", d.SmsRouterUsername}, {"time0", "180"},         {"time1", "-1"},
        {"time2", "-1"},                {"time3", "-1"},                      {"time4", "-1"},
        {"time5", "-1"},                {"values", "[]"},
    };
    for (const auto& option : kQuenta)
        VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &quenta, option.Option, option.Value, changes));
    // The upload service's passwords are secrets: stored encrypted, and only
    // when neither form of the option exists yet.
    const struct {
        const char* Plain;
        const char* Encrypted;
        const char* Value;
    } kSecrets[] = {{"ftpPassword", "encFtpPassword", d.FtpPassword},
                    {"smsRouterPassword", "encSmsRouterPassword", d.SmsRouterPassword}};
    for (const auto& secret : kSecrets) {
        // An option still held in plain form counts as set: adding the encrypted one beside it
        // would leave two passwords for the same account. The helper then checks for the encrypted
        // form.
        if (Vm_Uci_LookupStringOption(uci, &quenta, secret.Plain) != nullptr) continue;
        VM_TRY(__LookupAndSetEncryptedStringOptionIfMissing(uci, &quenta, secret.Encrypted, vault, secret.Value,
                                                            changes));
    }

    // The bacnet devicePort is also in the table of __MigrateDatabase with the same value. Both
    // only add what is missing, so whichever runs first wins, and the two entries should be kept
    // equal.
    const struct {
        const char* Section;
        const char* Option;
        const char* Value;
    } kDaemons[] = {
        {"bacnet", "enabled", "0"},         {"bacnet", "deviceInstance", "70538"},
        {"bacnet", "devicePort", "47808"},  {"modbus", "enabled", "0"},
        {"modbus", "activeModeEnabled", "0"}, {"modbus", "passiveModeEnabled", "0"},
        {"modbus", "passiveModeTimeout", "600"}, {"pvsbridge", "enabled", "0"},
        {"pvsbridge", "window", "200"},     {"pvsbridge", "kind", "1"},
        {"pvsbridge", "smemS0Output", "0"}, {"hmi", "powerOriginNeedsNetwork", "0"},
        {"hmi", "autoActivatedPowerOrigin", "-"},
    };
    for (const auto& option : kDaemons) {
        // Runs for each row, though sections repeat: from the second row on the section exists and
        // is not counted as a change.
        VM_TRY(__AddSection(uci, "vemra", option.Section, option.Section, changes));
        uci_ptr ptr = __Section("vemra", option.Section);
        VM_TRY(__LookupAndSetStringOptionIfMissing(uci, &ptr, option.Option, option.Value, changes));
    }

    // The administrator's password hash, made from the default password.
    uci_ptr admin = {};
    VM_TRY(Vm_Uci_LookupUserByUsername(uci, "admin", &admin));
    // Without an admin user nothing is written and the set-up goes on. An existing hash is kept,
    // so an administrator's own password is not reset to the default at the next boot.
    if (admin.s != nullptr && Vm_Uci_LookupStringOption(uci, &admin, "encPassword") == nullptr) {
        char hash[VM_CRYPTO_PWHASH_BYTES];
        // Only the hash of password 1 goes into the settings, and it is encrypted on top of that.
        // __PrintAdminPassword later verifies the derived password against it.
        VM_TRY(Vm_Crypto_PwHash_Hash(d.Passwords[1], sdslen(d.Passwords[1]), hash));
        VM_TRY(Vm_Uci_UpdateEncryptedStringOption(uci, &admin, "encPassword", vault, hash, changes));
    }
    return nullptr;
}

// The signed cache ids of the firmware and the bus description; one that
// cannot be made now is left as it is and the set-up goes on.
void __UpdateCacheIds(WorkerContext* context, VmVaultContext* vault, int* changes) {
    // Each component gets a context of its own, so a failure with the firmware does not keep the
    // bus description from being updated.
    for (int component : {VM_UPDATE_COMPONENT_FIRMWARE, VM_UPDATE_COMPONENT_KSF1}) {
        VmUpdateContext update{};
        VmError* error = Vm_Update_Initialize(&update, context->Uci, component);
        if (error == nullptr) {
            error = Vm_Update_UpdateCacheId(&update, context->Uci, vault, changes);
            // Finalized only after a successful initialization, and whether or not the cache id
            // could be updated.
            Vm_Update_Finalize(&update);
        }
        Vm_Error_PrintErrorIfDebug(error);
        Vm_Error_FreeError(&error);
    }
}

VmError* __SetupNetworkDefaults(WorkerContext* context) {
    uci_context* uci = context->Uci;
    int changes = 0;
    uci_ptr wlan = __Section("network", "wlan");
    // Updated, not just added: a different address is put back to this one at every set-up.
    VM_TRY(Vm_Uci_UpdateStringOption(uci, &wlan, "ipaddr", "192.168.240.1", &changes));
    if (changes > 0) {
        VM_TRY(__CommitUciPackage(uci, "network"));
        // Requested only after the commit went through, and only when the address really changed,
        // so an ordinary boot does not restart the wireless network.
        Worker_SetPending(context, WORKER_ACTION_RESTART_WIFI);
    }
    // Counting starts again for the VPN interface. Otherwise a changed address would cause a
    // second commit even when nothing about the interface had changed.
    changes = 0;
    VM_TRY(__AddSection(uci, "network", "vpn", "interface", &changes));
    uci_ptr vpn = __Section("network", "vpn");
    for (const auto& option : {std::pair{"device", "tun0"}, std::pair{"proto", "none"}, std::pair{"auto", "1"}})
        VM_TRY(Vm_Uci_SetStringOptionIfMissing(uci, &vpn, option.first, option.second, &changes));
    if (changes > 0) VM_TRY(__CommitUciPackage(uci, "network"));
    return nullptr;
}

VmError* __SetupFirewallDefaults(WorkerContext* context) {
    uci_context* uci = context->Uci;
    int changes = 0;
    uci_ptr zone = {};
    // The zone is found by its "name" option, as the section itself has no fixed name to address
    // it by.
    VmError* error = Vm_Uci_FindFirstSection(uci, "firewall", "zone", "name", "vpn", &zone);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unable to find firewall package");
    }
    // The lookup succeeded but found no such zone; zone.p then holds the package to which the new
    // section is added.
    if (zone.s == nullptr) {
        uci_section* added = nullptr;
        if (uci_add_section(uci, zone.p, "zone", &added) != UCI_OK || added == nullptr)
            return VM_ERROR_APP("Unable to add firewall VPN zone section");
        // The pointer is rebuilt to refer directly to the new section, since the options below
        // must land in it and it was given no name. The addition is counted so that it is
        // committed.
        zone = {};
        zone.p = added->package;
        zone.s = added;
        changes++;
    }
    // On a new zone this also writes the name the search above looks for. Without it the zone
    // would not be found at the next boot and another would be added each time.
    for (const auto& option : {std::pair{"name", "vpn"}, std::pair{"network", "vpn"}, std::pair{"input", "ACCEPT"},
                               std::pair{"output", "ACCEPT"}, std::pair{"forward", "REJECT"}})
        VM_TRY(Vm_Uci_SetStringOptionIfMissing(uci, &zone, option.first, option.second, &changes));
    for (const auto& include : {std::pair{"/usr/share/vemra/firewall-rules-input_wan.nft", "input_wan"},
                                std::pair{"/usr/share/vemra/firewall-rules-input_lan.nft", "input_lan"}}) {
        // Identified by the path of the rules file, so a second run finds the same include again.
        // Type, position and chain are corrected when they differ, because the rules belong at the
        // start of one particular chain.
        uci_ptr ptr = {};
        VM_TRY(Vm_Uci_FindOrAddSection(uci, "firewall", "include", "path", include.first, &ptr, &changes));
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &ptr, "type", "nftables", &changes));
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &ptr, "position", "chain-pre", &changes));
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &ptr, "chain", include.second, &changes));
    }
    if (changes > 0) VM_TRY(__CommitUciPackage(uci, "firewall"));
    return nullptr;
}

// The tunnel accepts TLS connections on port 57053 and passes them on to port 7055 of the local
// host. The options are only added when missing, so a service that was switched off or moved to
// another port stays that way.
VmError* __SetupTunnelDefaults(WorkerContext* context) {
    uci_context* uci = context->Uci;
    int changes = 0;
    VM_TRY(__AddSection(uci, "stunnel", "vemrakeloovertcp", "service", &changes));
    uci_ptr service = __Section("stunnel", "vemrakeloovertcp");
    for (const auto& option :
         {std::pair{"enabled", "1"}, std::pair{"accept_host", "0.0.0.0"}, std::pair{"accept_port", "57053"},
          std::pair{"connect", "127.0.0.1:7055"}, std::pair{"cert", "/etc/vemra/kelo-tls-crt.pem"},
          std::pair{"key", "/etc/vemra/kelo-tls-key.pem"}})
        VM_TRY(Vm_Uci_SetStringOptionIfMissing(uci, &service, option.first, option.second, &changes));
    if (changes > 0) VM_TRY(__CommitUciPackage(uci, "stunnel"));
    return nullptr;
}

}  // namespace

VmError* __SetupDefaults(WorkerContext* context, const char*) {
    VmVaultContext* vault = nullptr;
    VM_TRY(__GetSharedVaultContext(context, &vault));
    // Declared before the JSON guards, yet it points into their objects. The guards live to the
    // end of the function, which covers all the writing below.
    Defaults d;
    SdsGuard text;
    JsonGuard firmware;
    VmError* error = Vm_SdsUtils_ReadWholeFile(kFirmwareInfo, &text.Text);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unable to load firmware info JSON");
    }
    VM_TRY(Worker_ParseFirmwareInfo(text.Text, &firmware.Object));
    d.Firmware = firmware.Object;
    // The serial has to be known before the hostname, which is built from it.
    VM_TRY(__GetInterfaceHwAddress(&d.Serial));
    d.Hostname = Worker_DefaultHostname(d.Firmware, d.Serial);
    uint32_t seed = 0;
    int strategy = 0;
    JsonPtr device;
    VM_TRY(__GetPrngSeedAndPwdStrategy(context, &seed, &strategy, &device));
    d.Device = device.get();
    snprintf(d.Strategy, sizeof d.Strategy, "%d", strategy);
    // Everything needed is read and derived before the first option is written, so a missing seed
    // or an unreadable firmware file ends the set-up with the settings unchanged.
    VM_TRY(Worker_DeriveDefaultPasswords(seed, strategy, d.Passwords));
    VM_TRY(__ChooseEditionDefaults(&d));

    int changes = 0;
    VM_TRY(__WriteVemraDefaults(context, vault, d, &changes));
    // Shares the counter with the defaults and must come before the commit, so that new cache ids
    // are saved in the same step.
    __UpdateCacheIds(context, vault, &changes);
    if (changes > 0) VM_TRY(__CommitUciPackage(context->Uci, "vemra"));
    // The remaining packages are committed one by one. If the firewall fails, the "vemra" and
    // network changes stay, and the next run adds just what is still missing.
    VM_TRY(__SetupNetworkDefaults(context));
    VM_TRY(__SetupFirewallDefaults(context));
    VM_TRY(__SetupTunnelDefaults(context));
    return nullptr;
}

// ---- printing passwords -------------------------------------------------------------

VmError* __PrintAdminPassword(WorkerContext* context, const char*) {
    // Both texts are secrets and are held by guards, so they are released on the error paths as
    // well.
    SecretSdsGuard password, stored;
    bool matches = false;
    // Has to come first: on the way it requests the shared vault context, which the encrypted
    // lookup below takes directly from the worker context.
    VmError* error = __GetDefaultPassword(context, &password.Text);
    if (error == nullptr) {
        uci_ptr admin = {};
        error = Vm_Uci_LookupUserByUsername(context->Uci, "admin", &admin);
        // A missing user and a missing stored password give the same message.
        if (error == nullptr && admin.s == nullptr) error = VM_ERROR_APP("Invalid credentials");
        if (error == nullptr)
            error = Vm_Uci_LookupEncryptedStringOption(context->Uci, &admin, "encPassword", context->SharedVaultContext,
                                                       &stored.Text);
        if (error == nullptr && stored.Text == nullptr) error = VM_ERROR_APP("Invalid credentials");
    }
    if (error == nullptr) {
        char hash[VM_CRYPTO_PWHASH_BYTES];
        error = Vm_Crypto_PwHash_InitializeFromCString(hash, stored.Text);
        if (error == nullptr) error = Vm_Crypto_PwHash_Verify(password.Text, sdslen(password.Text), hash, &matches);
    }
    // Something is printed in every case: the password only while the stored hash still matches
    // it, stars after it was changed or when a step failed. A mismatch alone is not reported as an
    // error.
    fputs(error == nullptr && matches ? password.Text : "********", stdout);
    fflush(stdout);
    return VM_ERROR_TRACE(error);
}

// Works from the seed in the argument alone, without vault or settings, and also accepts 0. The
// password kind is fixed here, while __SetupDefaults uses the device's pwdStrategy, so the output
// equals a device's passwords only if that names the same kind.
VmError* __PrintDefaultPasswords(WorkerContext*, const char* argument) {
    uint32_t state = 0;
    VM_TRY(Worker_ParsePrngSeed(argument, &state));
    for (int n = 0; n < 3; n++) {
        // The two calls below change state and subSeed, so the earlier values are kept to print
        // each as before and after.
        uint32_t before = state;
        uint32_t subSeed = ~Vm_Prng_GetNextRandomSubSeed(&state);
        uint32_t first = subSeed;
        SecretSdsGuard password;
        VM_TRY(Vm_Prng_GetRandomPassword(&subSeed, 8, VM_PRNG_PASSWORD_KIND_UNAMBIGUOUS, &password.Text));
        printf("Password %d:\n  RootSeed: 0x%08X -> 0x%08X\n  SubSeed:  0x%08X -> 0x%08X\n  Password: %s\n", n, before,
               state, first, subSeed, password.Text);
    }
    return nullptr;
}
