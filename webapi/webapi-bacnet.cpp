// The BACnet gateway's settings and configuration. A configuration is
// uploaded as its JSON text or as the container the gateway reads (a CBOR
// array of 8 items that carries the JSON text); the upload is checked whole,
// kept in the private upload directory and installed on apply.
#include <string.h>
#include <syslog.h>

#include <string>

#include "vm-cbor-buffer.h"
#include "vm-file-utils.h"
#include "vm-guards.h"
#include "vm-json.h"
#include "vm-kelo-spec.h"
#include "vm-sds-utils.h"
#include "vm-uci.h"
#include "webapi-network.h"
#include "webapi-portal.h"
#include "webapi-spawn.h"
#include "webapi-system.h"

namespace {

constexpr char kInstalledJson[] = "/etc/vemra/bacnet-config.json";
constexpr char kInstalledContainer[] = "/etc/vemra/bacnet-config.cbor";
constexpr char kUploadedJson[] = WEBAPI_UPLOAD_DIRECTORY "/uploaded-bacnet-config.json";
constexpr char kUploadedContainer[] = WEBAPI_UPLOAD_DIRECTORY "/uploaded-bacnet-config.cbor";
constexpr int64_t kMaxDeviceInstance = 4194302;

// ---- container --------------------------------------------------------------------------------

// The JSON text of a container, every item checked: texts, unsigned
// integers in their ranges, a custom bus specification that the reader
// loads, and nothing after the array.
VmError* __GetJsonFromCbor(const void* bytes, size_t length, sds* pJsonText) {
    CborBufferGuard buffer;
    VM_TRY(buffer.Init());
    VM_TRY(Vm_CborBuffer_Write(&buffer.B, bytes, length));
    VmCborBuffer* b = &buffer.B;
    int32_t count = 0;
    VmErrorPtr headError(Vm_CborBuffer_ReadArrayHead(b, &count));
    if (headError || count != 8) return VM_ERROR_APP("Wrong CBOR format");
    SdsGuard text;
    uint64_t number = 0;
    VmError* error = nullptr;
    for (int item = 0; item < 8 && error == nullptr; ++item) {
        switch (item) {
            case 0:  // device name
            case 1:  // oem
            case 3:  // version text
                error = Vm_CborBuffer_ReadSdsString(b, &text.Text);
                break;
            case 2:  // bus address
                error = Vm_CborBuffer_ReadUInteger(b, &number);
                if (error == nullptr && number > 0xFFFF) error = VM_ERROR_APP("Bus address out of range");
                break;
            case 4:  // versionMr
            case 5:  // buildTimestamp
                error = Vm_CborBuffer_ReadUInteger(b, &number);
                if (error == nullptr && number > 0xFFFFFFFFu) error = VM_ERROR_APP("Version out of range");
                break;
            case 6:
                error = Vm_CborBuffer_ReadSdsString(b, pJsonText);
                break;
            case 7: {
                bool isNull = false;
                error = Vm_CborBuffer_ReadIfNull(b, &isNull);
                if (error != nullptr || isNull) break;
                SdsGuard image;
                error = Vm_CborBuffer_ReadSdsBytes(b, &image.Text);
                if (error != nullptr) break;
                VmKeloSpec spec{};
                error = Vm_KeloSpec_InitializeFromBuffer(&spec, image.Text, sdslen(image.Text));
                if (error == nullptr) error = Vm_KeloSpec_Finalize(&spec);
                break;
            }
        }
    }
    if (error == nullptr && b->ReadIndex != b->WriteIndex) error = VM_ERROR_APP("Bytes after the container");
    if (error != nullptr) {
        VmErrorPtr cause(error);
        sdsfree(*pJsonText);
        *pJsonText = nullptr;
        return VM_ERROR_APP("Wrong CBOR format: %s", cause->Message);
    }
    return nullptr;
}

// ---- the configuration's JSON text --------------------------------------------------------------

struct BacnetMeta {
    const char* Id;
    int64_t VersionMr;
    int64_t BuildTimestamp;
    int64_t KeloId;
};

VmError* __ParseJsonText(const char* text, size_t length, json_object** pDocument) {
    json_tokener* tokener = json_tokener_new();
    if (tokener == nullptr) return VM_ERROR_APP("Unable to parse config");
    json_object* document = json_tokener_parse_ex(tokener, text, (int)length);
    bool whole = document != nullptr && json_tokener_get_error(tokener) == json_tokener_success &&
                 tokener->char_offset == (int)length;
    json_tokener_free(tokener);
    if (!whole) {
        json_object_put(document);
        return VM_ERROR_APP("Unable to parse config");
    }
    *pDocument = document;
    return nullptr;
}

bool __GetInt(json_object* object, const char* key, int64_t minimum, int64_t maximum, int64_t* pValue) {
    json_object* member = nullptr;
    if (!json_object_object_get_ex(object, key, &member) || !json_object_is_type(member, json_type_int)) return false;
    *pValue = json_object_get_int64(member);
    return *pValue >= minimum && *pValue <= maximum;
}

VmError* __CheckConfigDocument(json_object* document, BacnetMeta* pMeta) {
    json_object* meta = Vm_Json_GetJsonPropertyIfType(document, "meta", json_type_object);
    if (meta == nullptr) return VM_ERROR_APP("Unable to find meta section");
    pMeta->Id = Vm_Json_GetJsonPropertyIfString(meta, "id");
    if (pMeta->Id == nullptr) return VM_ERROR_APP("Unable to find meta.id value");
    if (!__GetInt(meta, "versionMr", 0, 0xFFFFFFFFll, &pMeta->VersionMr))
        return VM_ERROR_APP("Unable to find meta.versionMr value");
    if (!__GetInt(meta, "buildTimestamp", 0, 0xFFFFFFFFll, &pMeta->BuildTimestamp))
        return VM_ERROR_APP("Unable to find meta.buildTimestamp value");
    json_object* device = Vm_Json_GetJsonPropertyIfType(document, "device", json_type_object);
    if (device == nullptr) return VM_ERROR_APP("Unable to find `device` section");
    json_object* kelo = Vm_Json_GetJsonPropertyIfType(device, "kelo", json_type_object);
    if (kelo == nullptr) return VM_ERROR_APP("Unable to find `device/kelo` section");
    if (!__GetInt(kelo, "keloid", 0, 0xFFFF, &pMeta->KeloId))
        return VM_ERROR_APP("Unable to read kelo adress from config");
    return nullptr;
}

// The container of a JSON upload: the oem is meta.id up to its first "_",
// the device name the other pieces joined by blanks.
VmError* __CreateCbor(const char* jsonText, size_t length, const BacnetMeta& meta, sds* pContainer) {
    std::string id = meta.Id, oem, device;
    if (id.empty()) {
        oem = "VEMRA";
    } else {
        size_t cut = id.find('_');
        oem = id.substr(0, cut);
        while (cut != std::string::npos) {
            size_t next = id.find('_', cut + 1);
            if (!device.empty() || cut > oem.size()) device += ' ';
            device += id.substr(cut + 1, next == std::string::npos ? std::string::npos : next - cut - 1);
            cut = next;
        }
    }
    VM_SYSLOG_DEBUG("creating cbor file for oem=%s, device=%s", oem.c_str(), device.c_str());
    uint32_t version = (uint32_t)meta.VersionMr;
    char versionText[32];
    snprintf(versionText, sizeof(versionText), "%u.%u.%u", version >> 24, (version >> 16) & 0xFF,
             (version >> 8) & 0xFF);
    CborBufferGuard buffer;
    VM_TRY(buffer.Init());
    VmCborBuffer* b = &buffer.B;
    VM_TRY(Vm_CborBuffer_WriteArrayHead(b, 8));
    VM_TRY(Vm_CborBuffer_WriteString(b, device.data(), device.size()));
    VM_TRY(Vm_CborBuffer_WriteString(b, oem.data(), oem.size()));
    VM_TRY(Vm_CborBuffer_WriteUInteger(b, (uint64_t)meta.KeloId));
    VM_TRY(Vm_CborBuffer_WriteCString(b, versionText));
    VM_TRY(Vm_CborBuffer_WriteUInteger(b, version));
    VM_TRY(Vm_CborBuffer_WriteUInteger(b, (uint64_t)meta.BuildTimestamp));
    VM_TRY(Vm_CborBuffer_WriteString(b, jsonText, length));
    VM_TRY(Vm_CborBuffer_WriteNull(b));
    *pContainer = sdsnewlen(b->Bytes, b->WriteIndex);
    if (*pContainer == nullptr) return VM_ERROR_APP("Unable to allocate container");
    return nullptr;
}

// ---- state ------------------------------------------------------------------------------------

VmError* __Bacnet_CreateConfigInfoJsonObject(json_object* config, json_object** pInfo) {
    json_object* meta = Vm_Json_GetJsonPropertyIfType(config, "meta", json_type_object);
    if (meta == nullptr) return VM_ERROR_APP("bad/no meta object");
    const char* id = Vm_Json_GetJsonPropertyIfString(meta, "id");
    if (id == nullptr) return VM_ERROR_APP("no id");
    const char* versionHr = Vm_Json_GetJsonPropertyIfString(meta, "versionHr");
    if (versionHr == nullptr) return VM_ERROR_APP("no versionHr");
    json_object* versionMr = Vm_Json_GetJsonPropertyIfType(meta, "versionMr", json_type_int);
    if (versionMr == nullptr) return VM_ERROR_APP("no versionMr");
    json_object* buildTimestamp = Vm_Json_GetJsonPropertyIfType(meta, "buildTimestamp", json_type_int);
    if (buildTimestamp == nullptr) return VM_ERROR_APP("no buildTimestamp");
    const char* description = Vm_Json_GetJsonPropertyIfString(meta, "description");
    if (description == nullptr) return VM_ERROR_APP("no description");
    JsonPtr info(json_object_new_object());
    if (!info) return VM_ERROR_APP("no mem");
    json_object_object_add(info.get(), "id", json_object_new_string(id));
    json_object_object_add(info.get(), "versionHr", json_object_new_string(versionHr));
    json_object_object_add(info.get(), "versionMr", json_object_new_int64(json_object_get_int64(versionMr)));
    json_object_object_add(info.get(), "buildTimestamp",
                           json_object_new_int64(json_object_get_int64(buildTimestamp)));
    json_object_object_add(info.get(), "description", json_object_new_string(description));
    json_object_object_add(info.get(), "hash", json_object_new_string(""));
    *pInfo = info.release();
    return nullptr;
}

// The summary of a configuration file; null when it is missing, does not
// parse or lacks a piece. A file that is JSON but no object is an error.
VmError* __ReadConfigSummary(const char* path, json_object** pSummary) {
    *pSummary = nullptr;
    SdsGuard text;
    VmErrorPtr readError(__ReadUploadedFile(path, &text.Text));
    if (readError) return nullptr;
    JsonGuard document;
    VmErrorPtr parseError(__ParseJsonText(text.Text, sdslen(text.Text), &document.Object));
    if (parseError) return nullptr;
    if (!json_object_is_type(document.Object, json_type_object))
        return VM_ERROR_APP("BACnet config should be an object");
    VmErrorPtr summaryError(__Bacnet_CreateConfigInfoJsonObject(document.Object, pSummary));
    return nullptr;
}

VmError* __CreateBacnetState(WebapiRequest* request, json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr ptr = __VemraSection("bacnet");
    bool enabled = false;
    int instance = 0, port = 47808;
    Vm_Uci_LookupBooleanOption(uci, &ptr, "enabled", &enabled);
    if (!Vm_Uci_LookupIntOption(uci, &ptr, "deviceInstance", &instance)) instance = 0;
    if (!Vm_Uci_LookupIntOption(uci, &ptr, "devicePort", &port)) port = 47808;
    JsonGuard installed, uploaded;
    VM_TRY(__ReadConfigSummary(kInstalledJson, &installed.Object));
    VM_TRY(__ReadConfigSummary(kUploadedJson, &uploaded.Object));
    JsonPtr result(json_object_new_object());
    if (!result) return VM_ERROR_APP("Unable to allocate result object");
    json_object_object_add(result.get(), "enabled", json_object_new_boolean(enabled));
    json_object_object_add(result.get(), "deviceInstance", json_object_new_int(instance));
    json_object_object_add(result.get(), "devicePort", json_object_new_int(port));
    json_object_object_add(result.get(), "installedConfig", installed.Release());
    json_object_object_add(result.get(), "uploadedConfig", uploaded.Release());
    *pResult = result.release();
    return nullptr;
}

bool __CheckIntParameter(WebapiValidator* v, json_object* params, const char* name, int64_t minimum,
                         int64_t maximum, int* pValue) {
    if (!__SelectParameter(v, params, name)) return false;
    SdsGuard type(sdscatprintf(sdsempty(), "Parameter '%s' must be an integer", name));
    SdsGuard range(sdscatprintf(sdsempty(), "Parameter '%s' must be in range of %lld to %lld", name,
                                (long long)minimum, (long long)maximum));
    __ValidateNotNull(v, false, type.Text);
    __ValidateType(v, json_type_int, type.Text);
    __ValidateIntRange(v, minimum, maximum, range.Text);
    bool valid = false;
    *pValue = __GetValidatedInt(v, &valid);
    return valid;
}

}  // namespace

