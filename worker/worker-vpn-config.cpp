// The OpenVPN configuration that the portal hands out. OpenVPN runs it as
// root, so it is never passed on as received: it is read the way OpenVPN
// 2.6 reads a configuration file (vm-openvpn-config), every option must be
// one that a client tunnel to the portal's server needs, with arguments of
// the expected shape, and the file OpenVPN reads is written anew from what
// was accepted. What OpenVPN reads is then exactly what was checked.
#include <arpa/inet.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm-crypto.h"
#include "vm-openvpn-config.h"
#include "worker-vpn.h"

namespace {

// C isspace in the C locale.
bool __IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A string that may hold key material: wiped when it goes.
struct SecretText {
    std::string Text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { Vm_Crypto_ZeroMemory(Text.data(), Text.size()); }
};

std::string __At(int line) { return "line " + std::to_string(line); }

// ---- what an option may say ------------------------------------------------------------

using Arguments = std::span<const std::string>;

bool __IsWordOf(std::string_view word, std::string_view list) {
    while (!list.empty()) {
        size_t end = list.find(' ');
        if (list.substr(0, end) == word) return true;
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return false;
}

bool __IsMadeOf(std::string_view word, std::string_view extra, size_t maxLength) {
    if (word.empty() || word.size() > maxLength) return false;
    for (char c : word) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool __IsNumberIn(std::string_view word, long min, long max) {
    if (word.empty() || word.size() > 9) return false;
    long value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= min && value <= max;
}

bool __IsNumber(std::string_view word) { return __IsNumberIn(word, 0, 999999999); }
bool __IsPort(std::string_view word) { return __IsNumberIn(word, 1, 65535); }

bool __IsProto(std::string_view word) {
    return __IsWordOf(word, "udp udp4 udp6 tcp tcp4 tcp6 tcp-client tcp4-client tcp6-client");
}

// A host name or an address literal.
bool __IsHost(std::string_view word) {
    return __IsMadeOf(word, ".-:", 253) && word.front() != '-' && word.front() != '.';
}

bool __IsIpv4(const std::string& word) {
    in_addr address;
    return inet_pton(AF_INET, word.c_str(), &address) == 1;
}

bool __IsIpv6(const std::string& word) {
    in6_addr address;
    return inet_pton(AF_INET6, word.c_str(), &address) == 1;
}

bool __IsIpv6Network(const std::string& word) {
    size_t slash = word.find('/');
    if (slash == std::string::npos) return __IsIpv6(word);
    return __IsIpv6(word.substr(0, slash)) && __IsNumberIn(std::string_view(word).substr(slash + 1), 0, 128);
}

// A route's network or gateway: an address or one of OpenVPN's names for one.
bool __IsRouteEnd(const std::string& word) {
    return __IsIpv4(word) || __IsWordOf(word, "vpn_gateway net_gateway remote_host");
}

bool __IsCipher(std::string_view word) { return __IsMadeOf(word, "-_", 64) && strcasecmp(std::string(word).c_str(), "none") != 0; }

// A data cipher list: ciphers separated by ':', each may be marked optional with '?'.
bool __IsCipherList(std::string_view word) {
    if (word.empty() || word.size() > 255) return false;
    for (;;) {
        size_t end = word.find(':');
        std::string_view cipher = word.substr(0, end);
        if (cipher.starts_with("?")) cipher.remove_prefix(1);
        if (!__IsCipher(cipher)) return false;
        if (end == std::string_view::npos) return true;
        word.remove_prefix(end + 1);
    }
}

// An OpenSSL cipher, cipher-suite or group list.
bool __IsOpenSslList(std::string_view word) { return __IsMadeOf(word, "-_:+!@=.", 255); }

bool __IsX509Name(std::string_view word) { return __IsMadeOf(word, " .,=_@:/+-", 200) && word.front() != ' '; }

bool __IsTunDevice(std::string_view word) {
    return word.starts_with("tun") && (word.size() == 3 || __IsNumberIn(word.substr(3), 0, 999));
}

bool __IsRedirectFlag(std::string_view word) {
    return __IsWordOf(word, "local autolocal def1 bypass-dhcp bypass-dns block-local ipv6 !ipv4");
}

enum class Content { None, Certificates, PrivateKey, StaticKey };

struct OptionRule {
    const char* Name;
    uint8_t MinArguments;
    uint8_t MaxArguments;
    bool (*Check)(Arguments arguments);  // null: no arguments to check
    Content Inline;                       // what its inline block holds, if it may have one
};

bool __AllNumbers(Arguments a) { return std::all_of(a.begin(), a.end(), [](const std::string& w) { return __IsNumber(w); }); }
bool __Number(Arguments a) { return __IsNumber(a[0]); }
bool __NoFile(Arguments) { return false; }

// The options a client tunnel to the portal's server needs. No option runs
// a program, loads code, sets the environment, changes the user, the
// daemon, the log or the management interface, reads more configuration, or
// reads, writes or sends a file other than the device's own VPN files.
constexpr OptionRule kRules[] = {
    // connection and transport
    {"client", 0, 0, nullptr, Content::None},
    {"tls-client", 0, 0, nullptr, Content::None},
    {"pull", 0, 0, nullptr, Content::None},
    {"nobind", 0, 0, nullptr, Content::None},
    {"persist-key", 0, 0, nullptr, Content::None},
    {"persist-tun", 0, 0, nullptr, Content::None},
    {"remote-random", 0, 0, nullptr, Content::None},
    {"dev", 1, 1, [](Arguments a) { return __IsTunDevice(a[0]); }, Content::None},
    {"dev-type", 1, 1, [](Arguments a) { return a[0] == "tun"; }, Content::None},
    {"topology", 1, 1, [](Arguments a) { return __IsWordOf(a[0], "net30 p2p subnet"); }, Content::None},
    {"proto", 1, 1, [](Arguments a) { return __IsProto(a[0]); }, Content::None},
    {"remote", 1, 3,
     [](Arguments a) {
         return __IsHost(a[0]) && (a.size() < 2 || __IsPort(a[1])) && (a.size() < 3 || __IsProto(a[2]));
     },
     Content::None},
    {"port", 1, 1, [](Arguments a) { return __IsPort(a[0]); }, Content::None},
    {"rport", 1, 1, [](Arguments a) { return __IsPort(a[0]); }, Content::None},
    {"resolv-retry", 1, 1, [](Arguments a) { return __IsNumber(a[0]) || a[0] == "infinite"; }, Content::None},
    {"connect-retry", 1, 2, __AllNumbers, Content::None},
    {"connect-retry-max", 1, 1, __Number, Content::None},
    {"connect-timeout", 1, 1, __Number, Content::None},
    {"server-poll-timeout", 1, 1, __Number, Content::None},
    {"explicit-exit-notify", 0, 1, __AllNumbers, Content::None},
    {"tun-mtu", 1, 1, __Number, Content::None},
    {"mssfix", 0, 1, __AllNumbers, Content::None},
    {"fragment", 1, 1, __Number, Content::None},
    {"sndbuf", 1, 1, __Number, Content::None},
    {"rcvbuf", 1, 1, __Number, Content::None},
    {"comp-lzo", 0, 1, [](Arguments a) { return __IsWordOf(a[0], "yes no adaptive"); }, Content::None},
    {"compress", 0, 1, [](Arguments a) { return __IsWordOf(a[0], "lz4 lz4-v2 lzo stub stub-v2"); }, Content::None},
    {"allow-compression", 1, 1, [](Arguments a) { return __IsWordOf(a[0], "yes no asym"); }, Content::None},
    // TLS and ciphers: keys and certificates inline or the device's own files
    {"ca", 1, 1,
     [](Arguments a) { return a[0] == WORKER_VPN_CA_CRT_FILENAME || a[0] == WORKER_VPN_CRT_CHAIN_FILENAME; },
     Content::Certificates},
    {"cert", 1, 1, [](Arguments a) { return a[0] == WORKER_VPN_CRT_FILENAME; }, Content::Certificates},
    {"key", 1, 1, [](Arguments a) { return a[0] == WORKER_VPN_KEY_FILENAME; }, Content::PrivateKey},
    {"extra-certs", 1, 1, [](Arguments a) { return a[0] == WORKER_VPN_CRT_CHAIN_FILENAME; }, Content::Certificates},
    {"tls-auth", 1, 1, __NoFile, Content::StaticKey},
    {"tls-crypt", 1, 1, __NoFile, Content::StaticKey},
    {"key-direction", 1, 1, [](Arguments a) { return __IsWordOf(a[0], "0 1"); }, Content::None},
    {"remote-cert-tls", 1, 1, [](Arguments a) { return a[0] == "server"; }, Content::None},
    {"verify-x509-name", 1, 2,
     [](Arguments a) { return __IsX509Name(a[0]) && (a.size() < 2 || __IsWordOf(a[1], "subject name name-prefix")); },
     Content::None},
    {"tls-version-min", 1, 2,
     [](Arguments a) { return __IsWordOf(a[0], "1.0 1.1 1.2 1.3") && (a.size() < 2 || a[1] == "or-highest"); },
     Content::None},
    {"tls-version-max", 1, 1, [](Arguments a) { return __IsWordOf(a[0], "1.0 1.1 1.2 1.3"); }, Content::None},
    {"tls-cipher", 1, 1, [](Arguments a) { return __IsOpenSslList(a[0]); }, Content::None},
    {"tls-ciphersuites", 1, 1, [](Arguments a) { return __IsOpenSslList(a[0]); }, Content::None},
    {"tls-groups", 1, 1, [](Arguments a) { return __IsOpenSslList(a[0]); }, Content::None},
    {"tls-cert-profile", 1, 1, [](Arguments a) { return __IsWordOf(a[0], "legacy preferred suiteb"); }, Content::None},
    {"cipher", 1, 1, [](Arguments a) { return __IsCipher(a[0]); }, Content::None},
    {"data-ciphers", 1, 1, [](Arguments a) { return __IsCipherList(a[0]); }, Content::None},
    {"ncp-ciphers", 1, 1, [](Arguments a) { return __IsCipherList(a[0]); }, Content::None},
    {"data-ciphers-fallback", 1, 1, [](Arguments a) { return __IsCipher(a[0]); }, Content::None},
    {"auth", 1, 1, [](Arguments a) { return __IsCipher(a[0]); }, Content::None},
    {"auth-nocache", 0, 0, nullptr, Content::None},
    {"reneg-sec", 1, 2, __AllNumbers, Content::None},
    {"reneg-bytes", 1, 1, __Number, Content::None},
    {"reneg-pkts", 1, 1, __Number, Content::None},
    {"tls-timeout", 1, 1, __Number, Content::None},
    {"hand-window", 1, 1, __Number, Content::None},
    {"tran-window", 1, 1, __Number, Content::None},
    // keepalive and timing
    {"keepalive", 2, 2, __AllNumbers, Content::None},
    {"ping", 1, 1, __Number, Content::None},
    {"ping-restart", 1, 1, __Number, Content::None},
    {"ping-exit", 1, 1, __Number, Content::None},
    {"ping-timer-rem", 0, 0, nullptr, Content::None},
    // routes
    {"route", 1, 4,
     [](Arguments a) {
         return __IsRouteEnd(a[0]) && (a.size() < 2 || __IsIpv4(a[1]) || a[1] == "default") &&
                (a.size() < 3 || __IsRouteEnd(a[2]) || a[2] == "default") &&
                (a.size() < 4 || __IsNumber(a[3]) || a[3] == "default");
     },
     Content::None},
    {"route-ipv6", 1, 3,
     [](Arguments a) {
         return __IsIpv6Network(a[0]) && (a.size() < 2 || __IsIpv6(a[1]) || a[1] == "default") &&
                (a.size() < 3 || __IsNumber(a[2]) || a[2] == "default");
     },
     Content::None},
    {"route-gateway", 1, 1, [](Arguments a) { return __IsIpv4(a[0]) || a[0] == "dhcp"; }, Content::None},
    {"route-metric", 1, 1, __Number, Content::None},
    {"route-delay", 0, 2, __AllNumbers, Content::None},
    {"route-nopull", 0, 0, nullptr, Content::None},
    {"redirect-gateway", 0, 8,
     [](Arguments a) { return std::all_of(a.begin(), a.end(), [](const std::string& w) { return __IsRedirectFlag(w); }); },
     Content::None},
    {"redirect-private", 0, 8,
     [](Arguments a) { return std::all_of(a.begin(), a.end(), [](const std::string& w) { return __IsRedirectFlag(w); }); },
     Content::None},
    // logging; from verbosity 7 on OpenVPN logs key material (the inline
    // tls-auth or tls-crypt key in hex) to the system log
    {"verb", 1, 1, [](Arguments a) { return __IsNumberIn(a[0], 0, 6); }, Content::None},
    {"mute", 1, 1, __Number, Content::None},
    {"mute-replay-warnings", 0, 0, nullptr, Content::None},
    // the pid file the supervision reads (the command line names it too)
    {"writepid", 1, 1, [](Arguments a) { return a[0] == WORKER_VPN_PID_FILENAME; }, Content::None},
};

const OptionRule* __FindRule(std::string_view name) {
    for (const OptionRule& rule : kRules)
        if (name == rule.Name) return &rule;
    return nullptr;
}

// ---- inline content, parsed and written anew ---------------------------------------------

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The memory BIO's bytes appended to `out`, then wiped.
void __TakeBio(BIO* bio, std::string* out) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0) return;
    out->append(data, (size_t)length);
    Vm_Crypto_ZeroMemory(data, (size_t)length);
}

// Whether the PEM reader stopped at the end of the text (no further block).
bool __PemAtEnd() {
    unsigned long last = ERR_peek_last_error();
    bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return atEnd;
}

// One or more PEM certificates and nothing but certificates.
bool __WriteCertificates(std::string_view content, std::string* out) {
    if (content.size() > INT_MAX) return false;
    BioPtr in(BIO_new_mem_buf(content.data(), (int)content.size()));
    BioPtr pem(BIO_new(BIO_s_mem()));
    if (in == nullptr || pem == nullptr) return false;
    int count = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
        bool ok = strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0';
        const unsigned char* end = data;
        X509* crt = ok ? d2i_X509(nullptr, &end, length) : nullptr;
        ok = crt != nullptr && end == data + length && PEM_write_bio_X509(pem.get(), crt) == 1;
        X509_free(crt);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!ok) {
            ERR_clear_error();
            return false;
        }
        count++;
    }
    if (!__PemAtEnd() || count == 0) return false;
    __TakeBio(pem.get(), out);
    return true;
}

