// The web API's methods of the uplink and the radio (WAN, Wi-Fi radio,
// access point, station) and of the ways in from outside (remote bus access
// over Kelo/TCP, the VPN through the portal, SSH).
//
// Getters read package "vemra" (and the run-time state tree) and the live
// state of the system bus; setters check every parameter first, write only
// the options that change, save and commit only when something changed, and
// then start the task runner: the Wi-Fi set-ups in the background (the
// answer reaches the browser before the radio restarts), the VPN and SSH
// actions waited for. A task runner that cannot be started, or that ran and
// failed, is an error answer; the settings stay stored.
//
// Keys and passwords are stored encrypted by the secret store. The access
// point's key is answered only by its configuration getter; no state answer
// carries a key or password.
//
// Handlers have the form of `WebapiMethodHandler` (webapi.h).
#pragma once

#include <stddef.h>

#include "webapi-validator.h"
#include "webapi.h"

struct uci_ptr;

// ---- WAN ------------------------------------------------------------------------------

VmError* __ProcessWanGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWanGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWanSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

// ---- Wi-Fi --------------------------------------------------------------------------------

VmError* __ProcessWifiGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiApGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiApGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiApSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiApGetAssocListRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiApSetIpAddrRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiStaGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiStaGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiStaSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiStaScanRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiStaJoinRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessWifiStaLeaveRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);

// The state shared by the access point and the station: {networkStatus,
// iwinfoResult} of the interface and radio device; a bus call that fails or
// answers no object leaves its member null.
VmError* __ProcessWifiXxxGetStateRpcRequest(WebapiRequest* Request, const char* Interface, const char* Device,
                                            json_object** pResultObject);
// The MAC address text of a network device as the kernel reports it (its
// line end included), from "/sys/class/net/<device>/address"; a name that is
// not a plain device name is refused.
VmError* __ReadDeviceMacAddress(const char* Device, sds* pText);
// The bus call of a Wi-Fi or interface object: an error when it fails; the
// reply (null when the method answered without data) goes to the slot.
VmError* __CallUbus(WebapiRequest* Request, const char* Path, const char* Method, json_object* Params,
                    json_object** pReply);

// ---- checks shared by the setters ---------------------------------------------------------

// Selects an optional boolean member: a JSON boolean or a text the validator
// converts; null and anything else add "Parameter '<name>' must be a
// boolean". Returns whether the member is given and valid, with its value.
bool __CheckBooleanParameter(WebapiValidator* Validator, json_object* Params, const char* Name, bool* pValue);
// Selects an optional text member: null and other types add "Parameter
// '<name>' must be a string"; the chain stays open for further checks.
void __SelectStringParameter(WebapiValidator* Validator, json_object* Params, const char* Name);
// Writes the option "1" or "0" when the boolean member is given.
VmError* __UpdateGivenBoolean(struct uci_context* Uci, struct uci_ptr* Section, const char* Option, bool Given,
                              bool Value, int* pChanges);
// A record of section `Section` in package "vemra".
struct uci_ptr __VemraSection(const char* Section);

// A dotted IPv4 address: four decimal numbers 0 to 255 without leading zeros.
bool __IsIpv4Address(const char* Text);
// One or more IPv4 addresses separated by single commas, nothing else.
bool __IsIpv4AddressList(const char* Text);
// A Wi-Fi key that fits the encryption: "wep" 5 or 13 characters or 10 or
// 26 hexadecimal digits; "psk" and "psk2" 8 to 63 characters or 64
// hexadecimal digits; characters are printable ASCII. "none" takes any key.
bool __IsWifiKeyForEncryption(const char* Encryption, const char* Key, size_t Length);
// A key for a network whose encryption is not known (or "none"): one that
// "psk" and "psk2" take (8 to 63 printable ASCII characters or 64
// hexadecimal digits), whatever encryption takes it later.
bool __IsWifiKeyOfAnyEncryption(const char* Key, size_t Length);
// The message of a key that __IsWifiKeyOfAnyEncryption refuses.
const char* __WifiKeyOfAnyEncryptionMessage(const char* Key, size_t Length);
// The "ssid" member selected in the validator, when present: 2 to 32 bytes
// of printable ASCII or other UTF-8 characters, no control character
// ("Parameter 'ssid' must consist of 2 to 32 characters").
void __ValidateWifiSsid(WebapiValidator* V);
// The message of a key that does not fit the encryption.
const char* __WifiKeyMessage(const char* Encryption);

// ---- remote access, VPN, SSH -------------------------------------------------------------------

VmError* __ProcessRemoteGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessRemoteGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessRemoteSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessRemoteChangePasswordRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessVpnGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessVpnGetStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessVpnSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessVpnRecoverRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessVpnUpdatePortalStateRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessVpnRerollAccessTokenRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSshGetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
VmError* __ProcessSshSetConfigRpcRequest(WebapiRequest*, const char*, json_object*, json_object**);
// {enabled} of a section whose option "enabled" must exist ("Unable to
// lookup enabled").
VmError* __BuildEnabledConfig(WebapiRequest* Request, const char* Section, json_object** pResultObject);
// Checks the optional boolean "enabled" and stores it in the section;
// saves and commits when it changed.
VmError* __StoreEnabled(WebapiRequest* Request, const char* Section, json_object* Params);