VmError* __CheckBacnetUpload(const void* bytes, size_t length, sds* pJsonText, sds* pContainer) {
    SdsGuard jsonText, container;
    bool isContainer = length > 0 && ((const uint8_t*)bytes)[0] == 0x88;
    if (isContainer) {
        VM_TRY(__GetJsonFromCbor(bytes, length, &jsonText.Text));
        container.Text = sdsnewlen(bytes, length);
    } else {
        jsonText.Text = sdsnewlen(bytes, length);
    }
    if (jsonText.Text == nullptr || (isContainer && container.Text == nullptr))
        return VM_ERROR_APP("Unable to allocate upload");
    JsonGuard document;
    VM_TRY(__ParseJsonText(jsonText.Text, sdslen(jsonText.Text), &document.Object));
    BacnetMeta meta{};
    VM_TRY(__CheckConfigDocument(document.Object, &meta));
    if (!isContainer) VM_TRY(__CreateCbor(jsonText.Text, sdslen(jsonText.Text), meta, &container.Text));
    *pJsonText = jsonText.Release();
    *pContainer = container.Release();
    return nullptr;
}

VmError* __ProcessBacnetGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*,
                                            json_object** pResult) {
    return VM_ERROR_TRACE(__CreateBacnetState(request, pResult));
}

