// The configuration store over UCI text files and delta files.
#include "uci.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Turns configuration text into a tree of linked C records, changes that tree and writes it back.
// A load tokenizes the file, builds sections and options, then applies the saved delta file on
// top. A public change resolves its lookup record, alters the tree and records a delta under the
// section's real name. A save appends those deltas to disk; a merging commit replays the file, the
// saved deltas and the unsaved ones into a new tree, then replaces the file by renaming. File
// locks keep processes apart, with the configuration file locked before the delta file.
constexpr const char* kDefaultConfDir = "/etc/config";
constexpr const char* kDefaultSaveDir = "/tmp/.uci";
// Neither a configuration file nor a delta file is read beyond this size.
constexpr off_t kMaxFileSize = 4 * 1024 * 1024;
// The longest wait for a lock that another process holds.
constexpr int kLockWaitMs = 5000;

// ---- intrusive lists -------------------------------------------------------

void __ListInit(uci_list* l) { l->next = l->prev = l; }
void __ListAddTail(uci_list* head, uci_list* l) {
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}
void __ListDel(uci_list* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    __ListInit(l);
}

// Hands the code back, so that a failing branch is a single return. `func` is kept as a pointer,
// so it must outlive the context, as __func__ or a literal does.
int __Fail(uci_context* ctx, int code, const char* func) {
    ctx->err = code;
    ctx->func = func;
    return code;
}
int __Ok(uci_context* ctx) {
    ctx->err = UCI_OK;
    return UCI_OK;
}

// ---- records ---------------------------------------------------------------

// A C copy of the text (an empty view may have no data at all).
char* __Dup(std::string_view text) { return text.empty() ? strdup("") : strndup(text.data(), text.size()); }

// T must start with a uci_element `e`, because the casts between element and record depend on it.
// calloc leaves the other fields null, zero or false, so the caller still has to set up the lists
// inside the record. The name is a copy that the record owns.
template <typename T>
T* __NewElement(uci_type type, std::string_view name) {
    T* t = static_cast<T*>(calloc(1, sizeof(T)));
    if (t == nullptr) return nullptr;
    t->e.type = type;
    t->e.name = __Dup(name);
    if (t->e.name == nullptr) {
        free(t);
        return nullptr;
    }
    __ListInit(&t->e.list);
    return t;
}

void __FreeItems(uci_list* list) {
    while (!uci_list_empty(list)) {
        uci_element* e = uci_list_to_element(list->next);
        __ListDel(&e->list);
        free(e->name);
        free(e);
    }
}

// The type tells which member of the union is live; a wrong one would walk a string as a list or
// free a list link.
void __FreeOption(uci_option* o) {
    __ListDel(&o->e.list);
    if (o->type == UCI_TYPE_LIST) __FreeItems(&o->v.list);
    else free(o->v.string);
    free(o->e.name);
    free(o);
}

// Sections by name, so that a package of thousands of sections loads, looks
// up and commits in linear time. The keys are the sections' own names.
using SectionIndex = std::unordered_map<std::string_view, uci_section*>;

SectionIndex& __Index(uci_package* p) {
    if (p->section_index == nullptr) p->section_index = new SectionIndex();
    return *static_cast<SectionIndex*>(p->section_index);
}

// The index entry goes first: its key is a view of s->e.name, so erasing it after the name is
// freed would read freed memory. The options loop ends because __FreeOption unlinks the option it
// frees.
void __FreeSection(uci_section* s) {
    if (s->package != nullptr) __Index(s->package).erase(s->e.name);
    __ListDel(&s->e.list);
    while (!uci_list_empty(&s->options)) __FreeOption(uci_to_option(s->options.next));
    free(s->type);
    free(s->e.name);
    free(s);
}

void __FreeDelta(uci_delta* d) {
    __ListDel(&d->e.list);
    free(d->section);
    free(d->value);
    free(d->e.name);
    free(d);
}

void __FreeSections(uci_package* p) {
    while (!uci_list_empty(&p->sections)) __FreeSection(uci_to_section(p->sections.next));
}

// The sections go before the index, because __FreeSection erases itself from it, and __Index would
// silently create a new one if it were gone. A package in no list yet can be freed the same way.
void __FreePackage(uci_package* p) {
    __ListDel(&p->e.list);
    __FreeSections(p);
    delete static_cast<SectionIndex*>(p->section_index);
    while (!uci_list_empty(&p->delta)) __FreeDelta(uci_to_delta(p->delta.next));
    free(p->path);
    free(p->e.name);
    free(p);
}

uci_package* __NewPackage(uci_context* ctx, std::string_view name) {
    uci_package* p = __NewElement<uci_package>(UCI_TYPE_PACKAGE, name);
    if (p == nullptr) return nullptr;
    __ListInit(&p->sections);
    __ListInit(&p->delta);
    p->ctx = ctx;
    return p;
}

// Names of packages and section types may hold '-' as well; nothing else
// but letters, digits and '_'.
bool __ValidName(std::string_view name, bool package) {
    // The limits also keep the text forms unambiguous: without spaces, quotes, '.' or '=' a name
    // can stand bare in a configuration file and in a delta line, and without '/' a package name
    // stays inside its directory.
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  (package && c == '-');
        if (!ok) return false;
    }
    return true;
}

