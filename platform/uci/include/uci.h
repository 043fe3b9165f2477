// The configuration store: packages of named and anonymous sections holding
// string and list options, kept as text files in the UCI format.
//
// A context reads packages from its configuration directory (default
// "/etc/config") and keeps uncommitted changes as delta files in its save
// directory (default "/tmp/.uci"). Changes made through a context first live
// in memory; `uci_save` appends them to the package's delta file, where any
// process that loads the package sees them; `uci_commit` merges the delta file
// and the unsaved changes into the configuration file (read afresh under a
// lock, so changes committed meanwhile by others are kept) and removes the
// delta file.
//
// The tree is an intrusive list of elements: a context holds packages, a
// package sections (in file order), a section options, a list option items.
// Walk it with `uci_foreach_element` and turn elements into their records
// with `uci_to_package`/`uci_to_section`/`uci_to_option`.
//
// Every operation returns a UCI_* code and records it as the context's last
// error (see `uci_get_errorstr`). A context is single-threaded.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UCI_OK = 0,
    UCI_ERR_MEM,
    UCI_ERR_INVAL,
    UCI_ERR_NOTFOUND,
    UCI_ERR_IO,
    UCI_ERR_PARSE,
    UCI_ERR_DUPLICATE,
    UCI_ERR_UNKNOWN,
    UCI_ERR_LAST
};

struct uci_list {
    struct uci_list* next;
    struct uci_list* prev;
};

enum uci_type {
    UCI_TYPE_UNSPEC = 0,
    UCI_TYPE_DELTA = 1,
    UCI_TYPE_PACKAGE = 2,
    UCI_TYPE_SECTION = 3,
    UCI_TYPE_OPTION = 4,
    UCI_TYPE_PATH = 5,
    UCI_TYPE_ITEM = 7,
};

enum uci_option_type {
    UCI_TYPE_STRING = 0,
    UCI_TYPE_LIST = 1,
};

enum uci_command {
    UCI_CMD_ADD,
    UCI_CMD_REMOVE,
    UCI_CMD_CHANGE,
    UCI_CMD_LIST_ADD,
    UCI_CMD_LIST_DEL,
};

// The head of every tree record; `name` is the package, section or option
// name, or the text of a list item.
struct uci_element {
    struct uci_list list;
    enum uci_type type;
    char* name;
};

struct uci_context {
    struct uci_list root;  // loaded packages
    char* confdir;
    char* savedir;
    int err;               // last UCI_* code
    const char* func;      // operation that set `err`
    char* errinfo;         // detail of a parse error, or null
    int flags;
};

struct uci_package {
    struct uci_element e;
    struct uci_list sections;
    struct uci_context* ctx;
    bool has_delta;
    char* path;              // configuration file
    struct uci_list delta;   // unsaved changes, oldest first
    int n_section;           // sections created so far (names anonymous ones)
    void* section_index;     // this layer's own: sections by name
};

struct uci_section {
    struct uci_element e;
    struct uci_list options;
    struct uci_package* package;
    bool anonymous;
    char* type;
};

struct uci_option {
    struct uci_element e;
    struct uci_section* section;
    enum uci_option_type type;
    union {
        struct uci_list list;  // of UCI_TYPE_ITEM elements
        char* string;
    } v;
};

// One recorded change: the element name is the option (or null), `section`
// the section name, `value` the new value, type or list item.
struct uci_delta {
    struct uci_element e;
    enum uci_command cmd;
    char* section;
    char* value;
};

// A lookup record. Fill the names (or, from an earlier lookup, the package
// and section pointers with null names) and call `uci_lookup_ptr`; it sets
// UCI_LOOKUP_DONE, the pointers found, `last` (the deepest element found)
// and UCI_LOOKUP_COMPLETE when the last element asked for exists. `value`
// carries the value for `uci_set`, `uci_add_list` and `uci_del_list`.
enum {
    UCI_LOOKUP_DONE = (1 << 0),
    UCI_LOOKUP_COMPLETE = (1 << 1),
    UCI_LOOKUP_EXTENDED = (1 << 2),
};

struct uci_ptr {
    enum uci_type target;
    int flags;  // UCI_LOOKUP_*
    struct uci_package* p;
    struct uci_section* s;
    struct uci_option* o;
    struct uci_element* last;
    const char* package;
    const char* section;
    const char* option;
    const char* value;
#ifdef __cplusplus
    // The flags are also reachable as uci_ptr::UCI_LOOKUP_*.
    static constexpr int UCI_LOOKUP_DONE = ::UCI_LOOKUP_DONE;
    static constexpr int UCI_LOOKUP_COMPLETE = ::UCI_LOOKUP_COMPLETE;
    static constexpr int UCI_LOOKUP_EXTENDED = ::UCI_LOOKUP_EXTENDED;
#endif
};