VmError* __ProcessBacnetSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                            json_object** pResult) {
    bool enabled = false, given[3] = {};
    int instance = 0, port = 0;
    {
        WebapiValidatorGuard check;
        given[0] = __CheckBooleanParameter(&check.V, params, "enabled", &enabled);
        given[1] = __CheckIntParameter(&check.V, params, "deviceInstance", 0, kMaxDeviceInstance, &instance);
        given[2] = __CheckIntParameter(&check.V, params, "devicePort", 1, 65535, &port);
        VM_TRY(__GetValidationError(&check.V));
    }
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    if (given[0] && enabled) VM_TRY(__CheckServerExclusion(uci, "modbus", "Unable to get Modbus configuration"));
    int changes = 0;
    if (given[0] || given[1] || given[2]) {
        uci_ptr ptr = __VemraSection("bacnet");
        VM_TRY(Vm_Uci_AddSectionIfMissing(uci, &ptr, "bacnet", "bacnet", &changes));
        if (given[0]) VM_TRY(Vm_Uci_UpdateBooleanOption(uci, &ptr, "enabled", enabled, &changes));
        if (given[1]) VM_TRY(Vm_Uci_UpdateIntOption(uci, &ptr, "deviceInstance", instance, &changes));
        if (given[2]) VM_TRY(Vm_Uci_UpdateIntOption(uci, &ptr, "devicePort", port, &changes));
    }
    if (changes > 0) {
        VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
        VM_TRY(__RunCommandWaited("vemra-worker --restartBacnetGateway > /dev/null 2>&1",
                                  "Unable to reconfigure BACnet"));
    }
    return VM_ERROR_TRACE(__CreateBacnetState(request, pResult));
}

