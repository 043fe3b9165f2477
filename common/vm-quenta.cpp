/*
 * Adds up field values from received packets over time and writes them as CSV rows into a data
 * file named after an upload time. A context is loaded from one UCI section; packets then feed
 * running sums in its value list, and logging a row turns those sums into numbers and clears them.
 * The value list can be read from and written to JSON or CSV, and a hash of its JSON text decides
 * when it counts as changed and when a data file needs a new header line. The datecode and hash of
 * the current data file live in the context, so they must be stored back to UCI after logging to
 * survive a restart. A separate file lock lets one holder at a time claim the upload.
 */
#include "vm-quenta.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <utility>

#include "vm-crypto.h"
#include "vm-file-utils.h"
#include "vm-sds-utils.h"
#include "vm-uci-vault.h"
#include "vm-uci.h"
#include "vm-guards.h"

namespace {

// The position in this table is the conversion number itself, so the order must match the
// VM_QUENTA_CONVERSION constants: "integral" is found at index 2 and stored as 2. Both lookups
// below also carry the length 4 as a literal, which has to grow with the table.
constexpr const char* kConversionNames[] = {"none", "average", "integral", "active"};


// Every option of the section, fresh from the record.
uci_ptr __QuentaSection() {
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = "quenta";
    return ptr;
}

// Null or empty text means no conversion, which lets JSON omit the property and CSV leave the
// column blank. Other text must match a table entry exactly, including case, or the whole value
// list is rejected.
VmError* __GetConversionForConversionString(const char* text, int32_t* conversion) {
    if (text == nullptr || *text == '\0') {
        *conversion = VM_QUENTA_CONVERSION_NONE;
        return nullptr;
    }
    for (int32_t i = 0; i < 4; i++) {
        if (strcmp(text, kConversionNames[i]) == 0) {
            *conversion = i;
            return nullptr;
        }
    }
    return VM_ERROR_APP("Unexpected conversion '%s'", text);
}

// A number outside the table falls back to "none" instead of reading past its end.
const char* __GetConversionStringForConversion(int32_t conversion) {
    return conversion >= 0 && conversion < 4 ? kConversionNames[conversion] : "none";
}

// Appends one value; `fieldId` may be null or empty (no packet field). With
// `lenient`, an identifier whose field the bus description lacks gives a value
// without field instead of an error.
VmError* __AddValue(VmKeloSpec* spec, const char* name, const char* fieldId, const char* conversionName,
                    bool lenient, VmQuentaValue** values, int32_t* count) {
    // The conversion and the field are checked before the array grows, so a rejected value leaves
    // the list as it was.
    int32_t conversion = 0;
    VM_TRY(__GetConversionForConversionString(conversionName, &conversion));
    VmKeloSpecPacketField* field = nullptr;
    if (fieldId != nullptr && *fieldId != '\0') {
        VmError* error = Vm_KeloSpec_GetPacketFieldSpecificationById(spec, fieldId, &field);
        // In lenient mode the lookup error is dropped and the value stays in the list without a
        // field. Packets then never feed it, its divisor stays 0, and its column is logged as an
        // empty cell, so the other columns keep their places.
        if (error != nullptr && !lenient) return VM_ERROR_TRACE(error);
        Vm_Error_FreeError(&error);
        if (field == nullptr && !lenient) return VM_ERROR_APP("Unable to get packet field spec for ID '%s'", fieldId);
    }
    // The caller's pointer is updated as soon as realloc succeeds, because the old block may be
    // gone by then. If copying the name fails afterwards, the count is still the old one and the
    // caller's cleanup frees the block without visiting the unfinished entry.
    VmQuentaValue* grown = (VmQuentaValue*)realloc(*values, sizeof(VmQuentaValue) * (size_t)(*count + 1));
    if (grown == nullptr) return VM_ERROR_APP("Unable to allocate values");
    *values = grown;
    VmQuentaValue* value = &grown[*count];
    *value = VmQuentaValue{};
    value->Name = sdsnew(name);
    if (value->Name == nullptr) return VM_ERROR_APP("Unable to allocate values");
    // The field pointer is borrowed from the bus description, not copied, so that description has
    // to outlive the value list.
    value->PacketField = field;
    value->Conversion = conversion;
    (*count)++;
    return nullptr;
}

// Builds the list in local variables and hands it over only when each item was accepted; on an
// error the partial list is freed and the outputs stay untouched. The caller keeps ownership of
// the JSON array.
VmError* __ParseJsonArray(VmKeloSpec* spec, json_object* array, bool lenient, VmQuentaValue** values,
                          int32_t* count) {
    if (!json_object_is_type(array, json_type_array)) return VM_ERROR_APP("QUENTA values should be an array");
    VmQuentaValue* parsed = nullptr;
    int32_t parsedCount = 0;
    VmError* error = nullptr;
    size_t length = json_object_array_length(array);
    // The loop condition stops at the first error, so a later item cannot overwrite it.
    for (size_t i = 0; i < length && error == nullptr; i++) {
        json_object* item = json_object_array_get_idx(array, i);
        json_object* name = nullptr;
        json_object* member = nullptr;
        if (item == nullptr) error = VM_ERROR_APP("Unable to get value object");
        else if (!json_object_is_type(item, json_type_object)) error = VM_ERROR_APP("QUENTA value should be an object");
        else if (!json_object_object_get_ex(item, "name", &name) || !json_object_is_type(name, json_type_string))
            error = VM_ERROR_APP("Unable to get 'name' property");
        else {
            const char* fieldId = nullptr;
            const char* conversion = nullptr;
            // A packetFieldId or conversion that is not a string is treated like an absent one,
            // while the name is mandatory. The text pointers belong to the JSON object and need to
            // live only until the value is added, which copies the name and resolves the rest.
            if (json_object_object_get_ex(item, "packetFieldId", &member) && json_object_is_type(member, json_type_string))
                fieldId = json_object_get_string(member);
            if (json_object_object_get_ex(item, "conversion", &member) && json_object_is_type(member, json_type_string))
                conversion = json_object_get_string(member);
            error = __AddValue(spec, json_object_get_string(name), fieldId, conversion, lenient, &parsed, &parsedCount);
        }
    }
    if (error != nullptr) {
        Vm_Quenta_FreeValues(&parsed, &parsedCount);
        return VM_ERROR_TRACE(error);
    }
    *values = parsed;
    *count = parsedCount;
    return nullptr;
}

// Owns the parsed JSON tree for the duration of the call. It can be released right after the list
// is built, since the values hold copied names and pointers into the bus description, not into the
// JSON.
VmError* __ParseJsonText(VmKeloSpec* spec, const char* text, bool lenient, VmQuentaValue** values, int32_t* count) {
    json_object* array = json_tokener_parse(text != nullptr ? text : "");
    if (array == nullptr) return VM_ERROR_APP("Unable to parse QUENTA values");
    VmError* error = __ParseJsonArray(spec, array, lenient, values, count);
    json_object_put(array);
    return VM_ERROR_TRACE(error);
}

// A string setting: required ones fail with `missing` when absent.
VmError* __LookupText(uci_context* uci, uci_ptr* ptr, const char* option, const char* missing, sds* out) {
    // With a null `missing` the option is optional, and its absence gives an empty string, so a
    // loaded context holds real strings that later code can compare and print.
    const char* text = Vm_Uci_LookupStringOption(uci, ptr, option);
    if (text == nullptr && missing != nullptr) return VM_ERROR_APP("%s", missing);
    *out = sdsnew(text != nullptr ? text : "");
    return *out == nullptr ? VM_ERROR_APP("Unable to allocate string") : nullptr;
}

// Integer settings have no default here: an absent or unreadable one fails the load with the given
// message.
VmError* __LookupInt(uci_context* uci, uci_ptr* ptr, const char* option, const char* missing, int32_t* out) {
    int value = 0;
    if (!Vm_Uci_LookupIntOption(uci, ptr, option, &value)) return VM_ERROR_APP("%s", missing);
    *out = value;
    return nullptr;
}

// A password: the encrypted option, or else the plain one of an older
// configuration (`plainFound` then becomes true).
VmError* __LookupSecret(uci_context* uci, uci_ptr* ptr, VmVaultContext* vault, const char* encOption,
                        const char* plainOption, sds* out, bool* plainFound) {
    // The encrypted option wins when both exist. If it exists but there is no secret store, the
    // load fails rather than falling back to the plain option.
    if (Vm_Uci_LookupStringOption(uci, ptr, encOption) != nullptr) {
        if (vault == nullptr) return VM_ERROR_APP("Unable to read %s without the secret store", encOption);
        VM_TRY(Vm_Uci_LookupEncryptedStringOption(uci, ptr, encOption, vault, out));
        return nullptr;
    }
    const char* plain = Vm_Uci_LookupStringOption(uci, ptr, plainOption);
    // The flag is set here but never cleared, so both password lookups can share one flag and a
    // plain password found by either is remembered for Vm_Quenta_StoreSecretsToUci.
    if (plain != nullptr) *plainFound = true;
    *out = sdsnew(plain != nullptr ? plain : "");
    return *out == nullptr ? VM_ERROR_APP("Unable to allocate string") : nullptr;
}

// Releases the strings a context owns, including one that is only partly loaded. A new string
// member has to be added to this list or it leaks; a new secret belongs with the two passwords
// below, which go through the shredding release instead.
void __FreeStrings(VmQuentaContext* c) {
    for (sds* slot : {&c->Identification, &c->FtpHostname, &c->FtpUsername, &c->FtpDirectory, &c->SmsRouterHostname,
                      &c->SmsRouterUsername, &c->SmsAllowedSenders, &c->ValuesJson, &c->ValuesHash,
                      &c->DataDirectory, &c->CurrentConfigFilename, &c->CurrentConfigUrlPrefix,
                      &c->CurrentConfigHash, &c->CurrentDataDatecode, &c->CurrentDataHash, &c->FtpUrlPrefix})
        Vm_SdsUtils_Free(slot);
    Vm_Crypto_ShredAndFreeSds(&c->FtpPassword);
    Vm_Crypto_ShredAndFreeSds(&c->SmsRouterPassword);
}

// Fills the context step by step and returns at the first failure, leaving what it has allocated
// so far in place. The caller must therefore start with a zeroed context and free it on error.
VmError* __Load(VmQuentaContext* c, uci_context* uci, VmKeloSpec* spec, VmVaultContext* vault) {
    uci_ptr ptr = __QuentaSection();
    bool enabled = false;
    if (!Vm_Uci_LookupBooleanOption(uci, &ptr, "enabled", &enabled)) return VM_ERROR_APP("Unable to lookup QUENTA enabled");
    c->Enabled = enabled;
    VM_TRY(__LookupText(uci, &ptr, "identification", "Unable to lookup QUENTA identification", &c->Identification));
    VM_TRY(__LookupInt(uci, &ptr, "interval", "Unable to lookup QUENTA interval", &c->Interval));
    VM_TRY(__LookupText(uci, &ptr, "ftpHostname", nullptr, &c->FtpHostname));
    VM_TRY(__LookupInt(uci, &ptr, "ftpPort", "Unable to lookup QUENTA FTP port", &c->FtpPort));
    VM_TRY(__LookupText(uci, &ptr, "ftpUsername", "Unable to lookup QUENTA FTP username", &c->FtpUsername));
    VM_TRY(__LookupSecret(uci, &ptr, vault, "encFtpPassword", "ftpPassword", &c->FtpPassword, &c->PlainSecretsFound));
    VM_TRY(__LookupText(uci, &ptr, "ftpDirectory", "Unable to lookup QUENTA FTP directory", &c->FtpDirectory));
    const char* routerType = Vm_Uci_LookupStringOption(uci, &ptr, "smsRouterType");
    if (routerType == nullptr) return VM_ERROR_APP("Unable to lookup QUENTA SMS router type");
    // The router type must be one of these two exact texts; an unknown one fails the load instead
    // of silently switching the router off.
    if (strcmp(routerType, "rut230") == 0) c->SmsRouterEnabled = true;
    else if (strcmp(routerType, "none") == 0) c->SmsRouterEnabled = false;
    else return VM_ERROR_APP("Unknown QUENTA SMS router type");
    VM_TRY(__LookupText(uci, &ptr, "smsRouterHostname", nullptr, &c->SmsRouterHostname));
    VM_TRY(__LookupText(uci, &ptr, "smsRouterUsername", nullptr, &c->SmsRouterUsername));
    VM_TRY(__LookupSecret(uci, &ptr, vault, "encSmsRouterPassword", "smsRouterPassword", &c->SmsRouterPassword,
                          &c->PlainSecretsFound));
    VM_TRY(__LookupText(uci, &ptr, "smsAllowedSenders", nullptr, &c->SmsAllowedSenders));
    // Six upload times are read from the options time0 to time5. Each option has to exist; a slot
    // that is not used holds a negative number, which the time calculation skips.
    for (int i = 0; i < 6; i++) {
        char option[16];
        char missing[48];
        snprintf(option, sizeof option, "time%d", i);
        snprintf(missing, sizeof missing, "Unable to lookup QUENTA time %d", i);
        VM_TRY(__LookupInt(uci, &ptr, option, missing, &c->Times[i]));
    }
    VM_TRY(__LookupText(uci, &ptr, "values", "Unable to lookup QUENTA values", &c->ValuesJson));
    // The stored list is parsed leniently, so a field that has vanished from the bus description
    // does not block startup. Without a description the parsed list stays empty, but the JSON text
    // is still kept and hashed.
    if (spec != nullptr) VM_TRY(__ParseJsonText(spec, c->ValuesJson, true, &c->Values, &c->ValueCount));
    c->FtpUrlPrefix = sdsempty();
    sds user = nullptr;
    // The user name is escaped before it goes into the URL. The directory follows the port
    // directly, so it has to bring its own leading slash: port 21 and "/data" end the prefix in
    // ":21/data". The password is not part of it.
    VmError* error = Vm_SdsUtils_UrlEscapeString(c->FtpUsername, &user);
    if (error == nullptr)
        c->FtpUrlPrefix = sdscatprintf(c->FtpUrlPrefix, "ftp://%s@%s:%d%s", user, c->FtpHostname, (int)c->FtpPort,
                                       c->FtpDirectory);
    sdsfree(user);
    if (error != nullptr || c->FtpUrlPrefix == nullptr) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("Unable to construct FTP URL");
    }
    // The hash covers the stored text byte for byte, not the parsed list, so the same values
    // written with other spacing count as a different configuration.
    VM_TRY(Vm_SdsUtils_HexEncodeSha256Hash(c->ValuesJson, sdslen(c->ValuesJson), &c->ValuesHash));
    c->DataDirectory = sdsnew(VM_QUENTA_DATA_DIRECTORY);
    VM_TRY(__LookupText(uci, &ptr, "currentConfigFilename", nullptr, &c->CurrentConfigFilename));
    VM_TRY(__LookupText(uci, &ptr, "currentConfigUrlPrefix", nullptr, &c->CurrentConfigUrlPrefix));
    VM_TRY(__LookupText(uci, &ptr, "currentConfigHash", nullptr, &c->CurrentConfigHash));
    VM_TRY(__LookupText(uci, &ptr, "currentDataDatecode", nullptr, &c->CurrentDataDatecode));
    VM_TRY(__LookupText(uci, &ptr, "currentDataHash", nullptr, &c->CurrentDataHash));
    return nullptr;
}

