/*
 * Reads and changes configuration options through libuci, and prepares the contexts this is done
 * with. The option functions share a caller's uci_ptr that already names package and section: each
 * call points it at one option, looks it up, then reads, sets or deletes. The update functions
 * compare first and count only real changes. Nothing here saves or commits, so changes stay in the
 * context until the caller does so. The context functions narrow access to directories and files
 * before a package is loaded.
 */
#include "vm-uci.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vm-file-utils.h"
#include "vm-guards.h"

namespace {

// Points the record at option `name` (value cleared) and looks it up.
bool __LookupOption(uci_context* ctx, uci_ptr* ptr, const char* name) {
    if (ctx == nullptr || ptr == nullptr) return false;
    // A null name keeps the option the record already points at.
    if (name != nullptr) ptr->option = name;
    // The record is reused for one option after another, so earlier results must go. libuci takes
    // an element already set in the record instead of searching by name, and it only adds to the
    // flags: a kept o would return the previous option as if it were the new one.
    ptr->value = nullptr;
    ptr->flags = {};
    ptr->o = nullptr;
    return uci_lookup_ptr(ctx, ptr, nullptr, false) == UCI_OK;
}

// uci_lookup_ptr returns UCI_OK even when the section or option does not exist; only this flag
// tells that everything named was found.
bool __Complete(const uci_ptr* ptr) { return (ptr->flags & UCI_LOOKUP_COMPLETE) != 0 && ptr->o != nullptr; }

// Callers that do not need the number may pass a null counter.
void __Count(int* changes, int n) {
    if (changes != nullptr) *changes += n;
}

}  // namespace

// The returned text belongs to the loaded package: the caller must not free it, and must copy it
// if it is needed after the option changes or the package is unloaded. A list option gives null,
// like a missing one.
const char* Vm_Uci_LookupStringOption(uci_context* ctx, uci_ptr* ptr, const char* optionName) {
    if (!__LookupOption(ctx, ptr, optionName) || !__Complete(ptr)) return nullptr;
    return ptr->o->type == UCI_TYPE_STRING ? ptr->o->v.string : nullptr;
}

// Only the exact text "0" is false; "1", "off" and "00" are all true. The return value tells
// whether the option exists, and a missing one sets *outValue to false.
bool Vm_Uci_LookupBooleanOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, bool* outValue) {
    const char* text = Vm_Uci_LookupStringOption(ctx, ptr, optionName);
    if (outValue != nullptr) *outValue = text != nullptr && strcmp(text, "0") != 0;
    return text != nullptr;
}

bool Vm_Uci_LookupIntOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, int* outValue) {
    const char* text = Vm_Uci_LookupStringOption(ctx, ptr, optionName);
    // atoi reads leading digits only: "12abc" gives 12 and "abc" gives 0. The return value is true
    // in both cases, since it tells only that the option exists.
    if (outValue != nullptr) *outValue = text != nullptr ? atoi(text) : 0;
    return text != nullptr;
}

bool Vm_Uci_SetOrDeleteStringOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, const char* value) {
    if (!__LookupOption(ctx, ptr, optionName)) return false;
    // Deleting an option that does not exist counts as success.
    if (value == nullptr) return !__Complete(ptr) || uci_delete(ctx, ptr) == UCI_OK;
    ptr->value = value;
    return uci_set(ctx, ptr) == UCI_OK;
}

// A null value becomes the empty text, which libuci's uci_set treats as a deletion, or as nothing
// to do when the option is missing.
bool Vm_Uci_SetStringOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, const char* value) {
    return Vm_Uci_SetOrDeleteStringOption(ctx, ptr, optionName, value != nullptr ? value : "");
}

VmError* Vm_Uci_UpdateStringOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, const char* value,
                                   int* changes) {
    if (!__LookupOption(ctx, ptr, optionName)) return VM_ERROR_APP("Unable to lookup option '%s'", optionName);
    bool exists = __Complete(ptr);
    // libuci keeps no empty values, so setting one on a missing option would change nothing yet be
    // counted below. On an existing option the empty text goes on to uci_set, which removes the
    // option, and that is one change.
    if (value != nullptr && value[0] == '\0' && !exists) return nullptr;
    if (value != nullptr) {
        // A list is never equal to a text, even when its single item matches; uci_set then
        // replaces it with a string.
        if (exists && ptr->o->type == UCI_TYPE_STRING && strcmp(ptr->o->v.string, value) == 0) return nullptr;
        ptr->value = value;
        int rc = uci_set(ctx, ptr);
        if (rc != UCI_OK) return VM_ERROR_APP("Unable to set option '%s' => %d", optionName, rc);
    } else {
        if (!exists) return nullptr;
        if (uci_delete(ctx, ptr) != UCI_OK) return VM_ERROR_APP("Unable to delete option '%s'", optionName);
    }
    __Count(changes, 1);
    return nullptr;
}

