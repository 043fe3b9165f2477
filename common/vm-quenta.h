// Upload service (Quenta): settings, the chosen values and their aggregates,
// the daily upload times, the local data files, the FTP transfers and the
// SMS commands of a cellular router.
//
// Settings live in section "quenta" of package "vemra". Every received bus
// packet updates the running aggregate of each chosen value it carries; once
// per logging interval one CSV row is appended to the data file of the
// current upload period; at each upload time the finished data files, a log
// file per upload and, when it changed, the values configuration go to the
// FTP server, and a command file left there may replace the chosen values.
//
// Credentials: the FTP and router passwords are kept encrypted by the secret
// store ("encFtpPassword", "encSmsRouterPassword"); a plain "ftpPassword" or
// "smsRouterPassword" of an older configuration is still read and moved to
// the encrypted option by Vm_Quenta_StoreSecretsToUci. FTP user and password
// go to libcurl as user name and password, never inside a URL; every remote
// path is URL-escaped; no URL, log line or error carries a password.
//
// SMS commands are executed only when the sender is listed in the setting
// "smsAllowedSenders" (numbers as the router shows them, separated by blanks
// or commas; empty: none). A message of another sender is neither executed
// nor deleted: it stays on the router for its owner to see.
//
// Upload passes and SMS polls change the remote files and the state options:
// a process runs them only while it holds the upload lock
// (Vm_Quenta_TryLockUpload), so the daemon and the task runner never run
// them at once.
//
// All operations return a `VmError*` (null on success); errors are category
// "App", libcurl failures "Curl".
#pragma once

#include <stdint.h>
#include <uci.h>

#include <string_view>

#include <json-c/json.h>

#include "sds.h"
#include "vm-error.h"
#include "vm-kelo-file.h"
#include "vm-kelo-spec.h"

struct VmVaultContext;

#define VM_QUENTA_DATA_DIRECTORY "/usr/share/vemra/quenta-data"
// Taken (flock, exclusive, without waiting) around every upload pass and SMS
// poll; root's alone (0600), so that no other user can hold it.
#define VM_QUENTA_LOCK_PATH "/var/run/vemra/quenta-upload.lock"

enum VmQuentaConversion : int32_t {
    VM_QUENTA_CONVERSION_NONE = 0,      // the last value
    VM_QUENTA_CONVERSION_AVERAGE = 1,   // time-weighted mean over the interval
    VM_QUENTA_CONVERSION_INTEGRAL = 2,  // value times seconds
    VM_QUENTA_CONVERSION_ACTIVE = 3,    // seconds during which the value was not 0
};

struct VmQuentaValue {
    sds Name;                          // column name
    VmKeloSpecPacketField* PacketField;  // null: never receives data
    int32_t Conversion;
    bool HasLastTime;
    int64_t LastTime;  // ms, the time of the last packet
    int64_t Sum;
    int64_t Divisor;
    int32_t Precision;
};

// Caller-owned; every string is owned by the context.
struct VmQuentaContext {
    VmKeloSpec* Spec;        // not owned
    VmVaultContext* Vault;   // not owned; null: encrypted options cannot be used
    bool Enabled;
    sds Identification;
    int32_t Interval;  // seconds
    sds FtpHostname;
    int32_t FtpPort;
    sds FtpUsername;
    sds FtpPassword;
    sds FtpDirectory;  // with leading and trailing "/"
    bool SmsRouterEnabled;
    sds SmsRouterHostname;
    sds SmsRouterUsername;
    sds SmsRouterPassword;
    sds SmsAllowedSenders;
    int32_t Times[6];  // minutes after midnight UTC; negative: off
    sds ValuesJson;
    sds ValuesHash;  // lower-case hex SHA-256 of ValuesJson
    int32_t ValueCount;
    VmQuentaValue* Values;
    sds DataDirectory;
    sds CurrentConfigFilename;
    sds CurrentConfigUrlPrefix;
    sds CurrentConfigHash;
    sds CurrentDataDatecode;
    sds CurrentDataHash;
    // "ftp://user@host:port/directory/": where uploads go, as shown and
    // stored; without the password.
    sds FtpUrlPrefix;
    bool PlainSecretsFound;  // a password was read from a plain option
};

// Loads every setting ("Unable to lookup QUENTA ..." for a missing required
// option); parses "values" when `spec` is given (an identifier whose field
// the bus description lacks gives a value without field). `vault` reads the
// encrypted passwords. The context is filled only on success.
VmError* Vm_Quenta_InitializeContext(VmQuentaContext* context, struct uci_context* uciContext, VmKeloSpec* spec,
                                     VmVaultContext* vault = nullptr);
VmError* Vm_Quenta_FinalizeContext(VmQuentaContext* context);
// Frees the names and the array and zeroes both slots.
void Vm_Quenta_FreeValues(VmQuentaValue** values, int32_t* count);

// Values configuration, JSON form: [{"name", "packetFieldId"?, "conversion"?}].
VmError* Vm_Quenta_ParseValuesConfigJson(VmKeloSpec* spec, const char* text, VmQuentaValue** values,
                                         int32_t* count);
VmError* Vm_Quenta_ParseValuesConfigJsonObject(VmKeloSpec* spec, json_object* array, VmQuentaValue** values,
                                               int32_t* count);
VmError* Vm_Quenta_FormatValuesConfigJson(VmQuentaContext* context, const VmQuentaValue* values, int32_t count,
                                          sds* text);