// Makes pending option changes permanent in two steps: save records them as a delta, commit writes
// them into the configuration file. Commit takes the address of the package pointer because libuci
// may reload the package, so package pointers obtained earlier should not be used afterwards.
VmError* __Commit(uci_context* uci) {
    uci_package* package = uci_lookup_package(uci, "vemra");
    if (package == nullptr || uci_save(uci, package) != UCI_OK) return VM_ERROR_APP("Unable to save package");
    if (uci_commit(uci, &package, false) != UCI_OK) return VM_ERROR_APP("Unable to commit package");
    return nullptr;
}

}  // namespace

// Loads into a local context and copies it over only on success, so a failed load leaves the
// caller's context unchanged. The copy overwrites old pointers without freeing them: a context
// already in use must be finalized first. The bus description and vault are borrowed and must
// outlive the context.
VmError* Vm_Quenta_InitializeContext(VmQuentaContext* context, uci_context* uciContext, VmKeloSpec* spec,
                                     VmVaultContext* vault) {
    VM_ASSERT(context != nullptr && uciContext != nullptr);
    VmQuentaContext loaded{};
    loaded.Spec = spec;
    loaded.Vault = vault;
    VmError* error = __Load(&loaded, uciContext, spec, vault);
    if (error != nullptr) {
        Vm_Quenta_FreeValues(&loaded.Values, &loaded.ValueCount);
        __FreeStrings(&loaded);
        return VM_ERROR_TRACE(error);
    }
    *context = loaded;
    return nullptr;
}