// Values and types may hold any text but control characters other than
// tab and line breaks.
bool __ValidText(std::string_view text) {
    // The byte must be unsigned: as signed char, the bytes of UTF-8 text from 128 up would be
    // negative and fail the test. Zero bytes are refused, which matters because values are kept as
    // C strings.
    for (unsigned char c : text) {
        if (c < 32 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// A bitwise CRC, high bit first, from 0xffff with polynomial 0x1021. It forms part of the
// generated section names. Saved deltas refer to sections by those names, so a different result
// here would leave them pointing at sections that are not found.
uint16_t __Crc16(std::string_view text) {
    uint16_t crc = 0xffff;
    for (unsigned char c : text) {
        crc ^= (uint16_t)(c << 8);
        for (int i = 0; i < 8; i++) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uci_section* __FindSection(uci_package* p, std::string_view name) {
    SectionIndex& index = __Index(p);
    auto it = index.find(name);
    return it != index.end() ? it->second : nullptr;
}

uci_option* __FindOption(uci_section* s, std::string_view name) {
    uci_element* e;
    uci_foreach_element(&s->options, e) if (name == e->name) return uci_to_option(e);
    return nullptr;
}

// Creates section `name` (anonymous ones get a generated name when `name`
// is empty) or, when it exists, gives it the type.
uci_section* __SetSection(uci_package* p, std::string_view name, std::string_view type, bool anonymous) {
    std::string generated;
    if (name.empty()) {
        char buf[16];
        uint16_t crc = __Crc16(type);
        // The name holds the low byte of n in two hex digits, then the CRC of the type mixed with
        // the higher bits: n = 258 gives 02 and crc ^ 1. The same file thus yields the same names
        // on each load, which lets a saved delta find an anonymous section. A name already taken
        // moves n on by one.
        for (int n = p->n_section;; n++) {
            snprintf(buf, sizeof buf, "cfg%02x%04x", (unsigned)(n & 0xff), (unsigned)(uint16_t)(crc ^ (n >> 8)));
            if (__FindSection(p, buf) == nullptr) break;
        }
        generated = buf;
        name = generated;
        anonymous = true;
    }
    uci_section* s = __FindSection(p, name);
    // The type is copied before the old one is freed, so a failed copy leaves the section as it
    // was. An existing section keeps its options, its place in the file and its anonymous flag.
    char* t = __Dup(type);
    if (t == nullptr) return nullptr;
    if (s != nullptr) {
        free(s->type);
        s->type = t;
        return s;
    }
    s = __NewElement<uci_section>(UCI_TYPE_SECTION, name);
    if (s == nullptr) {
        free(t);
        return nullptr;
    }
    __ListInit(&s->options);
    s->type = t;
    s->package = p;
    s->anonymous = anonymous;
    // Named sections count too, and freeing a section does not lower the number.
    p->n_section++;
    // The key must be a view of the record's own name, as `name` may lie in the caller's text or
    // in the local string above.
    __Index(p).emplace(s->e.name, s);
    __ListAddTail(&p->sections, &s->e.list);
    return s;
}

uci_option* __SetOption(uci_section* s, std::string_view name, std::string_view value) {
    // Copied before the old value is freed, so running out of memory leaves the option as it was.
    // An existing option keeps its place in the section, and one that held a list becomes a
    // string.
    char* v = __Dup(value);
    if (v == nullptr) return nullptr;
    uci_option* o = __FindOption(s, name);
    if (o != nullptr) {
        if (o->type == UCI_TYPE_LIST) __FreeItems(&o->v.list);
        else free(o->v.string);
    } else {
        o = __NewElement<uci_option>(UCI_TYPE_OPTION, name);
        if (o == nullptr) {
            free(v);
            return nullptr;
        }
        o->section = s;
        __ListAddTail(&s->options, &o->e.list);
    }
    o->type = UCI_TYPE_STRING;
    o->v.string = v;
    return o;
}

uci_option* __AddListItem(uci_section* s, std::string_view name, std::string_view value) {
    uci_option* o = __FindOption(s, name);
    if (o == nullptr) {
        o = __NewElement<uci_option>(UCI_TYPE_OPTION, name);
        if (o == nullptr) return nullptr;
        o->section = s;
        o->type = UCI_TYPE_LIST;
        __ListInit(&o->v.list);
        __ListAddTail(&s->options, &o->e.list);
    } else if (o->type == UCI_TYPE_STRING) {
        uci_element* first = static_cast<uci_element*>(calloc(1, sizeof(uci_element)));
        if (first == nullptr) return nullptr;
        first->type = UCI_TYPE_ITEM;
        // The string and the list head share a union, so the pointer is moved into the item before
        // __ListInit overwrites it. The item now owns the text: the string a, given b, becomes the
        // list a, b.
        first->name = o->v.string;
        o->type = UCI_TYPE_LIST;
        __ListInit(&o->v.list);
        __ListAddTail(&o->v.list, &first->list);
    }
    uci_element* item = static_cast<uci_element*>(calloc(1, sizeof(uci_element)));
    if (item == nullptr) return nullptr;
    item->type = UCI_TYPE_ITEM;
    item->name = __Dup(value);
    if (item->name == nullptr) {
        free(item);
        return nullptr;
    }
    __ListAddTail(&o->v.list, &item->list);
    return o;
}

// A string option is left alone even when its text equals `value`. When no item remains, the
// option stays in the tree as an empty list, for which __Export writes no line.
void __DelListItem(uci_section* s, std::string_view name, std::string_view value) {
    uci_option* o = __FindOption(s, name);
    if (o == nullptr || o->type != UCI_TYPE_LIST) return;
    uci_element *e, *tmp;
    uci_foreach_element_safe(&o->v.list, tmp, e) {
        if (value == e->name) {
            __ListDel(&e->list);
            free(e->name);
            free(e);
        }
    }
}

// ---- text form -------------------------------------------------------------

struct Token {
    std::string Text;
    int Line;
};

// Splits UCI text into statements (one per line, or separated by ';') of
// words. Words are bare, 'single quoted' (no escapes), "double quoted"
// (backslash escapes) or concatenations of these; a quoted word may span
// lines, a backslash before the line end continues the statement, an
// unquoted '#' comments out the rest of the line.
bool __Tokenize(std::string_view text, std::vector<std::vector<Token>>* statements, std::string* error) {
    // One pass over the text, with `line` counting line breaks for error messages. The outer loop
    // works between words and ends statements; the inner one joins the pieces of a single word. A
    // quote that is not closed gives false, and `statements` then holds what was finished before
    // it.
    std::vector<Token> current;
    int line = 1;
    size_t i = 0, n = text.size();
    // Empty statements are dropped, so each one stored has at least one word and __Import can read
    // st[0].
    auto endStatement = [&]() {
        if (!current.empty()) statements->push_back(std::move(current));
        current.clear();
    };
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            endStatement();
            line++;
            i++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
            continue;
        }
        if (c == '#') {
            while (i < n && text[i] != '\n') i++;
            continue;
        }
        if (c == ';') {
            endStatement();
            i++;
            continue;
        }
        if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;
            line++;
            continue;
        }
        // The word keeps the line it starts on, though it may end on a later one. It is added even
        // when its text stays empty, so '' counts as a word and can stand for an empty value.
        Token t{std::string(), line};
        while (i < n) {
            c = text[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' || c == ';') break;
            if (c == '\'') {
                size_t end = text.find('\'', i + 1);
                if (end == std::string_view::npos) {
                    *error = "unterminated ' at line " + std::to_string(line);
                    return false;
                }
                // Breaks inside the quotes must be counted too, or later messages would name too
                // small a line. An unclosed single quote is reported at its opening line, an
                // unclosed double quote at the line where the text ran out.
                for (size_t k = i + 1; k < end; k++) line += text[k] == '\n';
                t.Text.append(text.substr(i + 1, end - i - 1));
                i = end + 1;
            } else if (c == '"') {
                i++;
                for (;;) {
                    if (i >= n) {
                        *error = "unterminated \" at line " + std::to_string(line);
                        return false;
                    }
                    c = text[i];
                    if (c == '"') break;
                    // The next character is taken as it is, with no special letters: \n gives n.
                    // Before a line break both vanish, which joins the two lines.
                    if (c == '\\' && i + 1 < n) {
                        if (text[i + 1] == '\n') line++;
                        else t.Text.push_back(text[i + 1]);
                        i += 2;
                        continue;
                    }
                    line += c == '\n';
                    t.Text.push_back(c);
                    i++;
                }
                i++;
            } else if (c == '\\' && i + 1 < n) {
                if (text[i + 1] == '\n') line++;
                else t.Text.push_back(text[i + 1]);
                i += 2;
            } else {
                t.Text.push_back(c);
                i++;
            }
        }
        current.push_back(std::move(t));
    }
    endStatement();
    return true;
}

// The counterpart of the single quotes in __Tokenize, which know no escapes: a quote in the value
// closes the string, follows as \' and opens it again. Line breaks, '#' and ';' can stay, as they
// mean nothing inside single quotes.
void __Quote(std::string* out, std::string_view value) {
    out->push_back('\'');
    for (char c : value) {
        if (c == '\'') out->append("'\\''");
        else out->push_back(c);
    }
    out->push_back('\'');
}

// Types and option names are written bare because __ValidName admits nothing that would split a
// word. An anonymous section loses its generated name here and gets one again on the next load; it
// can differ when a section before it was deleted.
std::string __Export(const uci_package* p) {
    std::string out;
    uci_element* e;
    uci_foreach_element(&p->sections, e) {
        uci_section* s = uci_to_section(e);
        out.append("\nconfig ").append(s->type);
        if (!s->anonymous) {
            out.push_back(' ');
            __Quote(&out, s->e.name);
        }
        out.push_back('\n');
        uci_element* oe;
        uci_foreach_element(&s->options, oe) {
            uci_option* o = uci_to_option(oe);
            if (o->type == UCI_TYPE_STRING) {
                out.append("\toption ").append(o->e.name).push_back(' ');
                __Quote(&out, o->v.string);
                out.push_back('\n');
                continue;
            }
            uci_element* item;
            uci_foreach_element(&o->v.list, item) {
                out.append("\tlist ").append(o->e.name).push_back(' ');
                __Quote(&out, item->name);
                out.push_back('\n');
            }
        }
    }
    out.push_back('\n');
    return out;
}

// Fills `p` from configuration text.
bool __Import(uci_package* p, std::string_view text, std::string* error) {
    // `s` below is the section that option and list lines go to. It is null at the start and after
    // a package line, so an option there is an error. The first bad statement ends the import and
    // leaves `p` partly filled; __Parse then frees it.
    std::vector<std::vector<Token>> statements;
    if (!__Tokenize(text, &statements, error)) return false;
    uci_section* s = nullptr;
    for (const auto& st : statements) {
        // Each keyword may be shortened to its first letter.
        auto is = [&](const char* keyword) { return st[0].Text == keyword || st[0].Text == std::string(1, keyword[0]); };
        auto fail = [&](const char* why) {
            *error = std::string(why) + " at line " + std::to_string(st[0].Line);
            return false;
        };
        if (is("package")) {
            if (st.size() != 2 || !__ValidName(st[1].Text, true)) return fail("invalid package statement");
            s = nullptr;
        } else if (is("config")) {
            if (st.size() < 2 || st.size() > 3 || !__ValidName(st[1].Text, true))
                return fail("invalid config statement");
            // No name, or an empty one: an anonymous section.
            std::string_view name = st.size() == 3 ? std::string_view(st[2].Text) : std::string_view();
            if (!name.empty() && !__ValidName(name, false)) return fail("invalid section name");
            // A name given again adds to its section, but only with the same
            // type: the device's library refuses the file otherwise.
            if (uci_section* prior = name.empty() ? nullptr : __FindSection(p, name);
                prior != nullptr && st[1].Text != prior->type)
                return fail("section of different type overwrites prior section with same name");
            s = __SetSection(p, name, st[1].Text, name.empty());
            if (s == nullptr) return fail("out of memory");
        } else if (is("option") || is("list")) {
            if (s == nullptr) return fail("option outside a section");
            if (st.size() < 2 || st.size() > 3 || !__ValidName(st[1].Text, false)) return fail("invalid option");
            // A missing value counts as an empty one. A later option line of the same name
            // replaces the value, while list lines add up.
            std::string_view value = st.size() == 3 ? std::string_view(st[2].Text) : std::string_view();
            if (!__ValidText(value)) return fail("invalid value");
            bool ok = is("option") ? __SetOption(s, st[1].Text, value) != nullptr
                                     : __AddListItem(s, st[1].Text, value) != nullptr;
            if (!ok) return fail("out of memory");
        } else {
            return fail("unknown statement");
        }
    }
    return true;
}

// Reads a whole regular file of bounded size from an open descriptor.
int __ReadFd(int fd, std::string* out) {
    // Reads from the descriptor's current position, so it serves for one read. The size is tested
    // up front, to refuse a large file without reading it, and again in the loop, because a file
    // can grow meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0) return UCI_ERR_IO;
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return UCI_ERR_IO;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return UCI_ERR_IO;
        }
        if (r == 0) break;
        out->append(buf, (size_t)r);
        if ((off_t)out->size() > kMaxFileSize) return UCI_ERR_IO;
    }
    return UCI_OK;
}

std::string __Join(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

int64_t __MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Takes the lock, waiting at most kLockWaitMs while another process holds
// one that conflicts: every local user may open the files, and so lock
// them, and must not stop root's programs for as long as he likes. -1 with
// errno (EWOULDBLOCK when the wait ran out).
int __Lock(int fd, int lockType) {
    // Tries without blocking and sleeps in between, since a blocking flock has no time limit. The
    // pause starts at 1 ms, grows, and settles at 50 ms. It is cut to the time left: with 10 ms to
    // go it sleeps 10 ms and then tries once more.
    const int64_t deadline = __MonotonicMs() + kLockWaitMs;
    for (long pauseUs = 1000;; pauseUs = pauseUs < 50000 ? pauseUs * 2 : 50000) {
        if (flock(fd, lockType | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        const int64_t left = deadline - __MonotonicMs();
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        struct timespec pause = {0, std::min<long>(pauseUs, (long)left * 1000) * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Delta files are opened without following a link, and a reader never
// waits on something that is not a file.
constexpr int kDeltaFlags = O_NOFOLLOW | O_NONBLOCK;

// Opens the regular file `path` and takes a lock on it, making sure the lock
// is on the file that the path names (a commit replaces the file by
// renaming). Anything else at the path fails with EINVAL. A file made here
// gets `mode`.
int __OpenLocked(const char* path, int flags, int lockType, mode_t mode = 0600) {
    // While this process waits for the lock, a commit may rename a new file over the path or
    // remove the delta file. The lock then granted is on a file that the path no longer names, and
    // changes written there would be lost, so the path is opened anew.
    for (;;) {
        int fd = open(path, flags | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        struct stat a, b;
        if (fstat(fd, &a) != 0 || !S_ISREG(a.st_mode)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (__Lock(fd, lockType) != 0) {
            // close may change errno, so the reason for the failed lock is kept across it.
            int reason = errno;
            close(fd);
            errno = reason;
            return -1;
        }
        // Device and inode together identify a file. If the path is gone, stat fails and the next
        // open creates the file or reports ENOENT, depending on the flags.
        if (stat(path, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) return fd;
        close(fd);
    }
}

// The mode of a file the store makes for a package (its delta file, a new
// package file): the package file's own, else 0600.
mode_t __PackageFileMode(const uci_context* ctx, const char* package) {
    struct stat info;
    std::string path = std::string(ctx->confdir) + "/" + package;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
}

// Makes the directories from the top down. For /tmp/.uci the loop acts at i = 4 for /tmp and at i
// = 9 for the whole path. Starting at 1 steps over a leading slash, which would give an empty
// name.
int __MakeDirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// ---- deltas ----------------------------------------------------------------

void __AppendDeltaLine(std::string* out, const char* package, const uci_delta* d) {
    // A sign for the kind, the dotted path and the quoted value. A plain change has no sign:
    // setting an option reads network.lan.proto='dhcp', deleting it -network.lan.proto. No space
    // may come before the quotes, since __ImportDelta accepts a line only when __Tokenize returns
    // it as one word.
    switch (d->cmd) {
        case UCI_CMD_ADD: out->push_back('+'); break;
        case UCI_CMD_REMOVE: out->push_back('-'); break;
        case UCI_CMD_LIST_ADD: out->push_back('|'); break;
        case UCI_CMD_LIST_DEL: out->push_back('~'); break;
        case UCI_CMD_CHANGE: break;
    }
    out->append(package).push_back('.');
    out->append(d->section);
    if (d->e.name != nullptr) out->append(".").append(d->e.name);
    if (d->cmd != UCI_CMD_REMOVE) {
        out->push_back('=');
        __Quote(out, d->value != nullptr ? d->value : "");
    }
    out->push_back('\n');
}

// Applies one change to the tree; a change that does not fit the tree
// (its section is gone, say) is skipped, as another process may have
// committed meanwhile.
bool __ApplyDelta(uci_package* p, uci_command cmd, std::string_view section, const char* option,
                  std::string_view value) {
    // False means out of memory; a skipped change counts as success. `section` must be a real
    // name, as "@type[n]" is not resolved here.
    uci_section* s = __FindSection(p, section);
    switch (cmd) {
        case UCI_CMD_ADD:
        case UCI_CMD_CHANGE:
            // Without an option the value is a section type. ADD marks a new section as anonymous
            // although its generated name is given, so the export leaves that name out; CHANGE
            // creates a named one.
            if (option == nullptr)
                return !__ValidName(value, true) || __SetSection(p, section, value, cmd == UCI_CMD_ADD) != nullptr;
            if (s != nullptr) return __SetOption(s, option, value) != nullptr;
            return true;
        case UCI_CMD_REMOVE:
            if (s == nullptr) return true;
            if (option == nullptr) {
                __FreeSection(s);
            } else if (uci_option* o = __FindOption(s, option)) {
                __FreeOption(o);
            }
            return true;
        case UCI_CMD_LIST_ADD:
            if (s != nullptr && option != nullptr) return __AddListItem(s, option, value) != nullptr;
            return true;
        case UCI_CMD_LIST_DEL:
            if (s != nullptr && option != nullptr) __DelListItem(s, option, value);
            return true;
    }
    return true;
}

// Applies the lines of a delta file that belong to the package; malformed
// lines are skipped.
bool __ImportDelta(uci_package* p, std::string_view text) {
    // Lines are applied in file order, so later changes win. A quote that is not closed makes the
    // split fail before a single line is applied.
    std::vector<std::vector<Token>> statements;
    std::string error;
    if (!__Tokenize(text, &statements, &error)) return false;
    for (const auto& st : statements) {
        if (st.size() != 1) continue;
        std::string_view t = st[0].Text;
        uci_command cmd = UCI_CMD_CHANGE;
        switch (t.empty() ? '\0' : t[0]) {
            case '+': cmd = UCI_CMD_ADD; break;
            case '-': cmd = UCI_CMD_REMOVE; break;
            case '|': cmd = UCI_CMD_LIST_ADD; break;
            case '~': cmd = UCI_CMD_LIST_DEL; break;
            default: break;
        }
        if (cmd != UCI_CMD_CHANGE) t.remove_prefix(1);
        // Splitting at the first '=' lets the value hold more of them, and doing it before the
        // path is split at its dots lets the value hold dots as well. A line without '=' makes
        // sense for a removal alone.
        size_t eq = t.find('=');
        std::string_view path = t.substr(0, eq), value;
        if (eq != std::string_view::npos) value = t.substr(eq + 1);
        else if (cmd != UCI_CMD_REMOVE) continue;
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t dot = path.find('.', start);
            // With no further dot, `dot - start` is a huge count that substr cuts to the rest of
            // the text. "network.lan" gives two parts, a change to a section; "network.lan.proto"
            // gives three, a change to an option.
            parts.emplace_back(path.substr(start, dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        if (parts.size() < 2 || parts.size() > 3 || parts[0] != p->e.name) continue;
        bool valid = true;
        for (size_t k = 1; k < parts.size(); k++) valid = valid && __ValidName(parts[k], false);
        if (!valid) continue;
        if (!__ApplyDelta(p, cmd, parts[1], parts.size() == 3 ? parts[2].c_str() : nullptr, value)) return false;
    }
    return true;
}

// Keeps copies, because the caller's strings may belong to a buffer or record that goes away.
// Order matters: a save writes the changes, and a commit replays them, from oldest to newest.
int __Record(uci_context* ctx, uci_package* p, uci_command cmd, const char* section, const char* option,
             const char* value) {
    uci_delta* d = static_cast<uci_delta*>(calloc(1, sizeof(uci_delta)));
    if (d == nullptr) return __Fail(ctx, UCI_ERR_MEM, __func__);
    d->e.type = UCI_TYPE_DELTA;
    // Needed before the failure path below, since __FreeDelta unlinks the record through these
    // links.
    __ListInit(&d->e.list);
    d->cmd = cmd;
    d->section = strdup(section);
    d->e.name = option != nullptr ? strdup(option) : nullptr;
    d->value = value != nullptr ? strdup(value) : nullptr;
    if (d->section == nullptr || (option != nullptr && d->e.name == nullptr) ||
        (value != nullptr && d->value == nullptr)) {
        __FreeDelta(d);
        return __Fail(ctx, UCI_ERR_MEM, __func__);
    }
    __ListAddTail(&p->delta, &d->e.list);
    return UCI_OK;
}

// Reads the package's delta file into the tree (shared lock).
int __LoadSavedDelta(uci_context* ctx, uci_package* p) {
    // A missing delta file counts as success. The shared lock admits several readers at once but
    // waits for a save or commit that holds the file. `has_delta` follows from the file having
    // text, even if no line applies.
    std::string path = __Join(ctx->savedir, p->e.name);
    int fd = __OpenLocked(path.c_str(), O_RDONLY | kDeltaFlags, LOCK_SH);
    if (fd < 0) return errno == ENOENT ? UCI_OK : UCI_ERR_IO;
    std::string text;
    int rc = __ReadFd(fd, &text);
    close(fd);
    if (rc != UCI_OK) return rc;
    p->has_delta = !text.empty();
    return __ImportDelta(p, text) ? UCI_OK : UCI_ERR_PARSE;
}

uci_package* __FindPackage(uci_context* ctx, std::string_view name) {
    uci_element* e;
    uci_foreach_element(&ctx->root, e) if (name == e->name) return uci_to_package(e);
    return nullptr;
}

// Resolves the record against the tree, loading the package when needed.
int __Resolve(uci_context* ctx, uci_ptr* ptr, bool extended) {
    // Package and section records already in the lookup record win over its
    // names: a record kept across a commit or an unload points at freed
    // records and must be filled afresh.
    if (ptr->p == nullptr) {
        if (ptr->package == nullptr) return UCI_ERR_INVAL;
        ptr->p = __FindPackage(ctx, ptr->package);
        if (ptr->p == nullptr) {
            int rc = uci_load(ctx, ptr->package, &ptr->p);
            if (rc != UCI_OK) return rc;
        }
    }
    // From here `target` tells what was asked for and `last` what was found. For network.lan.foo
    // with no such option, `target` is the option type, `last` is the section and
    // UCI_LOOKUP_COMPLETE is clear. The result is still UCI_OK, so callers must test the flag.
    ptr->target = UCI_TYPE_PACKAGE;
    ptr->last = &ptr->p->e;
    if (ptr->s != nullptr) {
        ptr->target = UCI_TYPE_SECTION;
    } else if (ptr->section != nullptr) {
        ptr->target = UCI_TYPE_SECTION;
        if (ptr->section[0] == '@') {
            if (!extended) return UCI_ERR_INVAL;
            // @type[index]
            std::string_view selector(ptr->section + 1);
            // For "@rule[-1]" the selector is "rule[-1]": `open` is 4 and the size 8, so the two
            // characters "-1" are taken from position 5. With three rules, -1 becomes 2, the last
            // one. An index out of range leaves ptr->s null, which means missing and is no error.
            size_t open = selector.find('[');
            if (open == std::string_view::npos || selector.back() != ']') return UCI_ERR_INVAL;
            std::string_view type = selector.substr(0, open);
            std::string digits(selector.substr(open + 1, selector.size() - open - 2));
            char* end = nullptr;
            errno = 0;
            long index = strtol(digits.c_str(), &end, 10);
            // Empty text needs its own test, as strtol turns it into 0; *end catches text after
            // the number and errno a number too large.
            if (type.empty() || digits.empty() || *end != '\0' || errno != 0) return UCI_ERR_INVAL;
            std::vector<uci_section*> ofType;
            uci_element* e;
            uci_foreach_element(&ptr->p->sections, e) if (type == uci_to_section(e)->type)
                ofType.push_back(uci_to_section(e));
            if (index < 0) index += (long)ofType.size();
            if (index >= 0 && index < (long)ofType.size()) {
                ptr->s = ofType[(size_t)index];
                // The selector is replaced by the real name. The pointer now leads into the
                // section's record and dies with it, which is why uci_delete clears it.
                ptr->section = ptr->s->e.name;
            }
        } else {
            ptr->s = __FindSection(ptr->p, ptr->section);
        }
    }
    if (ptr->s != nullptr) ptr->last = &ptr->s->e;
    // Unlike the package and section pointers, an option pointer passed in is dropped and looked
    // up again by name.
    ptr->o = nullptr;
    if (ptr->option != nullptr) {
        ptr->target = UCI_TYPE_OPTION;
        if (ptr->s != nullptr) ptr->o = __FindOption(ptr->s, ptr->option);
        if (ptr->o != nullptr) ptr->last = &ptr->o->e;
    }
    ptr->flags |= UCI_LOOKUP_DONE;
    bool complete = ptr->target == UCI_TYPE_OPTION ? ptr->o != nullptr
                    : ptr->target == UCI_TYPE_SECTION ? ptr->s != nullptr
                                                      : true;
    if (complete) ptr->flags |= UCI_LOOKUP_COMPLETE;
    else ptr->flags &= ~UCI_LOOKUP_COMPLETE;
    return UCI_OK;
}

// A new package (in no list yet) from configuration text; a parse error
// leaves its detail in the context.
int __Parse(uci_context* ctx, const char* name, const std::string& text, uci_package** out) {
    // The package is linked into no list, so on a parse error it can be freed unseen. If the copy
    // of the detail fails, errinfo is null and the message goes without it.
    uci_package* p = __NewPackage(ctx, name);
    if (p == nullptr) return UCI_ERR_MEM;
    std::string error;
    if (!__Import(p, text, &error)) {
        __FreePackage(p);
        free(ctx->errinfo);
        ctx->errinfo = strdup(error.c_str());
        return UCI_ERR_PARSE;
    }
    *out = p;
    return UCI_OK;
}

// Indexed by the UCI_* codes, so the order must match the enum and a new code needs its text at
// the same position.
const char* const kErrors[] = {"Success", "Out of memory", "Invalid argument", "Entry not found",
                               "I/O error", "Parse error", "Duplicate entry", "Unknown error"};

}  // namespace

uci_context* uci_alloc_context(void) {
    uci_context* ctx = static_cast<uci_context*>(calloc(1, sizeof(uci_context)));
    if (ctx == nullptr) return nullptr;
    // Must come before the first possible failure, as uci_free_context walks this list. The fields
    // that calloc left null are fine for free.
    __ListInit(&ctx->root);
    ctx->confdir = strdup(kDefaultConfDir);
    ctx->savedir = strdup(kDefaultSaveDir);
    if (ctx->confdir == nullptr || ctx->savedir == nullptr) {
        uci_free_context(ctx);
        return nullptr;
    }
    return ctx;
}

void uci_free_context(uci_context* ctx) {
    if (ctx == nullptr) return;
    while (!uci_list_empty(&ctx->root)) __FreePackage(uci_to_package(ctx->root.next));
    free(ctx->confdir);
    free(ctx->savedir);
    free(ctx->errinfo);
    free(ctx);
}

// The copy is made before the old text is freed, so a failure keeps the old directory. A package
// already loaded keeps its configuration path but uses a new save directory.
static int __SetDir(uci_context* ctx, char** slot, const char* dir, const char* func) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (dir == nullptr || dir[0] == '\0') return __Fail(ctx, UCI_ERR_INVAL, func);
    char* copy = strdup(dir);
    if (copy == nullptr) return __Fail(ctx, UCI_ERR_MEM, func);
    free(*slot);
    *slot = copy;
    return __Ok(ctx);
}

int uci_set_confdir(uci_context* ctx, const char* dir) {
    return __SetDir(ctx, ctx != nullptr ? &ctx->confdir : nullptr, dir, __func__);
}
int uci_set_savedir(uci_context* ctx, const char* dir) {
    return __SetDir(ctx, ctx != nullptr ? &ctx->savedir : nullptr, dir, __func__);
}

void uci_get_errorstr(uci_context* ctx, char** dest, const char* prefix) {
    int err = ctx != nullptr ? ctx->err : UCI_ERR_INVAL;
    const char* text = kErrors[(err >= 0 && err < UCI_ERR_LAST) ? err : UCI_ERR_UNKNOWN];
    std::string out;
    if (prefix != nullptr) out.append(prefix).append(": ");
    out.append(text);
    if (ctx != nullptr && err == UCI_ERR_PARSE && ctx->errinfo != nullptr)
        out.append(" (").append(ctx->errinfo).append(")");
    // A null `dest` prints instead of returning a string; uci_perror is built on this.
    if (dest == nullptr) {
        fprintf(stderr, "%s\n", out.c_str());
        return;
    }
    *dest = strdup(out.c_str());
}

void uci_perror(uci_context* ctx, const char* prefix) { uci_get_errorstr(ctx, nullptr, prefix); }

int uci_load(uci_context* ctx, const char* name, uci_package** package) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (name == nullptr || !__ValidName(name, true)) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    // A loaded package is handed back without a look at the disk, so changes by other processes
    // stay unseen until it is unloaded and loaded again.
    if (uci_package* loaded = __FindPackage(ctx, name)) {
        if (package != nullptr) *package = loaded;
        return __Ok(ctx);
    }
    std::string path = __Join(ctx->confdir, name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return __Fail(ctx, errno == ENOENT ? UCI_ERR_NOTFOUND : UCI_ERR_IO, __func__);
    if (__Lock(fd, LOCK_SH) != 0) {
        close(fd);
        return __Fail(ctx, UCI_ERR_IO, __func__);
    }
    std::string text;
    int rc = __ReadFd(fd, &text);
    close(fd);
    if (rc != UCI_OK) return __Fail(ctx, rc, __func__);
    uci_package* p = nullptr;
    if ((rc = __Parse(ctx, name, text, &p)) != UCI_OK) return __Fail(ctx, rc, __func__);
    if ((p->path = strdup(path.c_str())) == nullptr) {
        __FreePackage(p);
        return __Fail(ctx, UCI_ERR_MEM, __func__);
    }
    rc = __LoadSavedDelta(ctx, p);
    if (rc != UCI_OK) {
        __FreePackage(p);
        return __Fail(ctx, rc, __func__);
    }
    // Linked last, once the file and its delta are both read, so a load that fails on the way
    // leaves no half-filled package for later lookups.
    __ListAddTail(&ctx->root, &p->e.list);
    if (package != nullptr) *package = p;
    return __Ok(ctx);
}

int uci_unload(uci_context* ctx, uci_package* p) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (p == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    __FreePackage(p);
    return __Ok(ctx);
}

int uci_save(uci_context* ctx, uci_package* p) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (p == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    if (uci_list_empty(&p->delta)) return __Ok(ctx);
    if (__MakeDirs(ctx->savedir) != 0) return __Fail(ctx, UCI_ERR_IO, __func__);
    std::string text;
    uci_element* e;
    // The lines are built before the file is opened, so the lock is held for the writing alone.
    // O_APPEND puts them behind what other processes saved.
    uci_foreach_element(&p->delta, e) __AppendDeltaLine(&text, p->e.name, uci_to_delta(e));
    std::string path = __Join(ctx->savedir, p->e.name);
    int fd = __OpenLocked(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | kDeltaFlags, LOCK_EX,
                          __PackageFileMode(ctx, p->e.name));
    if (fd < 0) return __Fail(ctx, UCI_ERR_IO, __func__);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            return __Fail(ctx, UCI_ERR_IO, __func__);
        }
        done += (size_t)w;
    }
    // The changes are on disk now, so their records go; if kept, the next save would append them a
    // second time. The tree stays, as it holds the changes already.
    close(fd);
    while (!uci_list_empty(&p->delta)) __FreeDelta(uci_to_delta(p->delta.next));
    p->has_delta = true;
    return __Ok(ctx);
}

namespace {

// Locks the package's delta file for a commit, creating it when missing: a
// save that comes in meanwhile must wait for the lock instead of writing a
// delta file that the commit then removes unread.
int __LockDelta(uci_context* ctx, const std::string& deltaPath, const char* package) {
    // When the save directory cannot be made, O_CREAT is left out: an existing delta file is still
    // locked, and a missing one gives ENOENT, which the merging commit takes as no saved changes.
    if (__MakeDirs(ctx->savedir) != 0) return __OpenLocked(deltaPath.c_str(), O_RDONLY | kDeltaFlags, LOCK_EX);
    return __OpenLocked(deltaPath.c_str(), O_RDONLY | O_CREAT | kDeltaFlags, LOCK_EX, __PackageFileMode(ctx, package));
}

}  // namespace

// Until the rename succeeds the caller's package and its unsaved changes are untouched, so a
// failed commit can be tried again. Both files stay locked until `finish` closes them. A package
// from uci_import has no path and is refused.
int uci_commit(uci_context* ctx, uci_package** package, bool overwrite) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (package == nullptr || *package == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    uci_package* p = *package;
    if (p->path == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    int fd = __OpenLocked(p->path, O_RDWR | O_CREAT, LOCK_EX, __PackageFileMode(ctx, p->e.name));
    if (fd < 0) return __Fail(ctx, UCI_ERR_IO, __func__);
    std::string deltaPath = __Join(ctx->savedir, p->e.name);
    int deltaFd = -1;
    uci_package* fresh = nullptr;
    int rc = UCI_OK;
    std::string text;
    // Frees a merged tree that was not handed over and closes the descriptors, which releases the
    // locks. The name is a literal because __func__ inside a lambda names the lambda's own
    // function.
    auto finish = [&](int code) {
        if (fresh != nullptr) __FreePackage(fresh);
        if (deltaFd >= 0) close(deltaFd);
        close(fd);
        return code == UCI_OK ? __Ok(ctx) : __Fail(ctx, code, "uci_commit");
    };
    if (!overwrite) {
        // The file and the delta file as they are now, then our unsaved changes.
        if ((rc = __ReadFd(fd, &text)) != UCI_OK) return finish(rc);
        if ((rc = __Parse(ctx, p->e.name, text, &fresh)) != UCI_OK) return finish(rc);
        deltaFd = __LockDelta(ctx, deltaPath, p->e.name);
        if (deltaFd < 0 && errno != ENOENT) return finish(UCI_ERR_IO);
        if (deltaFd >= 0) {
            if ((rc = __ReadFd(deltaFd, &text)) != UCI_OK) return finish(rc);
            if (!__ImportDelta(fresh, text)) return finish(UCI_ERR_PARSE);
        }
        uci_element* e;
        // Our own changes come last, so they win over what others saved or committed for the same
        // option. Others' changes to different options survive, since single changes are replayed
        // on the tree from disk.
        uci_foreach_element(&p->delta, e) {
            uci_delta* d = uci_to_delta(e);
            if (!__ApplyDelta(fresh, d->cmd, d->section, d->e.name, d->value != nullptr ? d->value : ""))
                return finish(UCI_ERR_MEM);
        }
        text = __Export(fresh);
    } else {
        deltaFd = __LockDelta(ctx, deltaPath, p->e.name);
        text = __Export(p);
    }
    // Lies in the same directory, because rename replaces a file in one step within a single file
    // system. The '.' in its name fails __ValidName, so uci_list_configs does not list it as a
    // package.
    std::string tmp = std::string(p->path) + ".uci-new";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return finish(UCI_ERR_IO);
    struct stat st;
    // rename brings the new file's own mode along, so the old file's bits are copied first.
    if (fstat(fd, &st) == 0) fchmod(out, st.st_mode & 07777);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(out, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    // The text must reach the disk before the rename; otherwise a power cut could leave the
    // package's name on an empty or partial file. When a step fails, the old file stays and the
    // new one is removed.
    bool written = done == text.size() && fsync(out) == 0;
    if (close(out) != 0) written = false;
    if (!written || rename(tmp.c_str(), p->path) != 0) {
        unlink(tmp.c_str());
        return finish(UCI_ERR_IO);
    }
    // Comes after the rename, since in the reverse order a failed rename would lose the saved
    // changes. A save that waits for the lock then finds its file gone and makes a new one.
    unlink(deltaPath.c_str());
    while (!uci_list_empty(&p->delta)) __FreeDelta(uci_to_delta(p->delta.next));
    p->has_delta = false;
    if (fresh != nullptr) {
        // The merged tree replaces the package: every record of the old one
        // is freed.
        fresh->path = p->path;
        // The path has changed owner, so freeing `p` must not free it.
        p->path = nullptr;
        fresh->n_section = std::max(p->n_section, fresh->n_section);
        __FreePackage(p);
        __ListAddTail(&ctx->root, &fresh->e.list);
        *package = fresh;
        // Stops `finish` from freeing the package that was just handed over.
        fresh = nullptr;
    }
    return finish(UCI_OK);
}

int uci_import(uci_context* ctx, FILE* stream, const char* name, uci_package** package, bool) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (stream == nullptr || name == nullptr || !__ValidName(name, true)) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    if (__FindPackage(ctx, name) != nullptr) return __Fail(ctx, UCI_ERR_DUPLICATE, __func__);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) {
        text.append(buf, n);
        if ((off_t)text.size() > kMaxFileSize) return __Fail(ctx, UCI_ERR_IO, __func__);
    }
    if (ferror(stream)) return __Fail(ctx, UCI_ERR_IO, __func__);
    uci_package* p = nullptr;
    int rc = __Parse(ctx, name, text, &p);
    if (rc != UCI_OK) return __Fail(ctx, rc, __func__);
    __ListAddTail(&ctx->root, &p->e.list);
    if (package != nullptr) *package = p;
    return __Ok(ctx);
}

int uci_export(uci_context* ctx, FILE* stream, uci_package* package, bool header) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (stream == nullptr || package == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    std::string text = header ? std::string("package ") + package->e.name + "\n" : std::string();
    text += __Export(package);
    if (fwrite(text.data(), 1, text.size(), stream) != text.size()) return __Fail(ctx, UCI_ERR_IO, __func__);
    return __Ok(ctx);
}

int uci_list_configs(uci_context* ctx, char*** list) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (list == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    std::vector<std::string> names;
    if (DIR* dir = opendir(ctx->confdir)) {
        while (dirent* d = readdir(dir)) {
            if (__ValidName(d->d_name, true)) names.emplace_back(d->d_name);
        }
        closedir(dir);
    } else {
        return __Fail(ctx, UCI_ERR_NOTFOUND, __func__);
    }
    // One block holds the pointers with a closing null, then the texts. For dhcp and network with
    // 8-byte pointers that is 3 * 8 + 5 + 8 = 37 bytes. calloc supplies the closing null.
    size_t size = (names.size() + 1) * sizeof(char*);
    for (const auto& n : names) size += n.size() + 1;
    char** out = static_cast<char**>(calloc(1, size));
    if (out == nullptr) return __Fail(ctx, UCI_ERR_MEM, __func__);
    char* text = reinterpret_cast<char*>(out + names.size() + 1);
    for (size_t i = 0; i < names.size(); i++) {
        out[i] = text;
        memcpy(text, names[i].c_str(), names[i].size() + 1);
        text += names[i].size() + 1;
    }
    *list = out;
    return __Ok(ctx);
}

int uci_lookup_ptr(uci_context* ctx, uci_ptr* ptr, char* str, bool extended) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (ptr == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    if (str != nullptr) {
        // The record ends up pointing into `str`, so that buffer must outlive it. Clearing the
        // record drops pointers from an earlier lookup, which would otherwise win over the new
        // names.
        memset(ptr, 0, sizeof *ptr);
        // The value is cut off first, so dots in it do not separate names: network.lan.proto=dhcp
        // gives three names and dhcp. No '=' leaves the value null, a trailing one makes it empty.
        char* eq = strchr(str, '=');
        if (eq != nullptr) {
            *eq = '\0';
            ptr->value = eq + 1;
        }
        char* parts[3] = {str, nullptr, nullptr};
        for (int i = 1; i < 3; i++) {
            char* dot = strchr(parts[i - 1], '.');
            if (dot == nullptr) break;
            *dot = '\0';
            parts[i] = dot + 1;
        }
        if (parts[2] != nullptr && strchr(parts[2], '.') != nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
        if (!__ValidName(parts[0], true)) return __Fail(ctx, UCI_ERR_INVAL, __func__);
        if (parts[1] != nullptr && parts[1][0] != '@' && !__ValidName(parts[1], false))
            return __Fail(ctx, UCI_ERR_INVAL, __func__);
        if (parts[2] != nullptr && !__ValidName(parts[2], false)) return __Fail(ctx, UCI_ERR_INVAL, __func__);
        ptr->package = parts[0];
        ptr->section = parts[1];
        ptr->option = parts[2];
        // Kept in the record, because the changing operations resolve it again and learn from this
        // flag whether "@type[n]" is allowed.
        if (extended) ptr->flags = UCI_LOOKUP_EXTENDED;
    }
    int rc = __Resolve(ctx, ptr, extended || (ptr->flags & UCI_LOOKUP_EXTENDED));
    return rc == UCI_OK ? __Ok(ctx) : __Fail(ctx, rc, __func__);
}

int uci_set(uci_context* ctx, uci_ptr* ptr) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (ptr == nullptr || ptr->value == nullptr || !__ValidText(ptr->value)) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    int rc = __Resolve(ctx, ptr, ptr->flags & UCI_LOOKUP_EXTENDED);
    if (rc != UCI_OK) return __Fail(ctx, rc, __func__);
    if (ptr->value[0] == '\0') {
        // An empty value deletes; there is nothing to do when nothing is there.
        if (!(ptr->flags & UCI_LOOKUP_COMPLETE)) return __Ok(ctx);
        return uci_delete(ctx, ptr);
    }
    if (ptr->option != nullptr) {
        if (ptr->s == nullptr) return __Fail(ctx, UCI_ERR_NOTFOUND, __func__);
        if (!__ValidName(ptr->option, false)) return __Fail(ctx, UCI_ERR_INVAL, __func__);
        ptr->o = __SetOption(ptr->s, ptr->option, ptr->value);
        if (ptr->o == nullptr) return __Fail(ctx, UCI_ERR_MEM, __func__);
        ptr->last = &ptr->o->e;
        rc = __Record(ctx, ptr->p, UCI_CMD_CHANGE, ptr->s->e.name, ptr->option, ptr->value);
    } else {
        // A selector that found nothing is still "@type[n]" here and fails __ValidName, so it
        // cannot create a section. A record filled with just a section pointer takes the name from
        // there.
        const char* name = ptr->section != nullptr ? ptr->section : ptr->s != nullptr ? ptr->s->e.name : nullptr;
        if (name == nullptr || !__ValidName(name, false) || !__ValidName(ptr->value, true))
            return __Fail(ctx, UCI_ERR_INVAL, __func__);
        ptr->s = __SetSection(ptr->p, name, ptr->value, false);
        if (ptr->s == nullptr) return __Fail(ctx, UCI_ERR_MEM, __func__);
        ptr->last = &ptr->s->e;
        // One CHANGE covers both a new section and a new type, as __ApplyDelta creates the section
        // when it is missing.
        rc = __Record(ctx, ptr->p, UCI_CMD_CHANGE, ptr->s->e.name, nullptr, ptr->value);
    }
    if (rc != UCI_OK) return rc;
    ptr->flags |= UCI_LOOKUP_COMPLETE;
    return __Ok(ctx);
}

// Adding creates a missing option; removing reports it as not found. Removing a value that no item
// holds succeeds and is still recorded, so it acts on whatever the list holds at the commit.
static int __ListOp(uci_context* ctx, uci_ptr* ptr, bool add, const char* func) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (ptr == nullptr || ptr->value == nullptr || ptr->option == nullptr || !__ValidText(ptr->value))
        return __Fail(ctx, UCI_ERR_INVAL, func);
    int rc = __Resolve(ctx, ptr, ptr->flags & UCI_LOOKUP_EXTENDED);
    if (rc != UCI_OK) return __Fail(ctx, rc, func);
    if (ptr->s == nullptr) return __Fail(ctx, UCI_ERR_NOTFOUND, func);
    if (!__ValidName(ptr->option, false)) return __Fail(ctx, UCI_ERR_INVAL, func);
    if (add) {
        ptr->o = __AddListItem(ptr->s, ptr->option, ptr->value);
        if (ptr->o == nullptr) return __Fail(ctx, UCI_ERR_MEM, func);
        ptr->last = &ptr->o->e;
    } else {
        if (ptr->o == nullptr) return __Fail(ctx, UCI_ERR_NOTFOUND, func);
        __DelListItem(ptr->s, ptr->option, ptr->value);
    }
    rc = __Record(ctx, ptr->p, add ? UCI_CMD_LIST_ADD : UCI_CMD_LIST_DEL, ptr->s->e.name, ptr->option, ptr->value);
    return rc != UCI_OK ? rc : __Ok(ctx);
}

int uci_add_list(uci_context* ctx, uci_ptr* ptr) { return __ListOp(ctx, ptr, true, __func__); }
int uci_del_list(uci_context* ctx, uci_ptr* ptr) { return __ListOp(ctx, ptr, false, __func__); }

int uci_delete(uci_context* ctx, uci_ptr* ptr) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (ptr == nullptr) return __Fail(ctx, UCI_ERR_INVAL, __func__);
    int rc = __Resolve(ctx, ptr, ptr->flags & UCI_LOOKUP_EXTENDED);
    if (rc != UCI_OK) return __Fail(ctx, rc, __func__);
    if (ptr->s == nullptr) return __Fail(ctx, UCI_ERR_NOTFOUND, __func__);
    // Copied, because the record that owns the name may be freed before the change is recorded.
    std::string section = ptr->s->e.name;
    if (ptr->option != nullptr) {
        if (ptr->o == nullptr) return __Fail(ctx, UCI_ERR_NOTFOUND, __func__);
        __FreeOption(ptr->o);
        ptr->o = nullptr;
        ptr->last = &ptr->s->e;
    } else {
        // Compares pointers, not text: it detects that `section` points at the record's own name,
        // which is about to be freed. A name in the caller's buffer is kept.
        if (ptr->section == ptr->s->e.name) ptr->section = nullptr;
        __FreeSection(ptr->s);
        ptr->s = nullptr;
        ptr->o = nullptr;
        ptr->last = &ptr->p->e;
    }
    ptr->flags &= ~UCI_LOOKUP_COMPLETE;
    rc = __Record(ctx, ptr->p, UCI_CMD_REMOVE, section.c_str(), ptr->option, nullptr);
    return rc != UCI_OK ? rc : __Ok(ctx);
}

int uci_add_section(uci_context* ctx, uci_package* p, const char* type, uci_section** res) {
    if (ctx == nullptr) return UCI_ERR_INVAL;
    if (p == nullptr || type == nullptr || !__ValidName(type, true))
        return __Fail(ctx, UCI_ERR_INVAL, __func__);
    // The empty name makes __SetSection generate one. The delta stores that name, so later
    // changes, from here or from another process, can fill the section before the commit.
    uci_section* s = __SetSection(p, std::string_view(), type, true);
    if (s == nullptr) return __Fail(ctx, UCI_ERR_MEM, __func__);
    int rc = __Record(ctx, p, UCI_CMD_ADD, s->e.name, nullptr, type);
    if (rc != UCI_OK) return rc;
    if (res != nullptr) *res = s;
    return __Ok(ctx);
}

uci_element* uci_lookup_list(uci_list* list, const char* name) {
    if (list == nullptr || name == nullptr) return nullptr;
    uci_element* e;
    uci_foreach_element(list, e) if (e->name != nullptr && strcmp(e->name, name) == 0) return e;
    return nullptr;
}

uci_option* uci_lookup_option(uci_context*, uci_section* s, const char* name) {
    return s != nullptr && name != nullptr ? __FindOption(s, name) : nullptr;
}

const char* uci_lookup_option_string(uci_context* ctx, uci_section* s, const char* name) {
    uci_option* o = uci_lookup_option(ctx, s, name);
    // The text belongs to the option and becomes invalid once the option is changed or freed.
    return o != nullptr && o->type == UCI_TYPE_STRING ? o->v.string : nullptr;
}

uci_section* uci_lookup_section(uci_context*, uci_package* p, const char* name) {
    return p != nullptr && name != nullptr ? __FindSection(p, name) : nullptr;
}

uci_package* uci_lookup_package(uci_context* ctx, const char* name) {
    return ctx != nullptr && name != nullptr ? __FindPackage(ctx, name) : nullptr;
}