VmError* Vm_Quenta_FormatValuesConfigJsonObject(VmQuentaContext* context, const VmQuentaValue* values,
                                                int32_t count, json_object** array);
// CSV form: "name,packetFieldId,conversion" lines; "#" lines and empty lines
// are skipped.
VmError* Vm_Quenta_ParseValuesConfigCsv(VmQuentaContext* context, const char* text, VmQuentaValue** values,
                                        int32_t* count);
VmError* Vm_Quenta_FormatValuesConfigCsv(VmQuentaContext* context, const VmQuentaValue* values, int32_t count,
                                         sds* text);

// Takes ownership of the new values: they replace the old ones (changed =
// true) when the hash of their JSON form differs, else they are freed.
VmError* Vm_Quenta_SetValuesConfig(VmQuentaContext* context, VmQuentaValue* values, int32_t count, bool* changed);

// The latest upload time at or before `now` and the earliest after it,
// seconds since the epoch; "No upload time defined" without any time.
VmError* Vm_Quenta_CalcCurrentAndNextUploadTime(VmQuentaContext* context, int64_t now, int64_t* current,
                                                int64_t* next);

// Adds one received packet to the aggregates (only while enabled).
VmError* Vm_Quenta_HandlePacket(VmQuentaContext* context, const VmKeloRecord* record, VmKeloSpecPacket* packetSpec);

// Appends one row for `now` to the data file of `uploadTime` (with a header
// when the file is new or the values changed) and restarts the aggregates.
VmError* Vm_Quenta_LogDataToFile(VmQuentaContext* context, int64_t now, int64_t uploadTime);

// Write the options that differ and save and commit when any did. The state:
// the five "current..." options. The configuration: interval, FTP settings
// (the password encrypted), times and values.
VmError* Vm_Quenta_StoreStateToUci(VmQuentaContext* context, struct uci_context* uciContext, bool* changed);
VmError* Vm_Quenta_StoreConfigToUci(VmQuentaContext* context, struct uci_context* uciContext, bool* changed);
// Moves passwords found in plain options into the encrypted ones (needs the
// vault); nothing to do without plain ones.
VmError* Vm_Quenta_StoreSecretsToUci(VmQuentaContext* context, struct uci_context* uciContext, bool* changed);

// ---- transfers -----------------------------------------------------------------

// Lists the FTP directory: "Could not connect to FTP server", "FTP server
// rejected the credentials", "FTP connection worked, but directory was not
// found", else "Unable to perform cURL request".
VmError* Vm_Quenta_TestFtpConnection(VmQuentaContext* context);
// Requests the router's message list ("Could not connect to SMS router",
// "Invalid credentials").
VmError* Vm_Quenta_TestSmsRouterConnection(VmQuentaContext* context);
// Downloads "<id>_cmd.csv" and renames it on the server to
// "<id>_cmd_<datecode>.csv"; found = false (no error) when there is none.
VmError* Vm_Quenta_FetchValuesConfig(VmQuentaContext* context, VmQuentaValue** values, int32_t* count, bool* found);
VmError* Vm_Quenta_UploadValuesConfig(VmQuentaContext* context, const VmQuentaValue* values, int32_t count,
                                      int64_t uploadTime);
// Uploads a local file as "<id>_data_<datecode of moment>.csv"; the remote
// name goes to `remoteName` (optional) on success.
VmError* Vm_Quenta_UploadData(VmQuentaContext* context, const char* filename, int64_t moment, sds* remoteName);
// One upload pass for `uploadTime`. The caller holds the upload lock.
VmError* Vm_Quenta_PerformUpload(VmQuentaContext* context, struct uci_context* uciContext, int64_t uploadTime,
                                 bool* needsReload = nullptr, bool* stateChanged = nullptr);
// One poll of the router's messages. The caller holds the upload lock.
VmError* Vm_Quenta_CheckSms(VmQuentaContext* context, bool* changed);
// Executes one message text ("connect", "configFTP:...", "Reportconfig
// ..."); changed tells whether the settings in the context changed.
VmError* __HandleQuentaSms(VmQuentaContext* context, const char* text, bool* changed);

// One message of the router's list: views into the list text.
struct VmQuentaSms {
    std::string_view Index;
    std::string_view Sender;
    std::string_view Text;
};
typedef VmError* (*VmQuentaSmsHandler)(const VmQuentaSms* sms, void* userData);
// Walks the router's message list ("Index: ", "Date: ", "Sender: ", "Text: ",
// "Status: " lines, each message ended by a line of 30 "-") and hands every
// ended message to `handler`; a message without index or text ("No QUENTA
// SMS index found", "No QUENTA SMS text found") or a handler's error ends the
// walk. A last message without its separator line is not handed out.
VmError* __WalkQuentaSmsList(std::string_view list, VmQuentaSmsHandler handler, void* userData);
// The list as it may be logged: a "configFTP:" text (it holds a password)
// shows only its command word, and the lines after it up to the separator
// are hidden. Null when memory runs out.
sds __QuentaSmsListForLog(std::string_view list);

// The upload lock: `locked` tells whether it was free and is now held
// (then *fd holds it until Vm_Quenta_UnlockUpload).
VmError* Vm_Quenta_TryLockUpload(int* fd, bool* locked);
void Vm_Quenta_UnlockUpload(int* fd);

// "%y%m%d_%H%M%S" of a time in UTC (13 characters).
VmError* Vm_Quenta_FormatDatecode(int64_t time, sds* out);