// Frees the owned lists and strings and zeroes the struct, so that no stale pointer is left
// behind. The borrowed bus description and vault are merely forgotten.
VmError* Vm_Quenta_FinalizeContext(VmQuentaContext* context) {
    VM_ASSERT(context != nullptr);
    Vm_Quenta_FreeValues(&context->Values, &context->ValueCount);
    __FreeStrings(context);
    *context = VmQuentaContext{};
    return nullptr;
}

// Accepts an empty or already freed list. Only names and the array itself are owned; the packet
// fields belong to the bus description and are left alone.
void Vm_Quenta_FreeValues(VmQuentaValue** values, int32_t* count) {
    if (values == nullptr || count == nullptr) return;
    for (int32_t i = 0; *values != nullptr && i < *count; i++) sdsfree((*values)[i].Name);
    free(*values);
    *values = nullptr;
    *count = 0;
}

// Strict counterpart of the parsing done at load time: an unknown field identifier is an error
// here, so a newly entered list cannot refer to something the bus description lacks. The caller
// owns the resulting list.
VmError* Vm_Quenta_ParseValuesConfigJson(VmKeloSpec* spec, const char* text, VmQuentaValue** values,
                                         int32_t* count) {
    VM_ASSERT(spec != nullptr && values != nullptr && count != nullptr);
    return VM_ERROR_TRACE(__ParseJsonText(spec, text, false, values, count));
}

