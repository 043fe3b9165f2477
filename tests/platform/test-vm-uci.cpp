// Option helpers with change counting, over real configuration files.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foreign-lock.h"
#include "vm-uci.h"

namespace {

// The message without the backtrace lines.
std::string MessageOf(const VmErrorPtr& e) {
    // The error must not be null. Without a backtrace find gives npos and the whole message is
    // kept.
    std::string m = e->Message;
    return m.substr(0, m.find("\n\nBacktrace"));
}

// A file that can't be opened is not reported: the text is simply dropped. Callers that need to
// know check the file afterwards.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A missing file reads as the empty text, so a search for expected text in it fails rather than
// throws.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The device section is named, the users sections are anonymous, and guest has no role. The tests
// count on these differences and on the order of the two users.
const char kSettings[] =
    "config device 'device'\n"
    "\toption serial 'A1'\n"
    "\toption zero '0'\n"
    "\toption one '1'\n"
    "\toption empty ''\n"
    "\toption false 'false'\n"
    "\toption no 'no'\n"
    "\toption mixed '12abc'\n"
    "\toption letters 'abc'\n"
    "\tlist dns 'a'\n"
    "\tlist dns 'b'\n"
    "config users\n"
    "\toption username 'admin'\n"
    "\toption role 'admin'\n"
    "config users\n"
    "\toption username 'guest'\n";

// Each test gets a freshly written settings file and a new context. The record starts with names
// only; lookups through it fill in pointers that belong to the context, so they die with the
// context or when the package is unloaded or reloaded.
class VmUci : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile("/etc/config/vemra", kSettings);
        ctx = uci_alloc_context();
        ptr.package = "vemra";
        ptr.section = "device";
    }
    void TearDown() override { uci_free_context(ctx); }

    // Reads through a record of its own, so the fixture's record keeps its state. A missing option
    // gives an empty vector.
    std::vector<std::string> List(const char* name) {
        std::vector<std::string> out;
        uci_ptr p{};
        p.package = "vemra";
        p.section = "device";
        p.option = name;
        if (uci_lookup_ptr(ctx, &p, nullptr, false) != UCI_OK || p.o == nullptr) return out;
        // The "=" sets a plain string apart from a list with one item: the string 'A1' gives
        // "=A1", the list gives "A1".
        if (p.o->type == UCI_TYPE_STRING) return {std::string("=") + p.o->v.string};
        uci_element* e;
        uci_foreach_element(&p.o->v.list, e) out.emplace_back(e->name);
        return out;
    }

    // Another process's edit: sets vemra.device.serial and commits.
    static void CommitSerialElsewhere(const char* value) {
        // A second context has its own copy of the package in memory, so the fixture's context
        // learns of this edit only from the files, as it would with a real second process.
        uci_context* other = uci_alloc_context();
        uci_ptr p{};
        p.package = "vemra";
        p.section = "device";
        ASSERT_TRUE(Vm_Uci_SetStringOption(other, &p, "serial", value));
        // No uci_save is needed first: uci_commit flushes the changes still held in memory before
        // it writes the file.
        ASSERT_EQ(uci_commit(other, &p.p, false), UCI_OK);
        uci_free_context(other);
    }

    uci_context* ctx = nullptr;
    uci_ptr ptr{};
};

TEST_F(VmUci, Lookups) {
    // Only the text "0" is false here. The empty text, "false" and "no" all count as true, and a
    // missing option gives false as its value.
    struct BoolCase {
        const char* name;
        bool exists, value;
    } bools[] = {{"zero", true, false}, {"one", true, true},    {"empty", true, true},
                 {"false", true, true}, {"no", true, true},     {"missing", false, false}};
    for (const BoolCase& c : bools) {
        // Starting from the opposite of the expected value proves that the lookup writes the
        // output, even when the option is missing.
        bool value = !c.value;
        EXPECT_EQ(Vm_Uci_LookupBooleanOption(ctx, &ptr, c.name, &value), c.exists) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // The number is read from the leading digits: '12abc' gives 12, and 'abc' gives 0 but still
    // counts as existing.
    struct IntCase {
        const char* name;
        bool exists;
        int value;
    } ints[] = {{"mixed", true, 12}, {"letters", true, 0}, {"missing", false, 0}, {"one", true, 1}};
    for (const IntCase& c : ints) {
        // -1 is none of the expected values, so a missing option must actively store 0.
        int value = -1;
        EXPECT_EQ(Vm_Uci_LookupIntOption(ctx, &ptr, c.name, &value), c.exists) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "A1");
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &ptr, "dns"), nullptr);  // a list
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &ptr, "missing"), nullptr);
    // Null name: the record's option as it is.
    ptr.option = "serial";
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, nullptr), "A1");
    // A package without a file gives null, just as a missing option does.
    uci_ptr nowhere{};
    nowhere.package = "nopackage";
    nowhere.section = "device";
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &nowhere, "serial"), nullptr);
}