VmError* __ProcessBacnetUploadConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                               json_object** pResult) {
    const char* config = __GetStringMember(params, "config");
    if (config == nullptr) return VM_ERROR_APP("Unable to get parameter 'config'");
    SdsGuard bytes, jsonText, container;
    VM_TRY(Vm_SdsUtils_Base64Decode(config, &bytes.Text));
    VM_TRY(__CheckBacnetUpload(bytes.Text, sdslen(bytes.Text), &jsonText.Text, &container.Text));
    VM_TRY(__PrepareUploadDirectory());
    VM_SYSLOG_DEBUG("writing json to %s", kUploadedJson);
    VM_TRY(Vm_FileUtils_WriteToFile(jsonText.Text, sdslen(jsonText.Text), kUploadedJson));
    VM_TRY(Vm_FileUtils_WriteToFile(container.Text, sdslen(container.Text), kUploadedContainer));
    return VM_ERROR_TRACE(__CreateBacnetState(request, pResult));
}

VmError* __ProcessBacnetApplyConfigRpcRequest(WebapiRequest* request, const char*, json_object*,
                                              json_object** pResult) {
    // The container holds the JSON text: both are installed from one checked read of it.
    SdsGuard bytes, jsonText, container;
    VM_TRY(__ReadUploadedFile(kUploadedContainer, &bytes.Text));
    VM_TRY(__CheckBacnetUpload(bytes.Text, sdslen(bytes.Text), &jsonText.Text, &container.Text));
    VM_TRY(Vm_FileUtils_WriteToFile(jsonText.Text, sdslen(jsonText.Text), kInstalledJson));
    VM_TRY(Vm_FileUtils_WriteToFileWithFlags(container.Text, sdslen(container.Text), kInstalledContainer,
                                             VM_FILE_WRITE_DURABLE));
    VM_TRY(Vm_FileUtils_RemoveFile(kUploadedJson));
    VM_TRY(Vm_FileUtils_RemoveFile(kUploadedContainer));
    VM_TRY(__RunCommandWaited("vemra-worker --restartBacnetGateway > /dev/null 2>&1",
                              "Unable to reconfigure BACnet daemon"));
    return VM_ERROR_TRACE(__CreateBacnetState(request, pResult));
}

VmError* __ProcessBacnetDiscardConfigRpcRequest(WebapiRequest* request, const char*, json_object*,
                                                json_object** pResult) {
    VM_TRY(Vm_FileUtils_RemoveFile(kUploadedJson));
    VM_TRY(Vm_FileUtils_RemoveFile(kUploadedContainer));
    return VM_ERROR_TRACE(__CreateBacnetState(request, pResult));
}