VmError* Vm_Quenta_ParseValuesConfigJsonObject(VmKeloSpec* spec, json_object* array, VmQuentaValue** values,
                                               int32_t* count) {
    VM_ASSERT(spec != nullptr && values != nullptr && count != nullptr);
    return VM_ERROR_TRACE(__ParseJsonArray(spec, array, false, values, count));
}

// A missing field and the conversion "none" are left out instead of being written as empty values;
// the parser reads their absence the same way, so a list survives the round trip.
VmError* Vm_Quenta_FormatValuesConfigJsonObject(VmQuentaContext*, const VmQuentaValue* values, int32_t count,
                                                json_object** array) {
    VM_ASSERT(array != nullptr);
    json_object* out = json_object_new_array();
    if (out == nullptr) return VM_ERROR_APP("Unable to allocate JSON array");
    for (int32_t i = 0; i < count; i++) {
        json_object* item = json_object_new_object();
        // Once added, the item belongs to the array, so releasing the array on a later failure
        // also releases the items built so far.
        bool ok = item != nullptr && json_object_array_add(out, item) == 0;
        ok = ok && json_object_object_add(item, "name", json_object_new_string(values[i].Name)) == 0;
        if (ok && values[i].PacketField != nullptr)
            ok = json_object_object_add(item, "packetFieldId", json_object_new_string(values[i].PacketField->Id)) == 0;
        if (ok && values[i].Conversion != VM_QUENTA_CONVERSION_NONE)
            ok = json_object_object_add(
                     item, "conversion",
                     json_object_new_string(__GetConversionStringForConversion(values[i].Conversion))) == 0;
        if (!ok) {
            json_object_put(out);
            return VM_ERROR_APP("Unable to allocate JSON object");
        }
    }
    *array = out;
    return nullptr;
}

// The JSON text belongs to the array object, so it has to be copied before the array is released.
VmError* Vm_Quenta_FormatValuesConfigJson(VmQuentaContext* context, const VmQuentaValue* values, int32_t count,
                                          sds* text) {
    VM_ASSERT(text != nullptr);
    json_object* array = nullptr;
    VM_TRY(Vm_Quenta_FormatValuesConfigJsonObject(context, values, count, &array));
    *text = sdsnew(json_object_to_json_string(array));
    json_object_put(array);
    return *text == nullptr ? VM_ERROR_APP("Unable to allocate string") : nullptr;
}