TEST_F(VmUci, StringUpdatesCountOnlyRealChanges) {
    // The cases run in order on one package and each builds on the one before: serial goes from A1
    // to A2, is then deleted, and only then is the empty text a no-op. Reordering them changes the
    // expected counts.
    struct Case {
        const char* name;
        const char* value;
        int added;
        const char* after;  // null: option gone
    } cases[] = {
        {"serial", "A1", 0, "A1"},        // same text
        {"serial", "A2", 1, "A2"},        // other text
        {"empty", "", 0, ""},             // empty to empty
        {"serial", "", 1, nullptr},       // to empty: deleted
        {"serial", "", 0, nullptr},       // empty, missing: nothing to do
        {"fresh", "x", 1, "x"},           // new option
        {"missing", nullptr, 0, nullptr}, // delete a missing one
        {"fresh", nullptr, 1, nullptr},   // delete an existing one
        {"dns", "a", 1, "a"},             // a list becomes a string
    };
    for (const Case& c : cases) {
        // Starting at 5 shows that the call adds to the caller's counter instead of overwriting
        // it, so one counter can collect several updates.
        int changes = 5;
        VmErrorPtr e(Vm_Uci_UpdateStringOption(ctx, &ptr, c.name, c.value, &changes));
        ASSERT_EQ(e, nullptr) << c.name;
        EXPECT_EQ(changes, 5 + c.added) << c.name << "=" << (c.value ? c.value : "(null)");
        const char* now = Vm_Uci_LookupStringOption(ctx, &ptr, c.name);
        if (c.after == nullptr) EXPECT_EQ(now, nullptr);
        else EXPECT_STREQ(now, c.after);
    }
    // Nothing recorded for a no-op: a save writes no change.
    ASSERT_EQ(uci_save(ctx, ptr.p), UCI_OK);
    // The save has emptied the package's list of pending changes, so whatever is in it at the
    // check below was put there by the three calls that follow. Each of them asks for the state
    // already present.
    int changes = 0;
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &ptr, "serial", "", &changes)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateBooleanOption(ctx, &ptr, "zero", false, &changes)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateIntOption(ctx, &ptr, "one", 1, &changes)), nullptr);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(uci_list_empty(&ptr.p->delta));
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateBooleanOption(ctx, &ptr, "zero", true, &changes)), nullptr);
    // The smallest int is written as a subtraction because 2147483648 itself does not fit an int.
    // Its text is the longest an int can need, 11 characters with the sign.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateIntOption(ctx, &ptr, "one", -2147483647 - 1, &changes)), nullptr);
    EXPECT_EQ(changes, 2);
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "one"), "-2147483648");
    // A null counter is allowed.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &ptr, "serial", "B", nullptr)), nullptr);

    // Saved and committed, the file holds what was written.
    ASSERT_EQ(uci_save(ctx, ptr.p), UCI_OK);
    // uci_commit takes the address of the package pointer because it may reload the package and
    // store a new one there. Section and option pointers from before are not to be used after it.
    ASSERT_EQ(uci_commit(ctx, &ptr.p, false), UCI_OK);
    std::string file = ReadFile("/etc/config/vemra");
    EXPECT_NE(file.find("option serial 'B'"), std::string::npos);
    EXPECT_NE(file.find("option zero '1'"), std::string::npos);
}

