// The VPN client's handling of what the portal sends: the encrypted answer,
// its members, and the OpenVPN configuration, which OpenVPN runs as root.
#pragma once

#include <stddef.h>

#include <openssl/evp.h>

#include "sds.h"
#include "vm-error.h"

// The members of a decrypted portal answer; each null when absent. The
// tokens are secrets: the answer is wiped when it is finalised.
struct VpnPortalAnswer {
    sds Certificate = nullptr;
    sds CertificateChain = nullptr;
    sds AccessToken = nullptr;
    sds OwnershipUserEmail = nullptr;
    sds Phase = nullptr;
    sds ApiToken = nullptr;
    sds OpenvpnConfig = nullptr;
};
void Worker_Vpn_FinalizeAnswer(VpnPortalAnswer* answer);

// The portal's reply body: a JSON object whose "result" is a PEM PKCS#7
// enveloped-data structure encrypted to `key`; *outPlain receives the
// decrypted content (the caller wipes and frees it).
VmError* Worker_Vpn_DecryptReply(const char* body, size_t length, EVP_PKEY* key, sds* outPlain);

// The decrypted content: a JSON object of optional string members. The
// OpenVPN configuration in it must pass Worker_Vpn_CheckConfig.
VmError* Worker_Vpn_ParseAnswer(const char* text, size_t length, VpnPortalAnswer* answer);

// Refuses a configuration with a line that would make OpenVPN, running as
// root, start a program, load code into itself, open its management
// interface, read further configuration, or write files at paths of the
// configuration's choosing: scripts and plug-ins (up, down, plugin, ...),
// script-security above 1, and the like. The pid file is ours (the command
// line names it after the configuration, which wins).
VmError* Worker_Vpn_CheckConfig(const char* text, size_t length);

// The configuration for display: the content of inline blocks that hold
// keys or passwords (<key>, <secret>, <tls-auth>, ...) is left out, their
// tags are kept.
sds Worker_Vpn_RedactConfig(const char* text, size_t length);