// Reads one value per line as name, field identifier and conversion, strictly like the JSON
// variant. Text without any value lines gives an empty list and no error.
VmError* Vm_Quenta_ParseValuesConfigCsv(VmQuentaContext* context, const char* text, VmQuentaValue** values,
                                        int32_t* count) {
    VM_ASSERT(context != nullptr && values != nullptr && count != nullptr);
    VmQuentaValue* parsed = nullptr;
    int32_t parsedCount = 0;
    VmError* error = nullptr;
    std::string_view rest(text != nullptr ? text : "");
    while (!rest.empty() && error == nullptr) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The rest moves past the newline before the line is examined, so skipping a line with
        // `continue` cannot loop forever. A last line without a newline is still processed.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string fields[3];
        int field = 0;
        for (char c : line) {
            if (c == ',') {
                // The third comma ends the line, so further columns are ignored:
                // "Flow,F1,average,note" yields "Flow", "F1" and "average". Missing columns stay
                // empty and mean no field or no conversion.
                if (++field == 3) break;
                continue;
            }
            fields[field] += c;
        }
        error = __AddValue(context->Spec, fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), false, &parsed,
                           &parsedCount);
    }
    if (error != nullptr) {
        Vm_Quenta_FreeValues(&parsed, &parsedCount);
        return VM_ERROR_TRACE(error);
    }
    *values = parsed;
    *count = parsedCount;
    return nullptr;
}

// Writes the three columns that the CSV parser reads, with blanks for a missing field or
// conversion: a value "Temp" on field "T1" without conversion becomes "Temp,T1,".
VmError* Vm_Quenta_FormatValuesConfigCsv(VmQuentaContext*, const VmQuentaValue* values, int32_t count, sds* text) {
    VM_ASSERT(text != nullptr);
    sds out = sdsempty();
    for (int32_t i = 0; i < count && out != nullptr; i++)
        out = sdscatprintf(out, "%s,%s,%s\n", values[i].Name,
                           values[i].PacketField != nullptr ? values[i].PacketField->Id : "",
                           values[i].Conversion != VM_QUENTA_CONVERSION_NONE
                               ? __GetConversionStringForConversion(values[i].Conversion)
                               : "");
    if (out == nullptr) return VM_ERROR_APP("Unable to allocate string");
    *text = out;
    return nullptr;
}

// Takes ownership of `values` in each outcome: they either become the context's list or are freed
// here. The caller must not use them afterwards, nor pass the context's own list.
VmError* Vm_Quenta_SetValuesConfig(VmQuentaContext* context, VmQuentaValue* values, int32_t count, bool* changed) {
    VM_ASSERT(context != nullptr && changed != nullptr);
    SdsGuard text, hash;
    VmError* error = Vm_Quenta_FormatValuesConfigJson(context, values, count, &text.Text);
    if (error == nullptr) error = Vm_SdsUtils_HexEncodeSha256Hash(text.Text, sdslen(text.Text), &hash.Text);
    // An unchanged list is thrown away and the old one stays, which preserves its running sums and
    // last packet times. A failure takes the same path, so the context is not modified then
    // either.
    if (error != nullptr || (context->ValuesHash != nullptr && strcmp(hash.Text, context->ValuesHash) == 0)) {
        Vm_Quenta_FreeValues(&values, &count);
        *changed = false;
        return VM_ERROR_TRACE(error);
    }
    Vm_Quenta_FreeValues(&context->Values, &context->ValueCount);
    context->Values = values;
    context->ValueCount = count;
    // The swap puts the new texts into the context and leaves the old ones to the local guards.
    // The new hash no longer equals the data file's hash, so the next logged row is preceded by a
    // new header.
    std::swap(context->ValuesJson, text.Text);
    std::swap(context->ValuesHash, hash.Text);
    *changed = true;
    return nullptr;
}

// Finds the latest upload time not after `now` and the earliest one after it, from times given in
// minutes after midnight UTC. With 360 and 1080 (06:00 and 18:00) at 12:00, the result is 06:00
// and 18:00 today; at 20:00 it is 18:00 today and 06:00 tomorrow.
VmError* Vm_Quenta_CalcCurrentAndNextUploadTime(VmQuentaContext* context, int64_t now, int64_t* current,
                                                int64_t* next) {
    VM_ASSERT(context != nullptr && current != nullptr && next != nullptr);
    // The remainder is taken twice because it is negative in C++ for a negative time: for -1 it
    // becomes 86399, giving midnight at -86400 instead of 0.
    int64_t midnight = now - ((now % 86400) + 86400) % 86400;
    bool any = false;
    int64_t latest = 0, earliest = 0;
    for (int32_t minutes : context->Times) {
        if (minutes < 0) continue;
        int64_t today = midnight + 60 * (int64_t)minutes;
        // Each slot recurs daily, so it offers one candidate on either side of `now`, a day apart.
        // A slot exactly at `now` counts as current, and its next turn is tomorrow.
        int64_t currentCandidate = today > now ? today - 86400 : today;
        int64_t nextCandidate = today > now ? today : today + 86400;
        if (!any || currentCandidate > latest) latest = currentCandidate;
        if (!any || nextCandidate < earliest) earliest = nextCandidate;
        any = true;
    }
    if (!any) return VM_ERROR_APP("No upload time defined");
    *current = latest;
    *next = earliest;
    return nullptr;
}