TEST_F(VmUci, ListUpdates) {
    using L = std::vector<std::string>;
    // The cases share one option and run in order. The list is compared as a whole, item by item
    // in order, and a difference counts as one change however many items differ: going from a, b
    // to b, a adds 1, not 2.
    struct Case {
        L items;
        int added;
    } cases[] = {
        {{"a", "b"}, 0},       // same items, same order
        {{"b", "a"}, 1},       // other order
        {{"b"}, 1},            // one fewer
        {{"b", "c"}, 1},       // one more
        {{"b", "c"}, 0},
        {{}, 1},               // count 0 deletes
        {{}, 0},               // nothing to delete
        {{"x"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<const char*> items;
        // The pointers borrow the text of the case's strings, which stay unchanged while the
        // update runs.
        for (const auto& s : c.items) items.push_back(s.c_str());
        int changes = 0;
        // For the cases without items the count is 0 and the array pointer may be null, so the
        // count alone has to decide that the option is deleted.
        ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateListOption(ctx, &ptr, "dns", items.data(), (int)items.size(), &changes)),
                  nullptr);
        EXPECT_EQ(changes, c.added) << ::testing::PrintToString(c.items);
        EXPECT_EQ(List("dns"), c.items);
    }
    // A plain string option with the same text is replaced by a list.
    const char* serial[] = {"A1"};
    int changes = 0;
    // The text is equal but the kind of option is not, so this counts as a change. The "=" that
    // List puts before plain strings is what lets the last check tell the two apart.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateListOption(ctx, &ptr, "serial", serial, 1, &changes)), nullptr);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(List("serial"), L{"A1"});
}

TEST_F(VmUci, SetIfMissingAndSections) {
    int changes = 0;
    // An option that is present keeps its value, and the counter stays where it was.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_SetStringOptionIfMissing(ctx, &ptr, "serial", "other", &changes)), nullptr);
    EXPECT_EQ(changes, 0);
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "A1");
    ASSERT_EQ(VmErrorPtr(Vm_Uci_SetStringOptionIfMissing(ctx, &ptr, "new", "v", &changes)), nullptr);
    EXPECT_EQ(changes, 1);

    uci_ptr section{};
    section.package = "vemra";
    // The section exists, so the type "other" is ignored: nothing is counted and, as checked
    // below, its type is still "device".
    ASSERT_EQ(VmErrorPtr(Vm_Uci_AddSectionIfMissing(ctx, &section, "device", "other", &changes)), nullptr);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_AddSectionIfMissing(ctx, &section, "quenta", "quenta", &changes)), nullptr);
    EXPECT_EQ(changes, 2);
    // The record had no section name of its own. This update works because the call before it left
    // the record pointing at the new section, and it raises the count from 2 to 3.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &section, "enabled", "1", &changes)), nullptr);
    EXPECT_EQ(changes, 3);
    EXPECT_STREQ(uci_lookup_section(ctx, section.p, "device")->type, "device");
    EXPECT_STREQ(uci_lookup_section(ctx, section.p, "quenta")->type, "quenta");

    // The empty text deletes, as null does; a missing option is success.
    EXPECT_TRUE(Vm_Uci_SetStringOption(ctx, &ptr, "plain", "x"));
    EXPECT_TRUE(Vm_Uci_SetStringOption(ctx, &ptr, "plain", nullptr));
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &ptr, "plain"), nullptr);
    EXPECT_TRUE(Vm_Uci_SetStringOption(ctx, &ptr, "plain", ""));
    // Setting a missing option to the empty text has nothing to store, so the counter stays at 3
    // and no option appears.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_SetStringOptionIfMissing(ctx, &ptr, "plain", "", &changes)), nullptr);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &ptr, "plain"), nullptr);
    EXPECT_TRUE(Vm_Uci_SetOrDeleteStringOption(ctx, &ptr, "plain", "y"));
    EXPECT_TRUE(Vm_Uci_SetOrDeleteStringOption(ctx, &ptr, "plain", nullptr));
    // The second deletion finds nothing to delete and still succeeds, so callers need no lookup
    // first.
    EXPECT_TRUE(Vm_Uci_SetOrDeleteStringOption(ctx, &ptr, "plain", nullptr));
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &ptr, "plain"), nullptr);
    // No such section: the setter fails, the updater reports it.
    uci_ptr ghost{};
    ghost.package = "vemra";
    ghost.section = "ghost";
    EXPECT_FALSE(Vm_Uci_SetStringOption(ctx, &ghost, "x", "1"));
    VmErrorPtr e(Vm_Uci_UpdateStringOption(ctx, &ghost, "x", "1", &changes));
    ASSERT_NE(e, nullptr);
    // The 3 is libuci's UCI_ERR_NOTFOUND, put into the message by the updater. The plain setter
    // can only say that it failed.
    EXPECT_EQ(MessageOf(e), "Unable to set option 'x' => 3");
}

