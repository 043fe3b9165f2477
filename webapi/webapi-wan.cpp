// WAN settings and state: wired or wireless uplink, DHCP or static
// addressing, automatic IP recovery. The settings take effect at the task
// runner's next WAN set-up (the boot set-up); nothing is started here.
#include <string.h>

#include "vm-guards.h"
#include "vm-json.h"
#include "vm-uci.h"
#include "webapi-network.h"
#include "webapi-system.h"
#include "webapi-validator.h"

namespace {

constexpr const char* kAddressOptions[] = {"ipaddr", "netmask", "gateway", "dns"};

uci_ptr __Wan() { return __VemraSection("wan"); }

void __AddStringOrNull(json_object* object, const char* name, const char* value) {
    json_object_object_add(object, name, value != nullptr ? json_object_new_string(value) : nullptr);
}

// Members as the setter found them, after every check passed.
struct WanParams {
    bool HasIpRecovery = false;
    bool IpRecovery = false;
};

void __CheckWanConfig(WebapiValidator* v, uci_context* uci, json_object* params, WanParams* out) {
    static const char* const kMedia[] = {"wired", "wireless", nullptr};
    static const char* const kProtocols[] = {"dhcp", "static", nullptr};
    __SelectStringParameter(v, params, "medium");
    __ValidateOneOf(v, kMedia, "Parameter 'medium' must be a valid value");
    __SelectStringParameter(v, params, "proto");
    __ValidateOneOf(v, kProtocols, "Parameter 'proto' must be a valid value");
    bool protoValid = false;
    const char* proto = __GetValidatedString(v, &protoValid);
    uci_ptr wan = __Wan();
    if (!protoValid || proto == nullptr) proto = Vm_Uci_LookupStringOption(uci, &wan, "proto");
    bool dhcp = proto == nullptr || strcmp(proto, "dhcp") == 0;

    for (const char* name : kAddressOptions) {
        SdsPtr required(sdscatprintf(sdsempty(), "Parameter '%s' is required", name));
        SdsPtr type(sdscatprintf(sdsempty(), "Parameter '%s' must be a string", name));
        SdsPtr address(sdscatprintf(sdsempty(), "Parameter '%s' must be an IPv4 address", name));
        bool present = __SelectParameter(v, params, name);
        // A null gateway removes it; the other addresses only mean something
        // with static addressing, where they cannot be removed.
        bool isGateway = strcmp(name, "gateway") == 0;
        if (present) __ValidateNotNull(v, dhcp || isGateway, required.get());
        __ValidateType(v, json_type_string, type.get());
        const char* text = __GetValidatedString(v, nullptr);
        bool isAddress = text != nullptr && (strcmp(name, "dns") == 0 ? __IsIpv4AddressList(text)
                                                                      : __IsIpv4Address(text));
        if (text != nullptr && !isAddress) __AddValidationErrorText(v, address.get());
        // Static addressing needs an address and a netmask, given or stored.
        bool needed = !dhcp && (strcmp(name, "ipaddr") == 0 || strcmp(name, "netmask") == 0);
        if (needed && !present && Vm_Uci_LookupStringOption(uci, &wan, name) == nullptr)
            __AddValidationErrorText(v, required.get());
    }
    out->HasIpRecovery = __CheckBooleanParameter(v, params, "ipRecovery", &out->IpRecovery);
}

VmError* __BuildWanConfig(WebapiRequest* request, JsonPtr* result) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr wan = __Wan();
    result->reset(json_object_new_object());
    if (!*result) return VM_ERROR_APP("Unable to allocate result object");
    const char* medium = Vm_Uci_LookupStringOption(uci, &wan, "medium");
    const char* proto = Vm_Uci_LookupStringOption(uci, &wan, "proto");
    __AddStringOrNull(result->get(), "medium", medium != nullptr ? medium : "wired");
    __AddStringOrNull(result->get(), "proto", proto != nullptr ? proto : "dhcp");
    for (const char* name : kAddressOptions)
        __AddStringOrNull(result->get(), name, Vm_Uci_LookupStringOption(uci, &wan, name));
    bool recovery = false;
    Vm_Uci_LookupBooleanOption(uci, &wan, "ipRecovery", &recovery);
    json_object_object_add(result->get(), "ipRecovery", json_object_new_boolean(recovery));
    return nullptr;
}

}  // namespace

