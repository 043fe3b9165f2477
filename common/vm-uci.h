// Reading and writing configuration options with change counting.
//
// The operations work on the caller's configuration context and lookup
// record. The caller zeroes the record and sets its package name and, for a
// named section, its section name; or takes a record filled by a section
// search (package and section found, no names). Each option operation then
// writes the option name (and value) into the record, clears its flags and
// looked-up option and looks it up again, so one record serves any number
// of calls. The same operations serve the configuration tree and the
// run-time state tree (a second context with its own directories).
//
// A record holds the package and section it found, and these win over its
// names in later lookups; a commit or an unload frees them, so after either
// the caller prepares its records afresh.
//
// An empty value deletes the option, as setting it to the empty text does in
// the configuration store.
//
// Change counter: an `int` owned by the caller, null allowed. Each operation
// that writes to the tree adds exactly one; one that finds nothing to change
// leaves it alone. Callers save and commit a package only when it is above 0.
#pragma once

#include <uci.h>

#include "vm-error.h"

// Value of a string option (name null: the record's option as it is); null
// when the option is missing, is a list or the lookup fails.
const char* Vm_Uci_LookupStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName);
// Whether the option exists; out = false only for the exact text "0" (and
// for a missing option), true for any other text, the empty one included.
bool Vm_Uci_LookupBooleanOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                bool* outValue);
// Whether the option exists; out = atoi of its text, 0 when missing.
bool Vm_Uci_LookupIntOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName, int* outValue);

// Sets the option, or deletes it for a null value (a missing option is
// success). Neither counts changes.
bool Vm_Uci_SetOrDeleteStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                    const char* value);
// As above, with null taken as the empty text (which deletes as well).
bool Vm_Uci_SetStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                            const char* value);

// Writes the option only when its text differs (null or empty: deletes it
// when it exists); one change when it writes.
VmError* Vm_Uci_UpdateStringOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                   const char* value, int* changes);
// The string update with "1" or "0".
VmError* Vm_Uci_UpdateBooleanOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                    bool value, int* changes);
// The string update with the decimal text of the value.
VmError* Vm_Uci_UpdateIntOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName, int value,
                                int* changes);
// Replaces the list option by values[0..count-1] unless it is a list that
// holds exactly these texts in this order; count 0 deletes it. One change for
// the whole replacement.
VmError* Vm_Uci_UpdateListOption(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                 const char* const* values, int count, int* changes);
// Sets the option only when it does not exist (an empty value writes
// nothing).
VmError* Vm_Uci_SetStringOptionIfMissing(struct uci_context* ctx, struct uci_ptr* ptr, const char* optionName,
                                         const char* value, int* changes);
// Creates the named section of the type in the record's package unless a
// section of that name exists; the record then designates the section.
VmError* Vm_Uci_AddSectionIfMissing(struct uci_context* ctx, struct uci_ptr* ptr, const char* sectionName,
                                    const char* sectionType, int* changes);

// First section of the type in file order (with an option name: the first
// whose string option of that name equals the value). The out record gets
// the package and the section (null when none matched, which is no error)
// and no names.
VmError* Vm_Uci_FindFirstSection(struct uci_context* ctx, const char* packageName, const char* type,
                                 const char* optionName, const char* optionValue, struct uci_ptr* outPtr);
// The section found as above, or a new anonymous section of the type; then
// sets the option when it is missing. Changes are added to the counter.
VmError* Vm_Uci_FindOrAddSection(struct uci_context* Context, const char* PackageName, const char* Type,
                                 const char* OptionName, const char* OptionValue, struct uci_ptr* pPtr,
                                 int* changes);
// The "users" section of package "vemra" whose "username" is the given name.
VmError* Vm_Uci_LookupUserByUsername(struct uci_context* ctx, const char* username, struct uci_ptr* outPtr);
// Unloads the package when it is loaded, so that the next lookup reads it
// from disk again. Records pointing into it are freed with it.
VmError* Vm_Uci_UnloadPackage(struct uci_context* Context, const char* PackageName);

// The context's save directory holds its uncommitted changes: the store
// merges what lies there into every package the context loads, and a commit
// writes it into the configuration file. So it is used only when it is a
// real directory of this user (or root's) that nobody else can write to.
// Missing, it is made (0700, so that nobody else opens a delta file and
// holds its lock, for which the store waits without limit); root's that
// others may enter is narrowed to that; anything else at its place, which
// another user may have put into the shared /tmp, is moved aside (never
// followed or deleted) and a directory of our own made instead when the
// program runs as root; any other program refuses it ("Directory '%s' is
// not safe to use"). Every program checks the directory before the context
// loads a package.
VmError* Vm_Uci_SecureSaveDirectory(struct uci_context* Context);
// A new context for the settings, with the store's default directories and
// its save directory checked as above; "Unable to allocate config context".
// In a program that runs as root, the files of the settings packages that
// root's programs load and commit ("vemra", "network", "wireless",
// "system", "dropbear", "firewall", "stunnel") are made root's alone
// (Vm_FileUtils_MakeFilePrivate, 0600), so that no other user can lock one.
VmError* Vm_Uci_CreateConfigContext(struct uci_context** pContext);
// A new context for the run-time state tree: configuration directory
// "/var/state", save directory "/var/run/vemra/.uci" checked as above
// ("Unable to allocate state context", "Unable to set state context conf
// directory", "Unable to set state context save directory"); its package
// file "vemra" made root's alone as above.
VmError* Vm_Uci_CreateStateContext(struct uci_context** pContext);