TEST_F(VmUci, FindSectionsAndUsers) {
    uci_ptr found{};
    ASSERT_EQ(VmErrorPtr(Vm_Uci_LookupUserByUsername(ctx, "guest", &found)), nullptr);
    ASSERT_NE(found.s, nullptr);
    // The record that comes back holds pointers and no names, so later calls must work from its
    // section pointer. An anonymous section has no fixed name to look it up by.
    EXPECT_EQ(found.package, nullptr);
    EXPECT_EQ(found.section, nullptr);
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &found, "username"), "guest");
    // The first user does have a role, so null here also shows that the lookup stays within
    // guest's section.
    EXPECT_EQ(Vm_Uci_LookupStringOption(ctx, &found, "role"), nullptr);

    // With no option name and value given, the type alone decides and the first section in file
    // order wins.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_FindFirstSection(ctx, "vemra", "users", nullptr, nullptr, &found)), nullptr);
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &found, "username"), "admin");

    // Package there, no matching section: success without a section; then
    // find-or-add adds one anonymous section and sets the option.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_FindFirstSection(ctx, "vemra", "uam", "address", "10.0.0.2", &found)), nullptr);
    // A package pointer without a section pointer means the search went through and found nothing,
    // whereas a missing package is an error, as shown further down.
    EXPECT_NE(found.p, nullptr);
    EXPECT_EQ(found.s, nullptr);
    int changes = 0;
    ASSERT_EQ(VmErrorPtr(Vm_Uci_FindOrAddSection(ctx, "vemra", "uam", "address", "10.0.0.2", &found, &changes)),
              nullptr);
    // Adding the section and setting its address each count as one change.
    EXPECT_EQ(changes, 2);
    ASSERT_NE(found.s, nullptr);
    EXPECT_TRUE(found.s->anonymous);
    EXPECT_STREQ(found.s->type, "uam");
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &found, "phase", "1", &changes)), nullptr);
    uci_ptr again{};
    ASSERT_EQ(VmErrorPtr(Vm_Uci_FindOrAddSection(ctx, "vemra", "uam", "address", "10.0.0.2", &again, &changes)),
              nullptr);
    // Only the phase update was added to the 2. The repeated call finds the section by its address
    // and changes nothing.
    EXPECT_EQ(changes, 3);
    // The package has not been reloaded in between, so the very same section is returned by
    // pointer.
    EXPECT_EQ(again.s, found.s);

    uci_ptr none{};
    VmErrorPtr e(Vm_Uci_FindFirstSection(ctx, "absent", "users", nullptr, nullptr, &none));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(MessageOf(e), "Unable to lookup package");
    EXPECT_EQ(none.p, nullptr);
    VmErrorPtr a(Vm_Uci_FindOrAddSection(ctx, "vemra", "uam", nullptr, "x", &none, &changes));
    ASSERT_NE(a, nullptr);
    // A null option name is refused as a broken precondition, in the assert category, not answered
    // as a search without a result. The message quotes the condition.
    EXPECT_EQ(a->Category, Vm_Error_GetAssertErrorCategory());
    EXPECT_NE(std::string(a->Message).find("OptionName != NULL"), std::string::npos);
}

TEST_F(VmUci, RecordsAreFoundAgainAfterACommit) {
    // A commit frees the records found before it: the caller searches again
    // and sees its own changes merged with another process's commit.
    uci_ptr uam{}, user{};
    int changes = 0;
    ASSERT_EQ(VmErrorPtr(Vm_Uci_FindOrAddSection(ctx, "vemra", "uam", "address", "10.0.0.3", &uam, &changes)),
              nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_LookupUserByUsername(ctx, "guest", &user)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &uam, "phase", "1", &changes)), nullptr);
    // The save puts the new section in the delta file before the other context commits, so both
    // sets of changes meet on disk.
    ASSERT_EQ(uci_save(ctx, uam.p), UCI_OK);

    CommitSerialElsewhere("C3");

    // Only the package pointer in uam is renewed by the commit. The section pointers in uam and
    // user still refer to the old package, so both records are searched for again before they are
    // used.
    ASSERT_EQ(uci_commit(ctx, &uam.p, false), UCI_OK);
    // The search goes by address because the section is anonymous and its generated name is no
    // fixed handle.
    ASSERT_EQ(VmErrorPtr(Vm_Uci_FindFirstSection(ctx, "vemra", "uam", "address", "10.0.0.3", &uam)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_LookupUserByUsername(ctx, "guest", &user)), nullptr);
    // Emptying the record first drops pointers that a lookup may have left in it, so the next
    // lookup starts from the names.
    ptr = uci_ptr{};
    ptr.package = "vemra";
    ptr.section = "device";
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &uam, "phase"), "1");
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &user, "username"), "guest");
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "C3");
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &uam, "phase", "2", &changes)), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UpdateStringOption(ctx, &user, "role", "viewer", &changes)), nullptr);
    // Both updates sit in memory only at this point. The commit flushes them itself, and the
    // records are not touched afterwards.
    ASSERT_EQ(uci_commit(ctx, &uam.p, false), UCI_OK);
    std::string file = ReadFile("/etc/config/vemra");
    // The text spans several lines so that it proves which section the options are in and that
    // phase was replaced, not added a second time.
    EXPECT_NE(file.find("config uam\n\toption address '10.0.0.3'\n\toption phase '2'\n"), std::string::npos)
        << file;
    EXPECT_NE(file.find("option username 'guest'\n\toption role 'viewer'\n"), std::string::npos) << file;
    EXPECT_NE(file.find("option serial 'C3'"), std::string::npos) << file;
}