struct uci_context* uci_alloc_context(void);
void uci_free_context(struct uci_context* ctx);
int uci_set_confdir(struct uci_context* ctx, const char* dir);
int uci_set_savedir(struct uci_context* ctx, const char* dir);

// "<prefix>: <text of the last error>" (just the text without a prefix), in
// a new string the caller frees; null when out of memory.
void uci_get_errorstr(struct uci_context* ctx, char** dest, const char* prefix);
// Prints the same to standard error.
void uci_perror(struct uci_context* ctx, const char* prefix);

// Reads package `name` (configuration file plus saved delta file). A package
// that is already loaded is returned as it is.
int uci_load(struct uci_context* ctx, const char* name, struct uci_package** package);
// Forgets a loaded package and its unsaved changes; the package and all its
// records are freed.
int uci_unload(struct uci_context* ctx, struct uci_package* p);
// Appends the unsaved changes to the delta file in the save directory.
int uci_save(struct uci_context* ctx, struct uci_package* p);
// Writes the configuration file with every saved and unsaved change and
// removes the delta file. The package and all its records are freed and
// `*p` receives a new package holding the merged tree: lookup records filled
// before must be filled again. `overwrite` writes the tree as it is in
// memory without merging what is on disk, and keeps the package.
int uci_commit(struct uci_context* ctx, struct uci_package** p, bool overwrite);
// Parses UCI text from `stream` into a new package `name` of the context
// (not backed by a file: it cannot be committed). A package of that name
// must not be loaded yet.
int uci_import(struct uci_context* ctx, FILE* stream, const char* name, struct uci_package** package, bool single);
// Writes the package in the UCI format, with a "package" line first when
// `header` is set.
int uci_export(struct uci_context* ctx, FILE* stream, struct uci_package* package, bool header);
// Lists the packages of the configuration directory (null-terminated array
// of names in one allocation; the caller frees it).
int uci_list_configs(struct uci_context* ctx, char*** list);

// `str` ("package[.section[.option]][=value]", with "@type[n]" for the n-th
// section of a type when `extended`, negative n counting from the end) is
// split in place into the record; with `str` null the record is used as
// filled, its package and section records (when set) winning over its
// names. Loads the package when needed. A missing package is an error; a
// missing section or option only leaves UCI_LOOKUP_COMPLETE clear.
int uci_lookup_ptr(struct uci_context* ctx, struct uci_ptr* ptr, char* str, bool extended);

// Sets the option (replacing a list) or, without an option name, creates the
// section with type `value` or changes its type. An empty value deletes the
// option or section, and does nothing when it does not exist. Names of packages, sections,
// options and types are letters, digits and '_' (packages and types may hold
// '-'); values are any text without control characters other than tab and
// line breaks.
int uci_set(struct uci_context* ctx, struct uci_ptr* ptr);
// Appends `value` to the list option, creating it (an existing string
// option becomes the list's first item).
int uci_add_list(struct uci_context* ctx, struct uci_ptr* ptr);
// Removes every item equal to `value` from the list option.
int uci_del_list(struct uci_context* ctx, struct uci_ptr* ptr);
// Deletes the option or, without an option name, the section.
int uci_delete(struct uci_context* ctx, struct uci_ptr* ptr);
// Adds an anonymous section of `type` at the end of the package.
int uci_add_section(struct uci_context* ctx, struct uci_package* p, const char* type,
                    struct uci_section** res);

// The package, section or option element `name` in a list of them, or null.
struct uci_element* uci_lookup_list(struct uci_list* list, const char* name);
// The string value of option `name` of a section, null for a list or none.
const char* uci_lookup_option_string(struct uci_context* ctx, struct uci_section* s, const char* name);
struct uci_option* uci_lookup_option(struct uci_context* ctx, struct uci_section* s, const char* name);
struct uci_section* uci_lookup_section(struct uci_context* ctx, struct uci_package* p, const char* name);
// A loaded package, or null.
struct uci_package* uci_lookup_package(struct uci_context* ctx, const char* name);

#define uci_to_package(ptr) ((struct uci_package*)(ptr))
#define uci_to_section(ptr) ((struct uci_section*)(ptr))
#define uci_to_option(ptr) ((struct uci_option*)(ptr))
#define uci_to_delta(ptr) ((struct uci_delta*)(ptr))
#define uci_list_to_element(ptr) ((struct uci_element*)(ptr))

#define uci_foreach_element(_list, _ptr)                                         \
    for (_ptr = uci_list_to_element((_list)->next); &_ptr->list != (_list); \
         _ptr = uci_list_to_element(_ptr->list.next))

#define uci_foreach_element_safe(_list, _tmp, _ptr)                               \
    for (_ptr = uci_list_to_element((_list)->next),                                \
        _tmp = uci_list_to_element(_ptr->list.next);                               \
         &_ptr->list != (_list); _ptr = _tmp, _tmp = uci_list_to_element(_ptr->list.next))

#define uci_list_empty(list) ((list)->next == (list))

#ifdef __cplusplus
}
#endif