// Never asks for a password: an encrypted key is refused.
int __NoPassword(char*, int, int, void*) { return -1; }

// One unencrypted PEM private key.
bool __WritePrivateKey(std::string_view content, std::string* out) {
    if (content.size() > INT_MAX) return false;
    BioPtr in(BIO_new_mem_buf(content.data(), (int)content.size()));
    BioPtr pem(BIO_new(BIO_s_mem()));
    if (in == nullptr || pem == nullptr) return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, __NoPassword, nullptr);
    bool ok = key != nullptr;
    if (ok) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // A second block after the key is not taken.
        if (PEM_read_bio(in.get(), &name, &header, &data, &length) == 1) {
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_clear_free(data, (size_t)length);
            ok = false;
        }
        ok = ok && __PemAtEnd() &&
             PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (ok) __TakeBio(pem.get(), out);
    return ok;
}

// OpenVPN's static key file: comment lines, the head, 256 bytes in hex, the foot.
bool __WriteStaticKey(std::string_view content, std::string* out) {
    constexpr std::string_view kHead = "-----BEGIN OpenVPN Static key V1-----";
    constexpr std::string_view kFoot = "-----END OpenVPN Static key V1-----";
    constexpr size_t kKeyBytes = 256;
    enum { Before, Key, After } state = Before;
    SecretText hex;
    while (!content.empty()) {
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        while (!line.empty() && __IsBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && __IsBlank(line.back())) line.remove_suffix(1);
        if (state == Before) {
            if (line == kHead)
                state = Key;
            else if (!line.empty() && line.front() != '#')
                return false;
        } else if (state == Key) {
            if (line == kFoot) {
                state = After;
            } else {
                for (char c : line) {
                    if (!isxdigit((unsigned char)c)) return false;
                    hex.Text += (char)tolower((unsigned char)c);
                }
            }
        } else if (!line.empty()) {
            return false;
        }
    }
    if (state != After || hex.Text.size() != 2 * kKeyBytes) return false;
    out->append(kHead).append("\n");
    for (size_t i = 0; i < hex.Text.size(); i += 32) out->append(hex.Text, i, 32).append("\n");
    out->append(kFoot).append("\n");
    return true;
}