TEST_F(VmUci, UnloadSeesEditsOfOthers) {
    // This first lookup loads the package into the context, which is what makes the next one
    // return the old value.
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "A1");
    CommitSerialElsewhere("B2");

    // The context answers from its copy in memory and does not look at the file again, so the
    // other commit stays unseen until the package is unloaded.
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "A1");
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UnloadPackage(ctx, "vemra")), nullptr);
    ASSERT_EQ(VmErrorPtr(Vm_Uci_UnloadPackage(ctx, "vemra")), nullptr);  // not loaded: fine
    ptr = uci_ptr{};  // its package went with the unload
    ptr.package = "vemra";
    ptr.section = "device";
    EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "B2");
}

TEST_F(VmUci, UciErrorsCarryTheStoreText) {
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(ctx, "absent", &p), UCI_ERR_NOTFOUND);
    // The text after the colon comes from the last error kept in the context, so the error has to
    // be created straight after the failing call, before another call on the same context replaces
    // it.
    VmErrorPtr e(Vm_Error_CreateUciError("f.cpp", 7, ctx, sdsnew("Unable to load package")));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Category, Vm_Error_GetUciErrorCategory());
    EXPECT_EQ(MessageOf(e), "Unable to load package: Entry not found");
    // The quote opened on the second line is never closed, which gives a parse error with both a
    // reason and a line number to carry over.
    WriteFile("/etc/config/broken", "config a b\n\toption x 'open\n");
    ASSERT_EQ(uci_load(ctx, "broken", &p), UCI_ERR_PARSE);
    VmErrorPtr parse(Vm_Error_CreateUciError("f.cpp", 8, ctx, sdsnew("load")));
    EXPECT_EQ(MessageOf(parse), "load: Parse error (unterminated ' at line 2)");
}

// ---- save directories ------------------------------------------------------------

