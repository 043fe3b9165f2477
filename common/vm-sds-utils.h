// Byte and text helpers over `sds` strings.
//
// Encoders and decoders (hex, C byte list, hex dump, Base64, URL escaping,
// form parameters), whole reads of descriptors, files and stdio streams,
// running a shell command, socket address text, the libcurl write callback
// and SHA-256 in hex.
//
// Every string handed out is a new `sds` owned by the caller (free it with
// sdsfree or Vm_SdsUtils_Free). An out slot must be empty (null) on entry;
// on failure it stays empty. The encoders' out slot may itself be null: the
// result is then dropped at once. Errors are category "App" unless a
// function says "Posix".
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "sds.h"
#include "vm-error.h"

struct sockaddr;

// Frees the string in the slot and clears the slot; a null slot or an
// empty slot is ignored.
void Vm_SdsUtils_Free(sds* slot);

// ---- encoders ----------------------------------------------------------------
// Input: `length` bytes at `bytes` (null only when length is 0).
// A result too large for memory gives "Unable to allocate string".

// Two lower-case hex digits per byte, nothing between.
VmError* Vm_SdsUtils_HexEncode(const void* bytes, size_t length, sds* out);
// "0x%02x, " per byte, a newline after every 16th byte when more follow;
// the text ends with ", " (empty for no bytes).
VmError* Vm_SdsUtils_CDumpEncode(const void* bytes, size_t length, sds* out);
// Lines of up to 16 bytes: "0x%08X:" with the offset of the line's first
// byte, " %02X" per byte, then a newline. No bytes give a single newline.
VmError* Vm_SdsUtils_HexDumpEncode(const void* bytes, size_t length, sds* out);
// Standard Base64 ("A-Za-z0-9+/", "=" fill) on one line.
VmError* Vm_SdsUtils_Base64Encode(const void* bytes, size_t length, sds* out);
// The same characters in lines of `width` rounded up to a multiple of 4
// characters (each line holds ((width + 3) / 4) * 3 input bytes), joined
// by single "\n": no newline before the first or after the last line.
// A width below 1 gives one line.
VmError* Vm_SdsUtils_Base64EncodeMultiline(const void* bytes, size_t length, int width, sds* out);
// SHA-256 of the bytes, or of a file's content, as 64 lower-case hex digits.
VmError* Vm_SdsUtils_HexEncodeSha256Hash(const void* bytes, size_t length, sds* out);
VmError* Vm_SdsUtils_HexEncodeSha256HashFromFile(const char* path, sds* out);

// ---- decoders and escaping ---------------------------------------------------

// Decodes Base64 text leniently: characters outside the alphabet (newlines,
// blanks, "-", "_", bytes of 128 and above) are skipped, every 4 symbols
// make a group (a "=" in the third or fourth place drops the matching output
// byte), text after a fill symbol is decoded as further groups, and 1 to 3
// symbols left at the end are dropped. Bad input is never an error; only
// memory running out is.
VmError* Vm_SdsUtils_Base64Decode(const char* text, sds* out);
// Replaces the string in `scratch` (a new one when the slot is empty) by the
// URL escape of `text`: "A-Za-z0-9-._~" are copied, every other byte becomes
// "%XX" in upper-case hex.
VmError* Vm_SdsUtils_UrlEscapeString(const char* text, sds* scratch);
// Appends "name=value" to the form body in `body`, both escaped, preceded
// by "&" when the body is not empty. `scratch` is working space as above.
VmError* Vm_SdsUtils_AppendFormParams(sds* body, sds* scratch, const char* name, const char* value);
// Appends `text` as one shell word in single quotes (a quote inside becomes
// '\''), so that no value can change what the shell runs. Use it for every
// piece of a command line that comes from outside.
VmError* Vm_SdsUtils_AppendShellQuoted(sds* slot, const char* text);

// ---- building strings --------------------------------------------------------

// libcurl write callback (CURLOPT_WRITEFUNCTION, with an `sds*` slot as
// CURLOPT_WRITEDATA): appends size * count bytes and returns that number,
// or returns 0 when they cannot be stored, which makes libcurl fail the
// transfer instead of losing data.
size_t Vm_SdsUtils_AppendCurlData(char* data, size_t size, size_t count, void* slot);
// An empty string with room for `capacity` bytes
// ("Unable to create empty sds", "Unable to grow sds").
VmError* Vm_SdsUtils_CreateWithCapacity(size_t capacity, sds* out);
// Appends bytes to the string in the slot (an empty slot gets a new string):
// "Null pointer" for a null slot, "Out of memory" when it cannot grow.
VmError* Vm_SdsUtils_AppendBuffer(sds* slot, const void* bytes, size_t length);

// ---- whole reads -------------------------------------------------------------
// Everything up to end of input. A failed read is a "Posix" error "Unable to
// read string" and hands out nothing. The file variant gives "Unable to open
// file: <path>" when the file cannot be opened.

VmError* Vm_SdsUtils_ReadWholeFd(int fd, sds* out);
VmError* Vm_SdsUtils_ReadWholeFile(const char* path, sds* out);
VmError* Vm_SdsUtils_ReadWholeStream(FILE* stream, sds* out);

// ---- commands and addresses --------------------------------------------------

// Runs `command` through the shell (popen) and collects its whole standard
// output into `out` (may be null: the output is dropped). Errors only when
// the command cannot be started or its output not read ("Empty command" for
// null, "Unable to execute command '<command>'"); a command that runs and
// fails is no error. Its exit status goes to `outExitStatus` when given:
// the exit code, 128 + the signal number when a signal ended it, -1 when it
// cannot be known (SIGCHLD ignored, for instance). Quote every argument that
// comes from outside with Vm_SdsUtils_AppendShellQuoted.
VmError* Vm_SdsUtils_ExecuteCommand(const char* command, sds* out, int* outExitStatus = nullptr);

// The numeric text of an IPv4 or IPv6 socket address and its port in host
// order; both outs optional. `address` points at a whole sockaddr_in or
// sockaddr_in6 as its family says (a sockaddr_storage from accept or
// recvfrom will do). Other families give "Unexpected address family %d".
VmError* Vm_SdsUtils_FormatAddress(const struct sockaddr* address, int* outPort, sds* outText);