VmError* Vm_Uci_UpdateBooleanOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, bool value,
                                    int* changes) {
    // The comparison is made on the text: a stored "yes" already reads as true, but is still
    // rewritten to "1" and counted.
    VM_TRY(Vm_Uci_UpdateStringOption(ctx, ptr, optionName, value ? "1" : "0", changes));
    return nullptr;
}

VmError* Vm_Uci_UpdateIntOption(uci_context* ctx, uci_ptr* ptr, const char* optionName, int value, int* changes) {
    char text[32];
    // The longest int, "-2147483648", needs 12 bytes with its NUL. A stored "07" differs from "7"
    // as text and is replaced.
    snprintf(text, sizeof text, "%d", value);
    VM_TRY(Vm_Uci_UpdateStringOption(ctx, ptr, optionName, text, changes));
    return nullptr;
}

// Compares the whole list, order included, and rebuilds it when anything differs. A count below 1
// deletes the option.
VmError* Vm_Uci_UpdateListOption(uci_context* ctx, uci_ptr* ptr, const char* optionName,
                                 const char* const* values, int count, int* changes) {
    if (!__LookupOption(ctx, ptr, optionName)) return VM_ERROR_APP("Unable to lookup list option");
    bool exists = __Complete(ptr);
    if (count < 1) {
        if (!exists) return nullptr;
        if (uci_delete(ctx, ptr) != UCI_OK) return VM_ERROR_APP("Unable to delete list option");
        __Count(changes, 1);
        return nullptr;
    }
    if (exists && ptr->o->type == UCI_TYPE_LIST) {
        int items = 0;
        bool same = true;
        uci_element* e;
        uci_foreach_element(&ptr->o->v.list, e) {
            // The bound keeps the index inside values, while items goes on counting to expose a
            // longer stored list: a, b, c against a, b ends with items 3 and count 2, so the list
            // is replaced.
            if (items < count && strcmp(e->name, values[items]) != 0) same = false;
            items++;
        }
        if (same && items == count) return nullptr;
    }
    // uci_add_list appends, so the old items must go first; an old string would otherwise become
    // the first item of the new list.
    if (exists && uci_delete(ctx, ptr) != UCI_OK) return VM_ERROR_APP("Unable to replace list option");
    for (int i = 0; i < count; i++) {
        ptr->value = values[i];
        if (uci_add_list(ctx, ptr) != UCI_OK) return VM_ERROR_APP("Unable to add list option");
    }
    // The whole replacement is one change, however many items it has.
    __Count(changes, 1);
    return nullptr;
}

VmError* Vm_Uci_SetStringOptionIfMissing(uci_context* ctx, uci_ptr* ptr, const char* optionName,
                                         const char* value, int* changes) {
    if (!__LookupOption(ctx, ptr, optionName)) return VM_ERROR_APP("Unable to lookup option");
    // An existing option keeps its value even when it differs from the one given.
    if (__Complete(ptr) || (value != nullptr && value[0] == '\0')) return nullptr;
    ptr->value = value;
    if (uci_set(ctx, ptr) != UCI_OK) return VM_ERROR_APP("Unable to set option");
    __Count(changes, 1);
    return nullptr;
}

VmError* Vm_Uci_AddSectionIfMissing(uci_context* ctx, uci_ptr* ptr, const char* sectionName,
                                    const char* sectionType, int* changes) {
    VM_ASSERT(ctx != nullptr);
    VM_ASSERT(ptr != nullptr);
    ptr->section = sectionName;
    ptr->option = nullptr;
    ptr->value = nullptr;
    // With s and o cleared, libuci searches by the section name instead of returning the element
    // of an earlier look-up.
    ptr->s = nullptr;
    ptr->o = nullptr;
    ptr->flags = {};
    if (uci_lookup_ptr(ctx, ptr, nullptr, false) != UCI_OK) return VM_ERROR_APP("Unable to lookup section");
    // A section of this name is accepted whatever its type.
    if ((ptr->flags & UCI_LOOKUP_COMPLETE) && ptr->s != nullptr) return nullptr;
    // For a record without an option, uci_set takes the value as the type of the section to
    // create. It is cleared afterwards so that the type does not stay behind as a value.
    ptr->value = sectionType;
    if (uci_set(ctx, ptr) != UCI_OK) return VM_ERROR_APP("Unable to add section");
    ptr->value = nullptr;
    __Count(changes, 1);
    return nullptr;
}