bool __WriteContent(Content content, std::string_view text, std::string* out) {
    switch (content) {
        case Content::Certificates:
            return __WriteCertificates(text, out);
        case Content::PrivateKey:
            return __WritePrivateKey(text, out);
        case Content::StaticKey:
            return __WriteStaticKey(text, out);
        case Content::None:
            break;
    }
    return false;
}

const char* __ContentName(Content content) {
    switch (content) {
        case Content::Certificates:
            return "PEM certificates";
        case Content::PrivateKey:
            return "an unencrypted PEM private key";
        case Content::StaticKey:
            return "an OpenVPN static key";
        case Content::None:
            break;
    }
    return "";
}

// A word as OpenVPN reads it back: bare when that is unambiguous, else in
// double quotes with \ and " escaped.
void __WriteWord(std::string_view word, std::string* out) {
    if (__IsMadeOf(word, "-_.:/@+=,!?", SIZE_MAX)) {
        out->append(word);
        return;
    }
    *out += '"';
    for (char c : word) {
        if (c == '\\' || c == '"') *out += '\\';
        *out += c;
    }
    *out += '"';
}

// Checks one option and writes it anew; the reason of a refusal, else empty.
std::string __CheckAndWriteOption(const VmOpenVpnOption& option, std::string* out) {
    const std::string& name = option.Words[0];
    const OptionRule* rule = __FindRule(name);
    if (option.IsInline) {
        if (rule == nullptr || rule->Inline == Content::None)
            return __At(option.Line) + ": block <" + Vm_OpenVpn_ShownWord(name) + ">";
        std::string block = "<" + name + ">\n";
        if (!__WriteContent(rule->Inline, option.Content, &block)) {
            Vm_Crypto_ZeroMemory(block.data(), block.size());
            return __At(option.Line) + ": <" + name + "> must hold " + __ContentName(rule->Inline);
        }
        out->append(block).append("</").append(name).append(">\n");
        Vm_Crypto_ZeroMemory(block.data(), block.size());
        return {};
    }
    if (rule == nullptr) return __At(option.Line) + ": option \"" + Vm_OpenVpn_ShownWord(name) + "\"";
    Arguments arguments = std::span(option.Words).subspan(1);
    if (arguments.size() < rule->MinArguments || arguments.size() > rule->MaxArguments)
        return __At(option.Line) + ": option \"" + name + "\" with a wrong number of arguments";
    if (!arguments.empty() && rule->Check != nullptr && !rule->Check(arguments))
        return __At(option.Line) + ": option \"" + name + "\" with an argument not accepted";
    size_t start = out->size();
    out->append(rule->Name);
    for (const std::string& argument : arguments) {
        *out += ' ';
        __WriteWord(argument, out);
    }
    // The line must read back whole.
    if (out->size() - start >= VM_OPENVPN_MAX_LINE) return __At(option.Line) + " is too long";
    *out += '\n';
    return {};
}

}  // namespace

VmError* Worker_Vpn_CheckConfig(const char* text, size_t length, sds* outConfig, const char* what) {
    SecretText written;
    written.Text.reserve(length + 4096);
    auto onOption = [](const VmOpenVpnOption& option, void* out) {
        return __CheckAndWriteOption(option, static_cast<std::string*>(out));
    };
    std::string reason = Vm_OpenVpn_ReadOptions(std::string_view(text, length), onOption, &written.Text);
    if (!reason.empty()) return VM_ERROR_APP("%s refused: %s", what, reason.c_str());
    if (outConfig != nullptr) *outConfig = sdsnewlen(written.Text.data(), written.Text.size());
    return nullptr;
}