// Updates the running sums of the values whose field belongs to this packet. Each reading is
// weighted with the time since the previous packet that carried the field, so the first one only
// sets the starting time for the time-based conversions.
VmError* Vm_Quenta_HandlePacket(VmQuentaContext* context, const VmKeloRecord* record, VmKeloSpecPacket* packetSpec) {
    VM_ASSERT(context != nullptr && record != nullptr && packetSpec != nullptr);
    if (!context->Enabled) return nullptr;
    for (int32_t i = 0; i < context->ValueCount; i++) {
        VmQuentaValue* value = &context->Values[i];
        // Membership is tested by address: the field must lie inside this packet's field array.
        // That works only if the packet description comes from the same bus description object
        // that the values were resolved against.
        if (value->PacketField == nullptr || value->PacketField < packetSpec->Fields ||
            value->PacketField >= packetSpec->Fields + packetSpec->FieldCount)
            continue;
        int64_t raw = 0;
        int32_t precision = 0, missing = 0;
        VM_TRY(Vm_KeloSpec_GetPacketFieldRawValueInteger(context->Spec, value->PacketField, record->Payload,
                                                         record->PayloadLength, &raw, &precision, &missing));
        // The last time is left alone as well, so the next complete packet covers the whole gap.
        if (missing != 0) continue;  // the packet is too short for this field
        // A packet older than the one before it, or too far after it for a
        // 64-bit gap, adds no time.
        int64_t dt = 0;
        if (!value->HasLastTime || record->Timestamp <= value->LastTime ||
            __builtin_sub_overflow(record->Timestamp, value->LastTime, &dt))
            dt = 0;
        // The time is taken over even when it went backwards, so counting resumes from the new
        // clock value instead of stalling until the old one is reached again.
        value->LastTime = record->Timestamp;
        value->HasLastTime = true;
        int64_t product = 0;
        if (__builtin_mul_overflow(dt, raw, &product)) product = 0;
        switch (value->Conversion) {
            case VM_QUENTA_CONVERSION_NONE:
                // No adding up here: the last reading before the row is logged wins.
                value->Sum = raw;
                value->Divisor = 1;
                value->Precision = precision;
                break;
            case VM_QUENTA_CONVERSION_AVERAGE:
                // Time-weighted mean: readings 215 after 2000 and 225 after 1000 units give 655000
                // / 3000, about 218.3, which is logged as 21.8 with precision 1. A lone first
                // packet leaves the divisor at 0 and thus an empty cell.
                if (!__builtin_add_overflow(value->Sum, product, &value->Sum)) value->Divisor += dt;
                value->Precision = precision;
                break;
            case VM_QUENTA_CONVERSION_INTEGRAL:
                if (__builtin_add_overflow(value->Sum, product, &value->Sum)) value->Sum = INT64_MAX;
                // Dividing by 1000 turns a sum over milliseconds into one over seconds: a reading
                // of 50 held for 2000 and then 3000 gives 250000 / 1000 = 250.
                value->Divisor = 1000;
                value->Precision = precision;
                break;
            case VM_QUENTA_CONVERSION_ACTIVE:
                // Adds up only the time that ends in a non-zero reading; the reading's size does
                // not matter. Divisor 1 and precision 3 turn a sum of 4500 into "4.500". A zero
                // reading still sets the divisor, so inactivity is logged as 0.000 and not as an
                // empty cell.
                if (raw != 0 && __builtin_add_overflow(value->Sum, dt, &value->Sum)) value->Sum = INT64_MAX;
                value->Divisor = 1;
                value->Precision = 3;
                break;
            default: break;
        }
    }
    return nullptr;
}

// Formats a time in UTC as a sortable name part, for example 0 as "700101_000000". The pattern
// yields exactly 13 characters, so another length from strftime means it failed.
VmError* Vm_Quenta_FormatDatecode(int64_t time, sds* out) {
    VM_ASSERT(out != nullptr);
    time_t seconds = (time_t)time;
    struct tm utc;
    char text[32];
    if (gmtime_r(&seconds, &utc) == nullptr || strftime(text, sizeof text, "%y%m%d_%H%M%S", &utc) != 13)
        return VM_ERROR_APP("Unable to format datecode");
    *out = sdsnew(text);
    return *out == nullptr ? VM_ERROR_APP("Unable to allocate string") : nullptr;
}