// Runs `work` in a child as the unprivileged user 65534; whether it ended
// normally with status 0.
bool AsNobody(const std::function<bool()>& work) {
    // A process that has given up root can't take it back, so the work runs in a child and the
    // test itself stays root. Only the result comes back, as the exit status.
    pid_t child = fork();
    if (child == 0) {
        // The order matters: once the user id is changed, the process may no longer change its
        // groups. Status 2 marks a failed switch, so work never runs as root by mistake.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    // A child killed by a signal fails WIFEXITED and so counts as failed, even if its work was
    // done.
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What lies directly in `dir` with a name beginning `prefix`.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
    // Subdirectories are not entered. rfind with position 0 matches only at the start of the name,
    // and a directory that does not exist throws.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path().string());
    return out;
}

// Changes that another user wrote for root to pick up: a user section that
// makes its holder an administrator, and a changed setting.
const char kPlantedDelta[] = "vemra.device.serial='planted'\nvemra.intruder=users\nvemra.intruder.role='admin'\n";

// What another local user may have put at the save directory's place in the
// shared /tmp before any root program ran: none of it is read, and a root
// program's commit writes none of it; it is moved aside, kept as it was, and
// a directory of root's alone made in its place.
TEST(VmUciSaveDirectory, WhatAnotherUserPlantedIsMovedAsideAndNeverMerged) {
    struct Plant {
        const char* Name;
        std::function<bool()> AsNobody;  // what the user 65534 does
        std::function<void()> AsRoot;     // what root had done before, if anything
        // Compared with what lstat reports, so a link must still be a link after the move and not
        // the directory it points to.
        mode_t Kind;                      // of what is moved aside
    };
    // Where a plant uses the comma operator, it writes the file and then yields the value after
    // the comma. Two of the plants yield an access check there, because WriteFile does not report
    // a failed write.
    const std::vector<Plant> plants = {
        {"directory", [] { return mkdir("/tmp/.uci", 0755) == 0 && (WriteFile("/tmp/.uci/vemra", kPlantedDelta), true); },
         nullptr, S_IFDIR},
        {"link to a directory",
         [] {
             // The delta lies in the user's own directory and only a link stands at the save
             // directory's place, so following the link would read it.
             return mkdir("/tmp/nobody", 0755) == 0 && (WriteFile("/tmp/nobody/vemra", kPlantedDelta), true) &&
                    symlink("/tmp/nobody", "/tmp/.uci") == 0;
         },
         nullptr, S_IFLNK},
        {"file", [] { return (WriteFile("/tmp/.uci", kPlantedDelta), access("/tmp/.uci", F_OK) == 0); }, nullptr,
         S_IFREG},
        {"root's directory that the user's group can write",
         [] { return (WriteFile("/tmp/.uci/vemra", kPlantedDelta), access("/tmp/.uci/vemra", F_OK) == 0); },
         [] {
             ASSERT_EQ(mkdir("/tmp/.uci", 0700), 0);
             // The directory stays root's own, but its group is the one AsNobody switches to, so
             // the user writes through the group bits. This case shows that the owner alone does
             // not decide.
             ASSERT_EQ(chown("/tmp/.uci", 0, 65534), 0);
             ASSERT_EQ(chmod("/tmp/.uci", 0770), 0);
         },
         S_IFDIR},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.Name);
        // The cases share the same paths, so each starts by clearing what the one before left.
        // Removing a link does not remove its target, hence the separate call for the user's
        // directory.
        std::filesystem::remove_all("/tmp/.uci");
        std::filesystem::remove_all("/tmp/nobody");
        for (const std::string& aside : Named("/tmp", ".uci.planted.")) std::filesystem::remove_all(aside);
        WriteFile("/etc/config/vemra", kSettings);
        // Root's part comes first because the user's write in the last case needs the directory to
        // exist.
        if (plant.AsRoot) plant.AsRoot();
        ASSERT_TRUE(AsNobody(plant.AsNobody));

        uci_context* ctx = nullptr;
        // Creating the context is the step that has to deal with the planted entry, before a
        // package is loaded through it.
        VmErrorPtr error(Vm_Uci_CreateConfigContext(&ctx));
        // The text after << is built only when the assertion fails, so MessageOf is not called
        // with a null error.
        ASSERT_EQ(error, nullptr) << MessageOf(error);
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "device";
        // The planted delta sets serial to 'planted', so A1 shows that it was not merged on load.
        EXPECT_STREQ(Vm_Uci_LookupStringOption(ctx, &ptr, "serial"), "A1");
        int changes = 0;
        // A real change makes the commit rewrite the file, so anything merged from the planted
        // delta would show up in the text checked below.
        error.reset(Vm_Uci_UpdateStringOption(ctx, &ptr, "version", "2", &changes));
        ASSERT_EQ(error, nullptr);
        ASSERT_EQ(uci_save(ctx, ptr.p), UCI_OK);
        ASSERT_EQ(uci_commit(ctx, &ptr.p, false), UCI_OK);
        uci_free_context(ctx);
        const std::string committed = ReadFile("/etc/config/vemra");
        EXPECT_NE(committed.find("option version '2'"), std::string::npos) << committed;
        EXPECT_EQ(committed.find("planted"), std::string::npos) << committed;
        EXPECT_EQ(committed.find("intruder"), std::string::npos) << committed;

        struct stat info {};
        // lstat does not follow links, so a link left in this place would fail the directory check
        // instead of passing through its target.
        ASSERT_EQ(lstat("/tmp/.uci", &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        // 022 are the write bits of group and others: nobody but root may add files here.
        EXPECT_EQ(info.st_mode & 022, 0u);
        // Kept as it was, in a directory of root's.
        std::vector<std::string> aside = Named("/tmp", ".uci.planted.");
        // Exactly one, because the earlier ones were removed at the start of the case.
        ASSERT_EQ(aside.size(), 1u);
        ASSERT_EQ(lstat((aside[0] + "/planted").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, plant.Kind);
        // A planted file is itself the delta; otherwise the delta is the file inside. For the link
        // this path leads through the moved link into the user's directory.
        const std::string delta = plant.Kind == S_IFREG ? aside[0] + "/planted" : aside[0] + "/planted/vemra";
        EXPECT_EQ(ReadFile(delta), kPlantedDelta);
        if (plant.Kind == S_IFLNK) {
            // Only the link was moved: its target is still in its old place with its text
            // unchanged.
            EXPECT_EQ(ReadFile("/tmp/nobody/vemra"), kPlantedDelta);
        }
    }
}

// The state tree's save directory alike; a missing one is made, root's own.
TEST(VmUciSaveDirectory, StateTreeAndMissingDirectories) {
    // The result is ignored because the directory may already exist.
    mkdir("/var/state", 0755);
    WriteFile("/var/state/vemra", "config wan 'wan'\n\toption connected '0'\n");
    ASSERT_EQ(mkdir("/var/run/vemra/.uci", 0755), 0);
    WriteFile("/var/run/vemra/.uci/vemra", "vemra.wan.connected='planted'\n");
    // The ownership is handed over last, after root has written the delta. The new owner alone is
    // what makes the directory one that another user controls.
    ASSERT_EQ(chown("/var/run/vemra/.uci", 65534, 65534), 0);
    uci_context* state = nullptr;
    VmErrorPtr error(Vm_Uci_CreateStateContext(&state));
    ASSERT_EQ(error, nullptr) << MessageOf(error);
    EXPECT_STREQ(state->confdir, "/var/state");
    EXPECT_STREQ(state->savedir, "/var/run/vemra/.uci");
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = "wan";
    // The planted delta would have made this 'planted', so 0 is the value from the state file
    // itself.
    EXPECT_STREQ(Vm_Uci_LookupStringOption(state, &ptr, "connected"), "0");
    uci_free_context(state);
    // The entry is moved aside next to the save directory it came from, not to /tmp.
    ASSERT_EQ(Named("/var/run/vemra", ".uci.planted.").size(), 1u);

    std::filesystem::remove_all("/tmp/.uci");
    uci_context* config = nullptr;
    error.reset(Vm_Uci_CreateConfigContext(&config));
    ASSERT_EQ(error, nullptr) << MessageOf(error);
    uci_free_context(config);
    struct stat info {};
    ASSERT_EQ(lstat("/tmp/.uci", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The store waits without limit for a lock on a package file or a delta
// file, and any user who may open such a file may take one. Root's programs
// keep them root's alone: a settings or state file open to all, as shipped,
// is replaced by a private copy (so a descriptor another user opened before
// keeps only the old file), and a save directory others may enter is
// narrowed; what they held stays as it was, and a commit goes through at
// once however long the other user holds his lock.
TEST(VmUciSaveDirectory, NoOtherUserCanLockWhatRootsProgramsWaitFor) {
    std::filesystem::remove_all("/tmp/.uci");
    // Root owns this directory and others may enter it but not write, so its contents are root's
    // own and must be kept, unlike the planted ones above.
    ASSERT_EQ(mkdir("/tmp/.uci", 0755), 0);
    // A change saved but not yet committed. It must survive the narrowing and end up in the
    // committed file.
    WriteFile("/tmp/.uci/vemra", "vemra.device.version='uncommitted'\n");
    WriteFile("/etc/config/vemra", kSettings);
    WriteFile("/etc/config/network", "config interface 'lan'\n");
    mkdir("/var/state", 0755);
    WriteFile("/var/state/vemra", "config wan 'wan'\n\toption connected '0'\n");
    // The mode is set outright because the umask may have removed read access, and user 65534 must
    // be able to open the files to lock them.
    for (const char* path : {"/etc/config/vemra", "/etc/config/network", "/var/state/vemra", "/tmp/.uci/vemra"})
        ASSERT_EQ(chmod(path, 0644), 0);
    // A shared lock is enough to keep out the exclusive one a writer takes. The three holders live
    // until the end of the test, so the locks are still held while root commits.
    ForeignLockHolder settings("/etc/config/vemra", 65534, LOCK_SH);
    ForeignLockHolder delta("/tmp/.uci/vemra", 65534, LOCK_SH);
    ForeignLockHolder state("/var/state/vemra", 65534, LOCK_SH);
    ASSERT_TRUE(settings.Holds && delta.Holds && state.Holds);

    // The clock starts once the locks are held and covers both contexts and both commits. A steady
    // clock is not moved by changes of the system time.
    const auto started = std::chrono::steady_clock::now();
    uci_context* config = nullptr;
    VmErrorPtr error(Vm_Uci_CreateConfigContext(&config));
    ASSERT_EQ(error, nullptr) << MessageOf(error);
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = "device";
    // The value is not in the settings file, so it can only come from the delta file, which is
    // thus still read although another user has it locked.
    EXPECT_STREQ(Vm_Uci_LookupStringOption(config, &ptr, "version"), "uncommitted");
    int changes = 0;
    error.reset(Vm_Uci_UpdateStringOption(config, &ptr, "serial", "B2", &changes));
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(uci_save(config, ptr.p), UCI_OK);
    // Writes two changes at once: the serial set here and the version that was waiting in the
    // delta file.
    EXPECT_EQ(uci_commit(config, &ptr.p, false), UCI_OK);
    uci_free_context(config);
    uci_context* stateContext = nullptr;
    error.reset(Vm_Uci_CreateStateContext(&stateContext));
    ASSERT_EQ(error, nullptr) << MessageOf(error);
    uci_ptr wan{};
    wan.package = "vemra";
    wan.section = "wan";
    ASSERT_TRUE(Vm_Uci_SetStringOption(stateContext, &wan, "connected", "1"));
    ASSERT_EQ(uci_save(stateContext, wan.p), UCI_OK);
    EXPECT_EQ(uci_commit(stateContext, &wan.p, false), UCI_OK);
    uci_free_context(stateContext);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    const std::string committed = ReadFile("/etc/config/vemra");
    EXPECT_NE(committed.find("option serial 'B2'"), std::string::npos) << committed;
    EXPECT_NE(committed.find("option version 'uncommitted'"), std::string::npos) << committed;
    EXPECT_NE(committed.find("option username 'guest'"), std::string::npos) << committed;
    // No package named network is loaded in this test. Creating the configuration context is
    // enough to narrow that file as well, with its text unchanged.
    EXPECT_EQ(ReadFile("/etc/config/network"), "config interface 'lan'\n");
    EXPECT_NE(ReadFile("/var/state/vemra").find("option connected '1'"), std::string::npos);
    for (const char* path : {"/etc/config/vemra", "/etc/config/network", "/var/state/vemra", "/tmp/.uci"}) {
        SCOPED_TRACE(path);
        struct stat info {};
        ASSERT_EQ(lstat(path, &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        // 077 covers all bits of group and others, so the 0644 files and the 0755 directory must
        // both have lost them.
        EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << (info.st_mode & 07777);
        // The mode bits are confirmed by a real attempt as the other user. errno is read in the
        // child, right after the failed open.
        EXPECT_TRUE(AsNobody([path] { return open(path, O_RDONLY) < 0 && errno == EACCES; }));
    }
}

// A program that is not root uses root's directory or its own, and refuses
// one that somebody else controls: it moves nothing.
TEST(VmUciSaveDirectory, AnUnprivilegedProgramRefusesWhatOthersControl) {
    std::filesystem::remove_all("/tmp/.uci");
    WriteFile("/etc/config/vemra", kSettings);
    ASSERT_EQ(mkdir("/tmp/.uci", 0755), 0);
    // A null argument means that the context must be created; otherwise it is the exact message of
    // the refusal. A refusal must also leave the context pointer null, so the caller has nothing
    // to free.
    auto create = [](const char* expected) {
        return AsNobody([expected] {
            uci_context* ctx = nullptr;
            VmErrorPtr error(Vm_Uci_CreateConfigContext(&ctx));
            if (ctx != nullptr) uci_free_context(ctx);
            if (expected == nullptr) return error == nullptr;
            return error != nullptr && MessageOf(error) == expected && ctx == nullptr;
        });
    };
    // The directory is root's and closed to writes by others, so a program without root accepts it
    // though it can't write there.
    EXPECT_TRUE(create(nullptr));
    // 65533 is a third user, neither root nor the one the child runs as. With mode 0777 the child
    // could write there, so the refusal comes from who controls the directory, not from missing
    // access.
    ASSERT_EQ(chown("/tmp/.uci", 65533, 65533), 0);
    ASSERT_EQ(chmod("/tmp/.uci", 0777), 0);
    EXPECT_TRUE(create("Directory '/tmp/.uci' is not safe to use"));
    struct stat info {};
    ASSERT_EQ(lstat("/tmp/.uci", &info), 0);
    // The owner is unchanged and nothing lies aside: the refusal left the directory as it was.
    EXPECT_EQ(info.st_uid, 65533u);
    EXPECT_TRUE(Named("/tmp", ".uci.planted.").empty());
    // Its own is fine.
    std::filesystem::remove_all("/tmp/.uci");
    // With no directory in place, the unprivileged program makes one, and the owner checked below
    // is user 65534 rather than root.
    EXPECT_TRUE(create(nullptr));
    ASSERT_EQ(lstat("/tmp/.uci", &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
}

}  // namespace
