// An OpenVPN configuration file read the way OpenVPN 2.6 reads it, for the
// task runner, which checks the configuration that the VPN portal hands out
// before OpenVPN runs it as root, and for every place that shows a stored
// configuration (the VPN state dump, the support report), which leaves out
// the keys in its inline blocks.
//
// How OpenVPN 2.6 reads a configuration file, as followed here:
// - Lines are read with fgets into 257 bytes; a line of 256 bytes or more,
//   its line end included, is an error. A UTF-8 byte-order mark at the start
//   of the first line is skipped. The text of a line ends at a NUL byte.
// - A line is split into at most 16 words at blanks (C isspace). '#' or ';'
//   where a word would begin starts a comment. "..." holds blanks and takes
//   the escapes \\, \" and \<blank>; '...' holds everything up to the next '
//   as it stands. Outside single quotes a backslash makes a following \, "
//   or blank part of the word; before anything else it is an error, as is an
//   open quote at the line's end. Quotes end a word: "a"b is two words.
// - A leading "--" is dropped from the first word (of 3 bytes or more).
// - A line whose only word is "<tag>" opens an inline block: the lines up to
//   the first one that starts, after blanks, with "</tag>" are the option's
//   argument; the rest of that line is dropped. Block lines are read with
//   fgets into 256 bytes, so a line of 255 bytes or more is taken in pieces,
//   and each piece is tested for the end tag. No end tag is an error.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "sds.h"

// The longest option line that OpenVPN reads whole, its line end included.
constexpr size_t VM_OPENVPN_MAX_LINE = 255;

// One option as OpenVPN takes it. An inline block's text may hold a key: it
// is wiped when the option goes.
struct VmOpenVpnOption {
    int Line = 0;
    // The name (without a leading "--"), then the arguments; for an inline
    // block, its name alone.
    std::vector<std::string> Words;
    bool IsInline = false;
    std::string Content;  // an inline block's text

    VmOpenVpnOption() = default;
    ~VmOpenVpnOption();
    VmOpenVpnOption(const VmOpenVpnOption&) = delete;
    VmOpenVpnOption& operator=(const VmOpenVpnOption&) = delete;
};

// Takes one option; returns the reason of a refusal, or an empty text.
using VmOpenVpnOptionHandler = std::string (*)(const VmOpenVpnOption& option, void* userData);

// Reads `text` as OpenVPN reads a configuration file and hands each option
// to `onOption` in order. Returns the first reason of a refusal ("line N
// ..."): a text that OpenVPN would not read (a NUL byte, a line too long, a
// quote or backslash it refuses, a block without its end tag) or the
// handler's; an empty text when every option was taken.
std::string Vm_OpenVpn_ReadOptions(std::string_view text, VmOpenVpnOptionHandler onOption, void* userData);

// A word from outside as a message may show it: printable ASCII without '"'
// (anything else becomes '?'), at most 40 characters.
std::string Vm_OpenVpn_ShownWord(std::string_view word);

// The configuration for display: the content of inline blocks other than
// certificates (<key>, <tls-auth>, <tls-crypt>, ...) is left out, their tags
// are kept; blocks are found as OpenVPN finds them, whatever the rest of
// the text holds.
sds Vm_OpenVpn_RedactConfig(const char* text, size_t length);