namespace {

// A power cut during an append can leave the last row cut short, or its
// block unwritten (NUL bytes): the file is cut back to the end of its last
// whole row, so that the next row starts a line of its own. The new length
// is returned in `pSize`.
VmError* __CutToLastWholeRow(const char* path, off_t* pSize) {
    // An empty file has no row to repair; the caller treats it as new.
    if (*pSize == 0) return nullptr;
    FdGuard fd(open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Fd < 0) return VM_ERROR_POSIX("Unable to open output file");
    char block[4096];
    off_t end = *pSize;
    // Searches backwards in blocks of up to 4096 bytes, since the last newline is normally near
    // the end. For 5000 bytes the first read covers 904 to 5000, and the next one 0 to 904 if no
    // newline turned up.
    while (end > 0) {
        const off_t start = end > (off_t)sizeof block ? end - (off_t)sizeof block : 0;
        const ssize_t n = pread(fd.Fd, block, (size_t)(end - start), start);
        if (n != (ssize_t)(end - start)) return VM_ERROR_POSIX("Unable to read output file");
        const void* newline = memrchr(block, '\n', (size_t)n);
        if (newline != nullptr) {
            // The cut goes just behind the newline, which keeps the last whole row complete. If
            // the file has no newline at all, `end` reaches 0 and the file is emptied.
            end = start + ((const char*)newline - block) + 1;
            break;
        }
        end = start;
    }
    if (end == *pSize) return nullptr;
    VM_LOG_INFO("Data file '%s' ends in a partial row: cut back from %lld to %lld bytes", path,
                (long long)*pSize, (long long)end);
    if (ftruncate(fd.Fd, end) != 0) return VM_ERROR_POSIX("Unable to cut back output file");
    *pSize = end;
    return nullptr;
}

}  // namespace

// Appends one row to the data file of the given upload time and starts a new summing period. Calls
// with the same upload time share a file. The new datecode and hash exist only in the context
// until Vm_Quenta_StoreStateToUci saves them.
VmError* Vm_Quenta_LogDataToFile(VmQuentaContext* context, int64_t now, int64_t uploadTime) {
    VM_ASSERT(context != nullptr);
    SdsGuard datecode, path;
    VM_TRY(Vm_Quenta_FormatDatecode(uploadTime, &datecode.Text));
    std::swap(context->CurrentDataDatecode, datecode.Text);
    path.Text = sdscatprintf(sdsempty(), "%s/%s_data.csv", context->DataDirectory, context->CurrentDataDatecode);
    struct stat info;
    bool isNew = false;
    if (stat(path.Text, &info) != 0) {
        if (errno != ENOENT) return VM_ERROR_POSIX("Unable to stat output file");
        isNew = true;
        mkdir(context->DataDirectory, 0755);  // the first row ever
    } else {
        // This has to happen before the append, or the new row would be glued to the remains of a
        // broken one.
        VM_TRY(__CutToLastWholeRow(path.Text, &info.st_size));
        // Its first append failed (or was cut): the header is still to come.
        if (info.st_size == 0) isNew = true;
    }
    SdsGuard line;
    line.Text = sdsempty();
    if (line.Text == nullptr) return VM_ERROR_APP("Unable to allocate line buffer");
    // A header is written for a new file and also in the middle of a file when the value list has
    // changed since the last row, because the columns below it then mean something else.
    if (isNew || context->CurrentDataHash == nullptr || strcmp(context->ValuesHash, context->CurrentDataHash) != 0) {
        line.Text = sdscat(line.Text, "#Time,Date");
        for (int32_t i = 0; i < context->ValueCount; i++) line.Text = sdscatprintf(line.Text, ",%s", context->Values[i].Name);
        line.Text = sdscat(line.Text, "\n");
    }
    time_t seconds = (time_t)now;
    struct tm utc;
    char stamp[40];
    gmtime_r(&seconds, &utc);
    strftime(stamp, sizeof stamp, "%T,%F", &utc);
    line.Text = sdscat(line.Text, stamp);
    for (int32_t i = 0; i < context->ValueCount; i++) {
        VmQuentaValue* value = &context->Values[i];
        // A divisor of 0 means no usable reading since the last row. The cell stays empty, but its
        // comma is written so that the later columns do not shift.
        if (value->Divisor > 0) {
            double result = (double)value->Sum / (double)value->Divisor * Vm_KeloSpec_GetPowerOf10(-value->Precision);
            VM_LOG_DEBUG("%s: %lld / %lld * 10 ^ %d => %f", value->Name, (long long)value->Sum,
                         (long long)value->Divisor, -value->Precision, result);
            // The precision sets the decimal places as well as the scaling; a negative one scales
            // the number up and prints no decimals.
            line.Text = sdscatprintf(line.Text, ",%.*f", value->Precision > 0 ? (int)value->Precision : 0, result);
        } else {
            line.Text = sdscat(line.Text, ",");
        }
        // Only the sums are reset. The last packet time stays, so the first packet after this row
        // counts the time since the packet before it.
        value->Sum = 0;
        value->Divisor = 0;
    }
    line.Text = sdscat(line.Text, "\n");
    if (line.Text == nullptr) return VM_ERROR_APP("Unable to allocate line buffer");
    VM_TRY(Vm_FileUtils_AppendToFile(line.Text, sdslen(line.Text), path.Text));
    // The hash is recorded only after the append succeeded; after a failed one the header decision
    // is made again on the next call. It is copied first, so running out of memory leaves the old
    // hash intact.
    sds hash = sdsdup(context->ValuesHash);
    if (hash == nullptr) return VM_ERROR_APP("Unable to allocate string");
    sdsfree(context->CurrentDataHash);
    context->CurrentDataHash = hash;
    return nullptr;
}

