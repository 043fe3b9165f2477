// uci: the command-line tool of the configuration store.
//
//   uci [-c confdir] [-P savedir] [-q] [-X] COMMAND [ARG]
//   get PATH | set PATH=VALUE | delete PATH | add PACKAGE TYPE |
//   add_list PATH=VALUE | del_list PATH=VALUE | show [PATH] | commit [PACKAGE]
//
// Changes are saved to the save directory; `commit` writes them into the
// configuration files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "uci.h"

namespace {

// Runs one command against the store and turns its result into an exit status: 0 for success, 1
// for a failed operation, 2 for wrong usage. main creates the context, applies the options, then
// picks the command by its name and number of arguments. Path commands let uci_lookup_ptr split
// the argument in place and work on the records it finds, which belong to the context. Changes are
// saved before the process ends, because until then they live in the context's memory alone.
bool g_quiet = false;
// Cleared by -X: `show` of a package then prints the generated names of anonymous sections. Paths
// given as arguments accept "@type[n]" either way, since the lookups here pass true.
bool g_extended = true;

// The text comes from ctx->err, so a caller that finds a problem by itself must set that code
// first. The result is the exit status.
int __Error(uci_context* ctx) {
    if (!g_quiet) uci_perror(ctx, "uci");
    return 1;
}

void __Quoted(std::string* out, const char* value) {
    out->push_back('\'');
    for (; *value != '\0'; value++) {
        if (*value == '\'') out->append("'\\''");
        else out->push_back(*value);
    }
    out->push_back('\'');
}

// The name `show` of a package prints for a section: "@type[i]" for
// anonymous ones. A section or option shown alone goes by its own name.
std::string __SectionName(uci_section* s) {
    if (!s->anonymous || !g_extended) return s->e.name;
    // Counts the sections of the same type that stand before this one, named ones included, just
    // as the lookup of "@type[n]" does. With a named rule first and an anonymous rule second, the
    // second prints as @rule[1], and that name can be given back to `get` or `set`.
    int index = 0;
    uci_element* e;
    uci_foreach_element(&s->package->sections, e) {
        if (uci_to_section(e) == s) break;
        if (strcmp(uci_to_section(e)->type, s->type) == 0) index++;
    }
    return std::string("@") + s->type + "[" + std::to_string(index) + "]";
}

void __ShowOption(const std::string& prefix, uci_option* o) {
    std::string line = prefix + "." + o->e.name + "=";
    if (o->type == UCI_TYPE_STRING) {
        __Quoted(&line, o->v.string);
    } else {
        uci_element* e;
        bool first = true;
        uci_foreach_element(&o->v.list, e) {
            if (!first) line.push_back(' ');
            first = false;
            __Quoted(&line, e->name);
        }
    }
    printf("%s\n", line.c_str());
}

void __ShowSection(uci_section* s, const std::string& name) {
    std::string prefix = std::string(s->package->e.name) + "." + name;
    printf("%s=%s\n", prefix.c_str(), s->type);
    uci_element* e;
    uci_foreach_element(&s->options, e) __ShowOption(prefix, uci_to_option(e));
}

void __ShowPackage(uci_package* p) {
    uci_element* e;
    uci_foreach_element(&p->sections, e) __ShowSection(uci_to_section(e), __SectionName(uci_to_section(e)));
}

int __Show(uci_context* ctx, char* path) {
    if (path == nullptr) {
        char** names = nullptr;
        if (uci_list_configs(ctx, &names) != UCI_OK) return __Error(ctx);
        // A package that cannot be loaded is left out and the rest are still shown. The names
        // share one allocation with the array, so a single free releases both.
        for (char** n = names; *n != nullptr; n++) {
            uci_package* p = nullptr;
            if (uci_load(ctx, *n, &p) == UCI_OK) __ShowPackage(p);
        }
        free(names);
        return 0;
    }
    uci_ptr ptr{};
    if (uci_lookup_ptr(ctx, &ptr, path, true) != UCI_OK) return __Error(ctx);
    if (!(ptr.flags & UCI_LOOKUP_COMPLETE)) {
        // A missing section or option is no error for uci_lookup_ptr, which leaves the code at
        // UCI_OK; without this line the message would read "Success".
        ctx->err = UCI_ERR_NOTFOUND;
        return __Error(ctx);
    }
    switch (ptr.target) {
        case UCI_TYPE_OPTION: __ShowOption(std::string(ptr.p->e.name) + "." + ptr.s->e.name, ptr.o); break;
        case UCI_TYPE_SECTION: __ShowSection(ptr.s, ptr.s->e.name); break;
        default: __ShowPackage(ptr.p); break;
    }
    return 0;
}

int __Get(uci_context* ctx, char* path) {
    uci_ptr ptr{};
    if (uci_lookup_ptr(ctx, &ptr, path, true) != UCI_OK) return __Error(ctx);
    if (!(ptr.flags & UCI_LOOKUP_COMPLETE) || ptr.target == UCI_TYPE_PACKAGE) {
        ctx->err = UCI_ERR_NOTFOUND;
        return __Error(ctx);
    }
    if (ptr.target == UCI_TYPE_SECTION) {
        printf("%s\n", ptr.s->type);
    } else if (ptr.o->type == UCI_TYPE_STRING) {
        printf("%s\n", ptr.o->v.string);
    } else {
        std::string line;
        uci_element* e;
        bool first = true;
        uci_foreach_element(&ptr.o->v.list, e) {
            if (!first) line.push_back(' ');
            first = false;
            // Items holding white space are quoted, so that items stay apart.
            if (strpbrk(e->name, " \t\r\n") != nullptr) __Quoted(&line, e->name);
            else line.append(e->name);
        }
        printf("%s\n", line.c_str());
    }
    return 0;
}

// set, delete, add_list, del_list: one change, saved.
int __Change(uci_context* ctx, const std::string& command, char* path) {
    uci_ptr ptr{};
    if (uci_lookup_ptr(ctx, &ptr, path, true) != UCI_OK) return __Error(ctx);
    int rc;
    if (command == "delete") {
        rc = uci_delete(ctx, &ptr);
    } else {
        // Null means the argument had no '='. "a.b.c=" gives an empty value instead, which passes
        // here and makes `set` delete the option.
        if (ptr.value == nullptr) {
            ctx->err = UCI_ERR_INVAL;
            return __Error(ctx);
        }
        rc = command == "set" ? uci_set(ctx, &ptr) : command == "add_list" ? uci_add_list(ctx, &ptr)
                                                                            : uci_del_list(ctx, &ptr);
    }
    // The save has to follow in the same run, as the recorded change is freed with the context. It
    // goes to the delta file; the configuration file waits for `commit`.
    if (rc != UCI_OK || uci_save(ctx, ptr.p) != UCI_OK) return __Error(ctx);
    return 0;
}

int __Add(uci_context* ctx, const char* package, const char* type) {
    uci_package* p = nullptr;
    uci_section* s = nullptr;
    if (uci_load(ctx, package, &p) != UCI_OK || uci_add_section(ctx, p, type, &s) != UCI_OK ||
        uci_save(ctx, p) != UCI_OK)
        return __Error(ctx);
    printf("%s\n", s->e.name);
    return 0;
}

int __Commit(uci_context* ctx, const char* package) {
    std::vector<std::string> names;
    if (package != nullptr) {
        names.emplace_back(package);
    } else {
        char** list = nullptr;
        if (uci_list_configs(ctx, &list) != UCI_OK) return __Error(ctx);
        for (char** n = list; *n != nullptr; n++) names.emplace_back(*n);
        free(list);
    }
    int status = 0;
    for (const auto& name : names) {
        uci_package* p = nullptr;
        if (uci_load(ctx, name.c_str(), &p) != UCI_OK) {
            status = __Error(ctx);
            continue;
        }
        // Without a package name, packages with no saved changes are passed over, so their files
        // are not rewritten. A package named on the command line is committed regardless. A
        // failure sets the status, but the loop goes on to the remaining packages.
        if (package == nullptr && !p->has_delta) continue;
        if (uci_commit(ctx, &p, false) != UCI_OK) status = __Error(ctx);
    }
    return status;
}

int __Usage() {
    fprintf(stderr,
            "Usage: uci [-c confdir] [-P savedir] [-q] [-X] <command> [<arguments>]\n"
            "Commands: get, set, delete, add, add_list, del_list, show, commit\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uci_context* ctx = uci_alloc_context();
    if (ctx == nullptr) {
        fprintf(stderr, "uci: Out of memory\n");
        return 1;
    }
    int opt;
    while ((opt = getopt(argc, argv, "c:P:qX")) != -1) {
        switch (opt) {
            case 'c': uci_set_confdir(ctx, optarg); break;
            case 'P': uci_set_savedir(ctx, optarg); break;
            case 'q': g_quiet = true; break;
            case 'X': g_extended = false; break;
            default: uci_free_context(ctx); return __Usage();
        }
    }
    int status;
    int left = argc - optind;
    // With no command the empty string matches no branch below and ends in the usage text. A null
    // `arg` makes `show` and `commit` go through the whole configuration directory.
    std::string command = left > 0 ? argv[optind] : "";
    char* arg = left > 1 ? argv[optind + 1] : nullptr;
    if (command == "show" && left <= 2) status = __Show(ctx, arg);
    else if (command == "get" && left == 2) status = __Get(ctx, arg);
    else if ((command == "set" || command == "delete" || command == "add_list" || command == "del_list") && left == 2)
        status = __Change(ctx, command, arg);
    else if (command == "add" && left == 3) status = __Add(ctx, arg, argv[optind + 2]);
    else if (command == "commit" && left <= 2) status = __Commit(ctx, arg);
    else status = __Usage();
    uci_free_context(ctx);
    return status;
}