// Finding no section is not an error: the result then has p set and s null, so callers must test
// s. Without an option name the first section of the type matches; a null type, or an option name
// with a null value, matches nothing.
VmError* Vm_Uci_FindFirstSection(uci_context* ctx, const char* packageName, const char* type,
                                 const char* optionName, const char* optionValue, uci_ptr* outPtr) {
    VM_ASSERT(outPtr != nullptr);
    *outPtr = uci_ptr{};
    uci_ptr lookup{};
    lookup.package = packageName;
    // The look-up loads the package if the context does not hold it yet.
    if (ctx == nullptr || packageName == nullptr || uci_lookup_ptr(ctx, &lookup, nullptr, false) != UCI_OK ||
        !(lookup.flags & UCI_LOOKUP_COMPLETE))
        return VM_ERROR_APP("Unable to lookup package");
    outPtr->p = lookup.p;
    uci_element* e;
    uci_foreach_element(&lookup.p->sections, e) {
        uci_section* s = uci_to_section(e);
        if (type == nullptr || strcmp(s->type, type) != 0) continue;
        if (optionName != nullptr) {
            const char* text = uci_lookup_option_string(ctx, s, optionName);
            if (text == nullptr || optionValue == nullptr || strcmp(text, optionValue) != 0) continue;
        }
        outPtr->s = s;
        break;
    }
    return nullptr;
}

VmError* Vm_Uci_FindOrAddSection(uci_context* Context, const char* PackageName, const char* Type,
                                 const char* OptionName, const char* OptionValue, uci_ptr* pPtr, int* changes) {
    VM_ASSERT(Context != NULL);
    VM_ASSERT(PackageName != NULL);
    VM_ASSERT(Type != NULL);
    VM_ASSERT(OptionName != NULL);
    VM_ASSERT(OptionValue != NULL);
    VM_ASSERT(pPtr != NULL);
    uci_ptr ptr{};
    VM_TRY(Vm_Uci_FindFirstSection(Context, PackageName, Type, OptionName, OptionValue, &ptr));
    if (ptr.p == nullptr) return VM_ERROR_APP("Unable to find package '%s'", PackageName);
    int counted = 0;
    if (ptr.s == nullptr) {
        if (uci_add_section(Context, ptr.p, Type, &ptr.s) != UCI_OK)
            return VM_ERROR_APP("Unable to add section '%s' to package '%s'", Type, PackageName);
        counted++;
    }
    // A section that was found already has the option and stays as it is. A new one gets it here,
    // so that the next call with the same arguments finds it: for a non-empty value the first call
    // counts 2 changes, the second 0.
    VmError* error = Vm_Uci_SetStringOptionIfMissing(Context, &ptr, OptionName, OptionValue, &counted);
    *pPtr = ptr;
    // The record and the count are handed over even when setting the option failed, because the
    // section may already have been added.
    __Count(changes, counted);
    return error != nullptr ? VM_ERROR_TRACE(error) : nullptr;
}

// An unknown or null username also succeeds, with outPtr->s null.
VmError* Vm_Uci_LookupUserByUsername(uci_context* ctx, const char* username, uci_ptr* outPtr) {
    VM_TRY(Vm_Uci_FindFirstSection(ctx, "vemra", "users", "username", username, outPtr));
    return nullptr;
}

// Unloading frees the package's data: option texts and records pointing into it become invalid,
// and changes not yet saved are lost. A package that is not loaded counts as success.
VmError* Vm_Uci_UnloadPackage(uci_context* Context, const char* PackageName) {
    VM_ASSERT(Context != NULL);
    VM_ASSERT(PackageName != NULL);
    uci_element* e = uci_lookup_list(&Context->root, PackageName);
    if (e != nullptr && uci_unload(Context, uci_to_package(e)) != UCI_OK)
        return VM_ERROR_APP("Unable to unload UCI package '%s'", PackageName);
    return nullptr;
}