// Saves the progress options only, apart from the settings. Each update reports into the change
// counter, and with no change nothing is saved or committed.
VmError* Vm_Quenta_StoreStateToUci(VmQuentaContext* context, uci_context* uciContext, bool* changed) {
    VM_ASSERT(context != nullptr && uciContext != nullptr);
    uci_ptr ptr = __QuentaSection();
    int changes = 0;
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "currentConfigFilename", context->CurrentConfigFilename, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "currentConfigUrlPrefix", context->CurrentConfigUrlPrefix, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "currentConfigHash", context->CurrentConfigHash, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "currentDataDatecode", context->CurrentDataDatecode, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "currentDataHash", context->CurrentDataHash, &changes));
    if (changes > 0) VM_TRY(__Commit(uciContext));
    if (changed != nullptr) *changed = changes > 0;
    return nullptr;
}

namespace {

// The encrypted option is written first, and an error returns before the plain one is touched, so
// a failed encryption does not cost the only readable password.
VmError* __StoreSecret(VmQuentaContext* context, uci_context* uci, uci_ptr* ptr, const char* encOption,
                       const char* plainOption, const char* text, int* changes) {
    if (context->Vault == nullptr) return VM_ERROR_APP("Unable to store %s without the secret store", encOption);
    VM_TRY(Vm_Uci_UpdateEncryptedStringOption(uci, ptr, encOption, context->Vault, text, changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uci, ptr, plainOption, nullptr, changes));
    return nullptr;
}

}  // namespace

// Saves the interval, the FTP settings, the upload times and the value list; the enabled flag,
// identification and SMS settings are not written. The FTP password is stored each time, so the
// call fails without a secret store even if only the interval changed. An error returns before the
// commit.
VmError* Vm_Quenta_StoreConfigToUci(VmQuentaContext* context, uci_context* uciContext, bool* changed) {
    VM_ASSERT(context != nullptr && uciContext != nullptr);
    uci_ptr ptr = __QuentaSection();
    int changes = 0;
    VM_TRY(Vm_Uci_UpdateIntOption(uciContext, &ptr, "interval", context->Interval, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "ftpHostname", context->FtpHostname, &changes));
    VM_TRY(Vm_Uci_UpdateIntOption(uciContext, &ptr, "ftpPort", context->FtpPort, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "ftpUsername", context->FtpUsername, &changes));
    VM_TRY(__StoreSecret(context, uciContext, &ptr, "encFtpPassword", "ftpPassword", context->FtpPassword, &changes));
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "ftpDirectory", context->FtpDirectory, &changes));
    for (int i = 0; i < 6; i++) {
        char option[16];
        snprintf(option, sizeof option, "time%d", i);
        VM_TRY(Vm_Uci_UpdateIntOption(uciContext, &ptr, option, context->Times[i], &changes));
    }
    VM_TRY(Vm_Uci_UpdateStringOption(uciContext, &ptr, "values", context->ValuesJson, &changes));
    if (changes > 0) VM_TRY(__Commit(uciContext));
    if (changed != nullptr) *changed = changes > 0;
    return nullptr;
}

// Moves passwords from plain options into encrypted ones, and does nothing if loading found no
// plain password. One flag covers both passwords, so both are stored again even if only one was
// plain.
VmError* Vm_Quenta_StoreSecretsToUci(VmQuentaContext* context, uci_context* uciContext, bool* changed) {
    VM_ASSERT(context != nullptr && uciContext != nullptr);
    int changes = 0;
    if (context->PlainSecretsFound) {
        uci_ptr ptr = __QuentaSection();
        VM_TRY(__StoreSecret(context, uciContext, &ptr, "encFtpPassword", "ftpPassword", context->FtpPassword, &changes));
        VM_TRY(__StoreSecret(context, uciContext, &ptr, "encSmsRouterPassword", "smsRouterPassword",
                             context->SmsRouterPassword, &changes));
        if (changes > 0) VM_TRY(__Commit(uciContext));
        // Cleared only after the commit went through, so after a failure a later call tries again.
        context->PlainSecretsFound = false;
    }
    if (changed != nullptr) *changed = changes > 0;
    return nullptr;
}

// Tries to take the lock without waiting. Another holder is not an error: the call returns null
// with `locked` false and leaves `fd` unset, so callers must check `locked` and not just the
// error.
VmError* Vm_Quenta_TryLockUpload(int* fd, bool* locked) {
    VM_ASSERT(fd != nullptr && locked != nullptr);
    *locked = false;
    // Root's alone (an older, wider file narrowed): a local user who could
    // open it could hold the lock and make every pass skip.
    int lockFd = Vm_FileUtils_OpenRegularFile(VM_QUENTA_LOCK_PATH, O_RDWR | O_CREAT, 0600);
    if (lockFd < 0) return VM_ERROR_POSIX("Unable to open upload lock");
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Closing the file may change errno, so it is saved for the comparison and put back for
        // the error report.
        int saved = errno;
        close(lockFd);
        if (saved == EWOULDBLOCK) return nullptr;
        errno = saved;
        return VM_ERROR_POSIX("Unable to take upload lock");
    }
    *fd = lockFd;
    *locked = true;
    return nullptr;
}

// Closing the descriptor releases the lock, so it must stay open for as long as the upload is
// claimed. Setting it to -1 makes a second call harmless, where it could otherwise close an
// unrelated file that got the same number.
void Vm_Quenta_UnlockUpload(int* fd) {
    if (fd == nullptr || *fd < 0) return;
    close(*fd);
    *fd = -1;
}