VmError* __ProcessWanGetConfigRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    JsonPtr result;
    VM_TRY(__BuildWanConfig(request, &result));
    *pResult = result.release();
    return nullptr;
}

VmError* __ProcessWanSetConfigRpcRequest(WebapiRequest* request, const char*, json_object* params,
                                         json_object** pResult) {
    uci_context* uci = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    WanParams given;
    {
        WebapiValidatorGuard check;
        __CheckWanConfig(&check.V, uci, params, &given);
        VM_TRY(__GetValidationError(&check.V));
    }
    uci_ptr wan = __Wan();
    int changes = 0;
    for (const char* name : {"medium", "proto"})
        if (const char* value = __GetStringMember(params, name))
            VM_TRY(Vm_Uci_UpdateStringOption(uci, &wan, name, value, &changes));
    for (const char* name : kAddressOptions) {
        json_object* value = nullptr;
        if (!json_object_object_get_ex(params, name, &value)) continue;
        // Null reaches here only for the gateway (removed) and, with DHCP,
        // for the others (left alone).
        if (value == nullptr && strcmp(name, "gateway") != 0) continue;
        VM_TRY(Vm_Uci_UpdateStringOption(uci, &wan, name, value != nullptr ? json_object_get_string(value) : nullptr,
                                         &changes));
    }
    VM_TRY(__UpdateGivenBoolean(uci, &wan, "ipRecovery", given.HasIpRecovery, given.IpRecovery, &changes));
    if (changes > 0) VM_TRY(__SaveAndCommitVemra(uci, "Unable to save package", "Unable to commit package"));
    return VM_ERROR_TRACE(__ProcessWanGetConfigRpcRequest(request, nullptr, nullptr, pResult));
}

VmError* __ProcessWanGetStateRpcRequest(WebapiRequest* request, const char*, json_object*, json_object** pResult) {
    uci_context* uci = nullptr;
    uci_context* state = nullptr;
    VM_TRY(__GetUciContext(request, &uci));
    uci_ptr wan = __Wan();
    const char* medium = Vm_Uci_LookupStringOption(uci, &wan, "medium");
    bool wireless = medium != nullptr && strcmp(medium, "wireless") == 0;
    JsonGuard status;
    VM_TRY(__CallUbus(request, wireless ? "network.interface.wwan" : "network.interface.wan", "status", nullptr,
                      &status.Object));
    JsonPtr result(json_object_new_object());
    if (!result) return VM_ERROR_APP("Unable to allocate result object");
    json_object* addresses = Vm_Json_GetJsonPropertyIfType(status.Object, "ipv4-address", json_type_array);
    json_object* first = addresses != nullptr && json_object_array_length(addresses) > 0
                             ? json_object_array_get_idx(addresses, 0)
                             : nullptr;
    const char* ipaddr = Vm_Json_GetJsonPropertyIfString(first, "address");
    const char* device = Vm_Json_GetJsonPropertyIfString(status.Object, "device");
    JsonPtr config;
    VM_TRY(__BuildWanConfig(request, &config));
    SdsGuard mac;
    if (device != nullptr) VM_TRY(__ReadDeviceMacAddress(device, &mac.Text));
    VM_TRY(__GetStateUciContext(request, &state));
    uci_ptr wanState = __Wan();
    const char* connectivity = Vm_Uci_LookupStringOption(state, &wanState, "connectivity");

    json_object_object_add(result.get(), "status", json_object_get(status.Object));
    json_object_object_add(result.get(), "config", config.release());
    __AddStringOrNull(result.get(), "ipaddr", ipaddr);
    __AddStringOrNull(result.get(), "device", device);
    __AddStringOrNull(result.get(), "macaddr", mac.Text);
    __AddStringOrNull(result.get(), "connectivity", connectivity != nullptr ? connectivity : "0:unknown");
    *pResult = result.release();
    return nullptr;
}