VmError* Vm_Uci_SecureSaveDirectory(uci_context* Context) {
    VM_ASSERT(Context != NULL);
    const char* directory = Context->savedir;
    VM_ASSERT(directory != NULL);
    // Creating first and then reading errno tells a new directory from an existing one without a
    // separate check that could be out of date.
    if (mkdir(directory, 0700) == 0) return nullptr;
    // No parent yet: there is nothing to read, and the store makes the
    // directory with the parent at the first save.
    if (errno == ENOENT) return nullptr;
    if (errno != EEXIST) return VM_ERROR_POSIX("Unable to create directory '%s'", directory);
    // Root's directory that others may only enter, as older versions made
    // it: narrowed, so that nobody else opens (and locks) a delta file, and
    // its delta files made root's alone anew (a descriptor opened before
    // keeps only the old file).
    struct stat info;
    // lstat does not follow a symbolic link, so a link fails the directory test. Mode 0755 passes
    // (no write bits in 022, some bits in 077); 0700 needs no narrowing, and 0775 is left to the
    // call at the end.
    if (geteuid() == 0 && lstat(directory, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
        (info.st_mode & 022) == 0 && (info.st_mode & 077) != 0) {
        // The mask drops the bits of group and others and keeps the rest: 0755 becomes 0700. It
        // comes before the walk, so that others can no longer reach the files while they are
        // handled.
        if (chmod(directory, info.st_mode & 07700) != 0)
            return VM_ERROR_POSIX("Unable to narrow directory '%s'", directory);
        DIR* dir = opendir(directory);
        if (dir == nullptr) return VM_ERROR_POSIX("Unable to open directory '%s'", directory);
        VmError* error = nullptr;
        // The first error ends the loop without reading another entry, and closedir still runs
        // before the error is returned.
        while (dirent* entry = error == nullptr ? readdir(dir) : nullptr) {
            if (entry->d_name[0] == '.') continue;
            SdsGuard path(sdscatprintf(sdsempty(), "%s/%s", directory, entry->d_name));
            error = path.Text != nullptr ? Vm_FileUtils_MakeFilePrivate(path.Text, 0600)
                                         : VM_ERROR_APP("Unable to allocate string");
        }
        closedir(dir);
        VM_TRY(error);
    }
    // Runs for each path that already existed, including a directory just narrowed above.
    return VM_ERROR_TRACE(Vm_FileUtils_TakeOverDirectory(directory, 0755));
}

namespace {

// The settings packages that root's programs load and commit, and the state
// tree's package. The store waits for a lock on a package's file without
// limit, and any user who may open the file may take one: root's programs
// keep these files root's alone (0600, as the store makes a new one).
constexpr const char* kSettingsPackages[] = {"vemra", "network", "wireless", "system",
                                             "dropbear", "firewall", "stunnel"};
constexpr const char* kStatePackages[] = {"vemra"};

// The array's size is deduced, so a package added to a list above is covered without further
// change. The path is built from confdir, which must therefore be set before this call. Programs
// not running as root leave the files as they are.
template <size_t N>
VmError* __MakePackageFilesPrivate(uci_context* context, const char* const (&packages)[N]) {
    if (geteuid() != 0) return nullptr;
    for (const char* package : packages) {
        SdsGuard path(sdscatprintf(sdsempty(), "%s/%s", context->confdir, package));
        if (path.Text == nullptr) return VM_ERROR_APP("Unable to allocate string");
        VM_TRY(Vm_FileUtils_MakeFilePrivate(path.Text, 0600));
    }
    return nullptr;
}

// Frees the context unless the set-up succeeded.
VmError* __HandOverContext(uci_context* context, VmError* error, uci_context** pContext) {
    // The caller's pointer is written only on success; both callers set it to null at their start,
    // so it stays null after a failure.
    if (error != nullptr) {
        uci_free_context(context);
        return error;
    }
    *pContext = context;
    return nullptr;
}

}  // namespace

VmError* Vm_Uci_CreateConfigContext(uci_context** pContext) {
    VM_ASSERT(pContext != NULL);
    *pContext = nullptr;
    uci_context* context = uci_alloc_context();
    if (context == nullptr) return VM_ERROR_APP("Unable to allocate config context");
    // Directory and files are dealt with before the context is handed out, and so before a package
    // is loaded through it.
    VmError* error = Vm_Uci_SecureSaveDirectory(context);
    if (error == nullptr) error = __MakePackageFilesPrivate(context, kSettingsPackages);
    return __HandOverContext(context, VM_ERROR_TRACE(error), pContext);
}

VmError* Vm_Uci_CreateStateContext(uci_context** pContext) {
    VM_ASSERT(pContext != NULL);
    *pContext = nullptr;
    uci_context* context = uci_alloc_context();
    if (context == nullptr) return VM_ERROR_APP("Unable to allocate state context");
    VmError* error = nullptr;
    // Both directories must be set first, since the two steps that follow read savedir and confdir
    // from the context. The chain stops at the first failure, and the context is then freed in
    // __HandOverContext.
    if (uci_set_confdir(context, "/var/state") != UCI_OK)
        error = VM_ERROR_APP("Unable to set state context conf directory");
    else if (uci_set_savedir(context, "/var/run/vemra/.uci") != UCI_OK)
        error = VM_ERROR_APP("Unable to set state context save directory");
    else if ((error = Vm_Uci_SecureSaveDirectory(context)) == nullptr)
        error = __MakePackageFilesPrivate(context, kStatePackages);
    return __HandOverContext(context, VM_ERROR_TRACE(error), pContext);
}
