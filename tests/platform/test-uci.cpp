// The configuration store: file format, lookups, save and commit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <uci.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "command-output.h"
#include "foreign-lock.h"

namespace {

// Checks the configuration store through the library calls and the command line tool, working on
// real files under /etc/config, /tmp/.uci and /var. A test writes a package file, loads it into a
// context and changes the tree in memory; a save puts the changes in a delta file that other
// contexts pick up when they load, and a commit brings them into the package file. Dump flattens a
// tree to strings, and LoadDump does so with a fresh context, so comparisons show what is on disk
// rather than what an open context still holds. The paths are fixed and shared, so two of these
// tests cannot run at once on the same file system.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    // A file that cannot be opened adds no characters, so the caller gets an empty string instead
    // of an error.
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // Truncating keeps the mode of a file that already exists, so tests about modes need their own
    // chmod. The stream closes at the end of the function, and the text is on file before the
    // library reads it.
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// access follows links, so a link to a missing target counts as absent.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs the uci tool with the arguments; returns its output, status in *status.
std::string RunTool(const std::string& args, int* status = nullptr) {
    return CommandOutput(std::string(VM_BINARY_DIR) + "/platform/uci/uci " + args, status);
}

// Owns one library context. Packages loaded through it belong to it, so records must not be used
// once the Ctx has gone out of scope.
struct Ctx {
    uci_context* c = uci_alloc_context();
    ~Ctx() { uci_free_context(c); }
};

// "section.option" → text, "[type]" for sections, "a|b" for lists: the tree
// in a form tests can compare.
std::vector<std::string> Dump(uci_package* p) {
    std::vector<std::string> out;
    uci_element* e;
    uci_foreach_element(&p->sections, e) {
        uci_section* s = uci_to_section(e);
        // The name of an anonymous section is generated by the library and cannot be written into
        // an expected tree, so "~" stands in for it.
        out.push_back(std::string(s->anonymous ? "~" : s->e.name) + "=[" + s->type + "]");
        uci_element* oe;
        uci_foreach_element(&s->options, oe) {
            uci_option* o = uci_to_option(oe);
            std::string v;
            if (o->type == UCI_TYPE_STRING) {
                v = o->v.string;
            } else {
                uci_element* i;
                uci_foreach_element(&o->v.list, i) v += std::string(v.empty() ? "" : "|") + i->name;
            }
            out.push_back(std::string(".") + o->e.name + "=" + v);
        }
    }
    return out;
}

// Uses a context of its own, so it sees the package file plus saved changes but not what another
// context has yet to save.
std::vector<std::string> LoadDump(const char* name, const char* confdir = nullptr) {
    Ctx ctx;
    if (confdir != nullptr) uci_set_confdir(ctx.c, confdir);
    uci_package* p = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one.
    // After a failed load the result is an empty vector.
    EXPECT_EQ(uci_load(ctx.c, name, &p), UCI_OK);
    // Dump copies the text into strings before ctx is destroyed, so the result outlives the
    // package.
    return p != nullptr ? Dump(p) : std::vector<std::string>{};
}

// One package with the forms the parser has to take: a trailing comment, escapes inside double
// quotes, a value joined from adjacent pieces ('it' then \' then 's' gives it's), a bare word, an
// empty value, a line break inside quotes, a list, two anonymous sections of one type and a name
// in double quotes.
const char kFixture[] =
    "# Settings of the gateway\n"
    "package vemra\n"
    "\n"
    "config device 'device'\n"
    "\toption serial '0123'   # trailing comment\n"
    "\toption quote \"say \\\"hi\\\" \\\\ it's\"\n"
    "\toption joined 'it'\\''s'\n"
    "\toption bare   value\n"
    "\toption empty ''\n"
    "\toption multi 'line one\n"
    "line two'\n"
    "\tlist dns '8.8.8.8'\n"
    "\tlist dns 1.1.1.1\n"
    "\n"
    "config users\n"
    "\toption username 'admin'\n"
    "\toption role 'admin'\n"
    "config users\n"
    "\toption username 'guest'\n"
    "config wan \"wan\"\n"
    "\toption medium wired\n";

// Entries stand in file order, and tests rely on the positions: 1 is serial, 2 is quote, 7 is the
// dns list. A line added to kFixture shifts those indexes.
const std::vector<std::string> kFixtureTree = {
    "device=[device]", ".serial=0123", ".quote=say \"hi\" \\ it's", ".joined=it's", ".bare=value", ".empty=",
    ".multi=line one\nline two", ".dns=8.8.8.8|1.1.1.1", "~=[users]", ".username=admin", ".role=admin",
    "~=[users]", ".username=guest", "wan=[wan]", ".medium=wired"};

TEST(Uci, FileRoundTripsThroughCommit) {
    WriteFile("/etc/config/vemra", kFixture);
    EXPECT_EQ(LoadDump("vemra"), kFixtureTree);

    // A commit writes the canonical form; it reads back as the same tree,
    // and writing that again changes nothing.
    Ctx ctx;
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(ctx.c, "vemra", &p), UCI_OK);
    // With true the tree in memory is written as it stands. p is passed by address because a
    // commit may replace the package record.
    ASSERT_EQ(uci_commit(ctx.c, &p, true), UCI_OK);
    std::string once = ReadFile("/etc/config/vemra");
    // Comments are not part of the tree, so a commit drops them from the file.
    EXPECT_EQ(once.find('#'), std::string::npos);
    // The canonical form uses single quotes; an apostrophe closes the quote, is escaped, and opens
    // it again.
    EXPECT_NE(once.find("\toption joined 'it'\\''s'\n"), std::string::npos);
    // Anonymous sections are written without a name, so the generated one does not get into the
    // file.
    EXPECT_NE(once.find("\nconfig users\n\toption username 'admin'"), std::string::npos);
    EXPECT_EQ(LoadDump("vemra"), kFixtureTree);
    // p is still usable after the first commit, and the second one must produce the same bytes.
    ASSERT_EQ(uci_commit(ctx.c, &p, true), UCI_OK);
    EXPECT_EQ(ReadFile("/etc/config/vemra"), once);
}

TEST(Uci, BadFilesAreParseErrors) {
    const char* cases[] = {
        "option x 1\n",                        // outside a section
        "config a 'b'\n\toption y 'open\n",    // unterminated quote
        "config a 'b c'\n",                    // bad section name
        "config a b\n\toption 'x.y' 1\n",      // bad option name
        "config a b\nfrobnicate x\n",          // unknown statement
        "config a b\n\toption x 1 2\n",        // too many words
        "config a b\n\toption x '\x01'\n",     // control character
        "configure a b\n",                     // no keyword
        "config a 'b'\nconfig c 'b'\n",         // a name again with another type
    };
    for (const char* text : cases) {
        WriteFile("/etc/config/bad", text);
        // A new context for each text, so the error string read below belongs to this load and not
        // to the case before.
        Ctx ctx;
        uci_package* p = nullptr;
        EXPECT_EQ(uci_load(ctx.c, "bad", &p), UCI_ERR_PARSE) << text;
        char* message = nullptr;
        // The caller's prefix goes in front of the message, followed by a colon. The string is
        // allocated for the caller, who frees it. The "(" looked for below shows that details of
        // the error follow.
        uci_get_errorstr(ctx.c, &message, "load");
        EXPECT_NE(std::string(message).find("load: Parse error ("), std::string::npos) << message;
        free(message);
    }
}

// Every section of the list is found by its name, as one record, and no
// name that left the list is found any more.
testing::AssertionResult SectionsFoundByName(uci_context* ctx, uci_package* p,
                                             std::set<std::string>* names) {
    std::set<std::string> listed;
    uci_element* e;
    uci_foreach_element(&p->sections, e) {
        uci_section* s = uci_to_section(e);
        if (!listed.insert(e->name).second) return testing::AssertionFailure() << e->name << " listed twice";
        // names grows over successive calls and is not cleared. A section seen after one step and
        // deleted in a later one, generated names included, is therefore still checked for being
        // gone.
        names->insert(e->name);
        // Compares the record's address, not just its name, so a lookup that leads to an old or
        // second record of the same name fails too.
        if (uci_lookup_section(ctx, p, e->name) != s)
            return testing::AssertionFailure() << e->name << " is not found as its record";
        std::string path = std::string(p->e.name) + "." + e->name;
        // The same name is also looked up as a path, since this goes first through the package and
        // then to the section. The path is a std::string because the call takes a writable buffer.
        uci_ptr ptr{};
        if (uci_lookup_ptr(ctx, &ptr, path.data(), false) != UCI_OK || ptr.p != p || ptr.s != s)
            return testing::AssertionFailure() << path << " does not lead to its record";
    }
    for (const std::string& name : *names) {
        // Only names missing from the current list are looked up here; those in it were compared
        // with their records above.
        if (listed.count(name) == 0 && uci_lookup_section(ctx, p, name.c_str()) != nullptr)
            return testing::AssertionFailure() << name << " is gone but still found";
    }
    return testing::AssertionSuccess();
}

// Runs a chain of changes on one package and checks the name lookup after each. The steps build on
// one another, so their order matters: a name deleted in one step is made again or checked as gone
// in a later one.
TEST(Uci, SectionsAreFoundByNameAfterEveryChange) {
    WriteFile("/etc/config/vemra",
              "config a 'one'\n\toption x 1\nconfig a\nconfig b 'two'\nconfig a 'one'\n\toption y 2\n"
              "config c 'three'\n");
    Ctx ctx, other;
    uci_package* p = nullptr;
    // "four" and "five" are listed before they exist, so the steps before their creation also
    // check that they are not found.
    std::set<std::string> names = {"one", "two", "three", "four", "five"};
    // A failed ASSERT leaves only the lambda, not the test. The path string lives until uci_set is
    // done with ptr.
    auto set = [&](uci_context* c, const char* text) {
        std::string path = text;
        uci_ptr ptr{};
        ASSERT_EQ(uci_lookup_ptr(c, &ptr, path.data(), true), UCI_OK) << text;
        ASSERT_EQ(uci_set(c, &ptr), UCI_OK) << text;
    };
    auto remove = [&](uci_context* c, const char* text) {
        std::string path = text;
        uci_ptr ptr{};
        ASSERT_EQ(uci_lookup_ptr(c, &ptr, path.data(), true), UCI_OK) << text;
        ASSERT_EQ(uci_delete(c, &ptr), UCI_OK) << text;
    };
    // Unloading frees the records of p, so p has to be filled again by the load before anything
    // else uses it.
    auto reload = [&]() {
        ASSERT_EQ(uci_unload(ctx.c, p), UCI_OK);
        ASSERT_EQ(uci_load(ctx.c, "vemra", &p), UCI_OK);
    };
    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"load: named, anonymous and a name given twice", [&] { ASSERT_EQ(uci_load(ctx.c, "vemra", &p), UCI_OK); }},
        {"a new section", [&] { set(ctx.c, "vemra.four=d"); }},
        {"a type changed", [&] { set(ctx.c, "vemra.one=e"); }},
        {"anonymous sections added",
         [&] {
             // Several sections of one type with no name given must each get a different generated
             // name, or the check for names listed twice fails.
             for (int i = 0; i < 3; i++) ASSERT_EQ(uci_add_section(ctx.c, p, "a", nullptr), UCI_OK);
         }},
        {"a section deleted", [&] { remove(ctx.c, "vemra.two"); }},
        {"a section deleted by an empty value", [&] { set(ctx.c, "vemra.three="); }},
        {"an anonymous section deleted", [&] { remove(ctx.c, "vemra.@a[0]"); }},
        {"a deleted name made again", [&] { set(ctx.c, "vemra.two=b"); }},
        {"saved, another program's saved changes read back",
         [&] {
             // The save has to come first: other loads the package on its first set and must find
             // the sections made in ctx, among them "two" and "four", to delete them. Deleting
             // "four" and making it again with type g also tests that the saved changes are
             // replayed in order.
             ASSERT_EQ(uci_save(ctx.c, p), UCI_OK);
             set(other.c, "vemra.five=f");
             remove(other.c, "vemra.four");
             set(other.c, "vemra.four=g");
             remove(other.c, "vemra.two");
             ASSERT_EQ(uci_save(other.c, uci_lookup_package(other.c, "vemra")), UCI_OK);
             // ctx still holds the tree from before other's save; only a new load brings those
             // changes in.
             reload();
         }},
        {"unsaved changes, then a commit that makes a new package",
         [&] {
             remove(ctx.c, "vemra.one");
             set(ctx.c, "vemra.three=c");
             // With false the commit combines the unsaved changes with what is on disk and hands
             // back a new package through &p. Records taken from the old p are no longer valid.
             ASSERT_EQ(uci_commit(ctx.c, &p, false), UCI_OK);
         }},
        {"a commit as it is in memory", [&] {
             remove(ctx.c, "vemra.five");
             // With true there is no merge with the disk, so the deletion of "five" goes into the
             // file straight from the tree.
             ASSERT_EQ(uci_commit(ctx.c, &p, true), UCI_OK);
         }},
        {"unloaded and loaded again", [&] { reload(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(SectionsFoundByName(ctx.c, p, &names));
    }
    std::vector<std::string> tree = Dump(p);
    // The end of the chain: "four" has the type the other context gave it, and "three", deleted
    // earlier, is back from the unsaved set that the commit carried over.
    EXPECT_EQ(std::count(tree.begin(), tree.end(), "four=[g]"), 1);
    EXPECT_EQ(std::count(tree.begin(), tree.end(), "three=[c]"), 1);
    for (const char* gone : {"one", "two", "five"}) EXPECT_EQ(uci_lookup_section(ctx.c, p, gone), nullptr) << gone;

    // A package read from a stream is found by name the same way.
    char source[] = "config a 'x'\nconfig b\nconfig a 'x'\n";
    FILE* text = fmemopen(source, strlen(source), "r");
    uci_package* imported = nullptr;
    ASSERT_EQ(uci_import(ctx.c, text, "imported", &imported, false), UCI_OK);
    fclose(text);
    std::set<std::string> importedNames = {"x"};
    EXPECT_TRUE(SectionsFoundByName(ctx.c, imported, &importedNames));
}

// Keywords may be cut to their first letter, ";" ends a statement like a line break, "#" ends a
// bare word even without a space but is plain text inside quotes, and an empty section name makes
// the section anonymous.
TEST(Uci, ShortFormsCommentsAndStatementSeparators) {
    struct Case {
        const char* text;
        std::vector<std::string> tree;
    } cases[] = {
        {"c device 'device'\n\to serial 1\n\tl dns a\n\tl dns b\n",
         {"device=[device]", ".serial=1", ".dns=a|b"}},
        {"p vemra\nconfig device 'device'; option serial 1; list dns a;list dns b\n",
         {"device=[device]", ".serial=1", ".dns=a|b"}},
        {"config device\n\toption serial 1# no space needed\n\toption note 'kept # inside'\n",
         {"~=[device]", ".serial=1", ".note=kept # inside"}},
        {"config device ''\n\toption serial 1\nconfig device \"\"\n",
         {"~=[device]", ".serial=1", "~=[device]"}},
    };
    for (const Case& c : cases) {
        WriteFile("/etc/config/short", c.text);
        EXPECT_EQ(LoadDump("short"), c.tree) << c.text;
    }
}

TEST(Uci, AnEmptyValueDeletes) {
    WriteFile("/etc/config/vemra", kFixture);
    Ctx ctx;
    uci_ptr ptr{};
    // The names are filled in by hand instead of parsed from a path; uci_set loads the package and
    // finds the records from them.
    ptr.package = "vemra";
    ptr.section = "device";
    ptr.option = "serial";
    ptr.value = "";
    ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);
    // The option is gone, so the pointer no longer leads to a full match.
    EXPECT_FALSE(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE);
    // Clearing the flags and the option record makes the next call look the names up again instead
    // of using the result of the last one.
    ptr.flags = 0;
    ptr.o = nullptr;
    ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);  // already gone: nothing to do
    ptr = uci_ptr{};
    ptr.package = "vemra";
    ptr.section = "wan";
    ptr.value = "";
    ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);  // a section as well
    ASSERT_EQ(uci_save(ctx.c, ptr.p), UCI_OK);
    std::vector<std::string> tree = LoadDump("vemra");
    // With serial deleted, quote moves up from index 2 to index 1.
    EXPECT_EQ(tree[1], ".quote=say \"hi\" \\ it's");
    EXPECT_EQ(std::count(tree.begin(), tree.end(), "wan=[wan]"), 0);

    int status = -1;
    EXPECT_EQ(RunTool("set vemra.device.bare=", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunTool("get vemra.device.bare", &status), "uci: Entry not found\n");
    // "none" was never in the file. Deleting what does not exist succeeds, while the get above on
    // a deleted option fails.
    EXPECT_EQ(RunTool("set vemra.device.none=", &status), "");
    EXPECT_EQ(status, 0);
}

// Records of a package are freed by a commit and by an unload; a record
// kept across them must not be used. Here that shows under AddressSanitizer.
TEST(UciDeathTest, RecordsDoNotOutliveACommitOrAnUnload) {
#if defined(__SANITIZE_ADDRESS__)
    WriteFile("/etc/config/vemra", kFixture);
    // Runs in the child process of EXPECT_DEATH. An early return there means no death, so a failed
    // lookup fails the test instead of passing unnoticed.
    auto reuse = [](bool commit) {
        Ctx ctx;
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "device";
        ptr.option = "serial";
        if (uci_lookup_ptr(ctx.c, &ptr, nullptr, false) != UCI_OK) return;
        // A copy, so the commit updates p while ptr.p and ptr.s go on pointing at the freed
        // records.
        uci_package* p = ptr.p;
        if (commit) uci_commit(ctx.c, &p, false);
        else uci_unload(ctx.c, p);
        // With the flags cleared the lookup starts again, and it follows the records still held in
        // ptr.
        ptr.flags = 0;
        uci_lookup_ptr(ctx.c, &ptr, nullptr, false);
    };
    EXPECT_DEATH(reuse(true), "heap-use-after-free");
    EXPECT_DEATH(reuse(false), "heap-use-after-free");
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

// Separates three outcomes: a bad path gives an error, a valid path to something that does not
// exist gives UCI_OK without UCI_LOOKUP_COMPLETE, and a full match sets that flag. Callers
// therefore have to check the flag as well as the return code.
TEST(Uci, LookupPaths) {
    WriteFile("/etc/config/vemra", kFixture);
    Ctx ctx;
    struct Case {
        const char* path;
        int rc;
        bool complete;
        const char* found;  // section name or option value
    } cases[] = {
        {"vemra.device.serial", UCI_OK, true, "0123"},
        {"vemra.device.missing", UCI_OK, false, nullptr},
        {"vemra.nosection.serial", UCI_OK, false, nullptr},
        {"vemra.@users[1].username", UCI_OK, true, "guest"},
        {"vemra.@users[-1].username", UCI_OK, true, "guest"},
        {"vemra.@users[0].username", UCI_OK, true, "admin"},
        {"vemra.@users[2]", UCI_OK, false, nullptr},
        {"vemra.@users", UCI_ERR_INVAL, false, nullptr},
        {"vemra.@[0]", UCI_ERR_INVAL, false, nullptr},
        {"vemra.@users[x]", UCI_ERR_INVAL, false, nullptr},
        {"nopackage.a.b", UCI_ERR_NOTFOUND, false, nullptr},
        {"../../etc/passwd", UCI_ERR_INVAL, false, nullptr},
        {"vemra.a.b.c", UCI_ERR_INVAL, false, nullptr},
        {"vemra.a-b.c", UCI_ERR_INVAL, false, nullptr},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        uci_ptr ptr{};
        EXPECT_EQ(uci_lookup_ptr(ctx.c, &ptr, path.data(), true), c.rc) << c.path;
        // After an error the rest of ptr means nothing, so the flags are checked only for
        // successful lookups. The context is shared by the cases and must stay usable after a
        // failed one.
        if (c.rc != UCI_OK) continue;
        EXPECT_EQ((ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) != 0, c.complete) << c.path;
        if (c.found != nullptr) {
            ASSERT_NE(ptr.o, nullptr) << c.path;
            EXPECT_STREQ(ptr.o->v.string, c.found);
        }
    }
    // The plain syntax does not know "@type[n]".
    std::string plain = "vemra.@users[0]";
    uci_ptr ptr{};
    EXPECT_EQ(uci_lookup_ptr(ctx.c, &ptr, plain.data(), false), UCI_ERR_INVAL);
}

// Follows two contexts through one shared save directory. Changes go from a's memory to the delta
// file, then into the package file through b's commit, and a later commit by a must not undo what
// b wrote.
TEST(Uci, SaveIsSeenByOthersAndCommitMergesWithTheirCommits) {
    WriteFile("/etc/config/vemra", kFixture);
    Ctx a, b;
    std::string set1 = "vemra.device.serial=999", set2 = "vemra.wan.medium=wireless";
    uci_ptr pa{}, pb{};
    ASSERT_EQ(uci_lookup_ptr(a.c, &pa, set1.data(), true), UCI_OK);
    ASSERT_EQ(uci_set(a.c, &pa), UCI_OK);
    // The comma expression resets pa, fills it and yields pa itself, so its address can be passed
    // on. The reset drops the flags and records left by the previous call.
    ASSERT_EQ(uci_add_list(a.c, &(pa = {}, pa.package = "vemra", pa.section = "device", pa.option = "dns",
                                  pa.value = "9.9.9.9", pa)),
              UCI_OK);
    uci_section* added = nullptr;
    ASSERT_EQ(uci_add_section(a.c, pa.p, "users", &added), UCI_OK);
    // The new section is anonymous, so it is addressed by its records instead of by a name.
    ASSERT_EQ(uci_set(a.c, &(pa = {}, pa.p = added->package, pa.s = added, pa.option = "username",
                             pa.value = "new", pa)),
              UCI_OK);

    // Unsaved: nobody else sees it.
    EXPECT_EQ(LoadDump("vemra"), kFixtureTree);
    ASSERT_EQ(uci_save(a.c, pa.p), UCI_OK);
    EXPECT_TRUE(Exists("/tmp/.uci/vemra"));
    std::vector<std::string> saved = LoadDump("vemra");
    // Positions from kFixtureTree: 1 is serial and 7 is the dns list, with the added item at its
    // end. The new users section comes last.
    EXPECT_EQ(saved[1], ".serial=999");
    EXPECT_EQ(saved[7], ".dns=8.8.8.8|1.1.1.1|9.9.9.9");
    EXPECT_EQ(saved.back(), ".username=new");
    // A save writes only the delta file; the package file is still the fixture, byte for byte.
    EXPECT_EQ(ReadFile("/etc/config/vemra"), kFixture);

    // b changes something else and commits: the saved changes of a go with
    // it (the save directory is shared), b's unsaved one too.
    ASSERT_EQ(uci_lookup_ptr(b.c, &pb, set2.data(), true), UCI_OK);
    ASSERT_EQ(uci_set(b.c, &pb), UCI_OK);
    ASSERT_EQ(uci_commit(b.c, &pb.p, false), UCI_OK);
    // The saved changes are now in the package file. A delta file left behind would apply them a
    // second time on the next load.
    EXPECT_FALSE(Exists("/tmp/.uci/vemra"));
    std::vector<std::string> committed = LoadDump("vemra");
    EXPECT_EQ(committed[1], ".serial=999");
    EXPECT_EQ(committed.back(), ".username=new");
    // The added section takes the last two entries, its header and username, so medium is third
    // from the end.
    EXPECT_EQ(committed[committed.size() - 3], ".medium=wireless");

    // a deletes an option without saving and commits: the file keeps b's work.
    ASSERT_EQ(uci_delete(a.c, &(pa = {}, pa.package = "vemra", pa.section = "device", pa.option = "empty", pa)),
              UCI_OK);
    ASSERT_EQ(uci_commit(a.c, &pa.p, false), UCI_OK);
    std::vector<std::string> last = LoadDump("vemra");
    EXPECT_EQ(std::count(last.begin(), last.end(), ".empty="), 0);
    EXPECT_EQ(last[last.size() - 3], ".medium=wireless");
    // The package record survives the commit and reads the merged tree.
    EXPECT_EQ(Dump(pa.p), last);
}

TEST(Uci, ConcurrentWritersLoseNothing) {
    // Four processes each save and commit their own option over and over,
    // some committing only what the others saved.
    WriteFile("/etc/config/vemra", "config device 'device'\n");
    constexpr int kWriters = 4, kRounds = 40;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            std::string option = "writer" + std::to_string(w);
            for (int i = 1; i <= kRounds && ok; i++) {
                // A new context each round, so no tree is carried over and each change starts from
                // what is on disk at that moment.
                uci_context* ctx = uci_alloc_context();
                std::string value = std::to_string(i);
                uci_ptr ptr{};
                ptr.package = "vemra";
                ptr.section = "device";
                ptr.option = option.c_str();
                ptr.value = value.c_str();
                // Rounds divisible by 3 only save, 13 of the 40, and leave their change for
                // whichever commit comes next, often one by another process. Round 40 is not
                // divisible by 3, so each writer ends with a commit.
                ok = uci_set(ctx, &ptr) == UCI_OK && uci_save(ctx, ptr.p) == UCI_OK &&
                     (i % 3 == 0 || uci_commit(ctx, &ptr.p, false) == UCI_OK);
                uci_free_context(ctx);
            }
            // _exit skips the test framework's own cleanup in the child; the result goes back as
            // the exit status.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    Ctx ctx;
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(ctx.c, "vemra", &p), UCI_OK);
    // Brings in changes that may still be waiting in the delta file before the tree is checked.
    ASSERT_EQ(uci_commit(ctx.c, &p, false), UCI_OK);
    std::vector<std::string> tree = LoadDump("vemra");
    for (int w = 0; w < kWriters; w++) {
        // Each writer has an option of its own, so its last value, 40, must be there exactly once,
        // whatever order the processes ran in.
        std::string want = ".writer" + std::to_string(w) + "=" + std::to_string(kRounds);
        EXPECT_EQ(std::count(tree.begin(), tree.end(), want), 1) << want;
    }
}

// Every local user may open the configuration files, and so lock them: a
// load and a commit give up after the bound instead of waiting for him, and
// the file stays as it was.
TEST(Uci, GivesUpOnALockThatAnotherUserHolds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    WriteFile("/etc/config/vemra", "config device 'device'\n");
    // The other user needs read access to open the file and lock it.
    ASSERT_EQ(chmod("/etc/config/vemra", 0644), 0);
    {
        // An exclusive lock keeps out even the shared lock of a reader, so the load already fails.
        ForeignLockHolder lock("/etc/config/vemra", 65534, LOCK_EX);
        ASSERT_TRUE(lock.Holds);
        Ctx ctx;
        uci_package* p = nullptr;
        EXPECT_EQ(uci_load(ctx.c, "vemra", &p), UCI_ERR_IO);
    }
    Ctx ctx;
    uci_ptr ptr{};
    ptr.package = "vemra";
    ptr.section = "device";
    ptr.option = "changed";
    ptr.value = "1";
    // Done while no lock is held, since this loads the package. Only the commit below then meets a
    // lock.
    ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);
    {
        // A shared lock still lets readers in but not a writer, which needs the file to itself.
        ForeignLockHolder lock("/etc/config/vemra", 65534, LOCK_SH);
        ASSERT_TRUE(lock.Holds);
        EXPECT_EQ(uci_commit(ctx.c, &ptr.p, false), UCI_ERR_IO);
    }
    EXPECT_EQ(ReadFile("/etc/config/vemra"), "config device 'device'\n");
}

// The files the store makes for a package are as the package file is (its
// delta file, a committed file anew), and 0600 without one: the store makes
// nothing that the package file does not already open to others.
TEST(Uci, FilesItMakesTakeThePackageFilesMode) {
    // Two different modes, so a mode that is fixed in the store or left to the umask cannot pass
    // both rounds.
    for (mode_t mode : {0600, 0644}) {
        SCOPED_TRACE(mode);
        WriteFile("/etc/config/vemra", kFixture);
        ASSERT_EQ(chmod("/etc/config/vemra", mode), 0);
        unlink("/etc/config/fresh");
        // A delta file left from before would keep its old mode, so the directory is removed and
        // the save has to make the file anew.
        std::filesystem::remove_all("/tmp/.uci");
        Ctx ctx;
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "device";
        ptr.option = "changed";
        ptr.value = "1";
        ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);
        ASSERT_EQ(uci_save(ctx.c, ptr.p), UCI_OK);
        struct stat info {};
        ASSERT_EQ(stat("/tmp/.uci/vemra", &info), 0);
        // The mask removes the file type bits and keeps the permissions.
        EXPECT_EQ(info.st_mode & 07777, mode);
        ASSERT_EQ(uci_commit(ctx.c, &ptr.p, false), UCI_OK);
        ASSERT_EQ(stat("/etc/config/vemra", &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    // A package that has no file yet.
    WriteFile("/etc/config/fresh", "");
    Ctx ctx;
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(ctx.c, "fresh", &p), UCI_OK);
    ASSERT_EQ(unlink("/etc/config/fresh"), 0);
    uci_section* s = nullptr;
    ASSERT_EQ(uci_add_section(ctx.c, p, "thing", &s), UCI_OK);
    ASSERT_EQ(uci_save(ctx.c, p), UCI_OK);
    ASSERT_EQ(uci_commit(ctx.c, &p, false), UCI_OK);
    struct stat info {};
    ASSERT_EQ(stat("/etc/config/fresh", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A delta file is never opened through a link, and a reader never waits on
// something that is not a file: such a delta file is refused, and what a
// link points at is neither read nor written.
TEST(Uci, DeltaFilesAreOpenedOnlyAsFiles) {
    // Lambdas without captures turn into plain function pointers, which keeps the table simple.
    // Opening a fifo for reading normally waits for a writer, so a store that did not refuse it
    // would hang here.
    const std::vector<std::pair<const char*, void (*)()>> plants = {
        {"link", [] { ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/.uci/vemra"), 0); }},
        {"fifo", [] { ASSERT_EQ(mkfifo("/tmp/.uci/vemra", 0600), 0); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        WriteFile("/etc/config/vemra", kFixture);
        WriteFile("/tmp/elsewhere", "vemra.device.serial='planted'\n");
        // The result is ignored because the directory may already be there. The unlink after it
        // clears the way for the planted file.
        mkdir("/tmp/.uci", 0700);
        unlink("/tmp/.uci/vemra");
        plant();
        Ctx ctx;
        uci_package* p = nullptr;
        // A load reads the delta file too, so it fails as a whole instead of returning the package
        // without its saved changes.
        EXPECT_EQ(uci_load(ctx.c, "vemra", &p), UCI_ERR_IO);
        uci_ptr ptr{};
        std::string set = "vemra.device.serial=999";
        Ctx writer;
        // The lookup has to load the package first, so the writer fails here before it has
        // anything to change.
        ASSERT_EQ(uci_lookup_ptr(writer.c, &ptr, set.data(), true), UCI_ERR_IO);
        EXPECT_EQ(ReadFile("/tmp/elsewhere"), "vemra.device.serial='planted'\n");
        EXPECT_EQ(ReadFile("/etc/config/vemra"), kFixture);
        unlink("/tmp/.uci/vemra");
    }
    // Saving and committing through a link fail alike.
    WriteFile("/etc/config/vemra", kFixture);
    Ctx ctx;
    uci_ptr ptr{};
    std::string set = "vemra.device.serial=999";
    ASSERT_EQ(uci_lookup_ptr(ctx.c, &ptr, set.data(), true), UCI_OK);
    ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);
    // Planted only after the package was loaded and changed in memory, so the save and the commit
    // are what meet the link, not the load.
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/.uci/vemra"), 0);
    EXPECT_EQ(uci_save(ctx.c, ptr.p), UCI_ERR_IO);
    EXPECT_EQ(uci_commit(ctx.c, &ptr.p, false), UCI_ERR_IO);
    EXPECT_EQ(ReadFile("/tmp/elsewhere"), "vemra.device.serial='planted'\n");
    EXPECT_EQ(ReadFile("/etc/config/vemra"), kFixture);
}

TEST(Uci, DeltaValuesKeepQuotesAndLineBreaks) {
    WriteFile("/etc/config/vemra", "config device 'device'\n");
    // An apostrophe, double quotes, a line break followed by "#", and a backslash at the very end,
    // where it could swallow a closing quote.
    const char* value = "it's \"odd\"\n#not a comment\\";
    {
        Ctx ctx;
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "device";
        ptr.option = "odd";
        ptr.value = value;
        ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);
        ASSERT_EQ(uci_save(ctx.c, ptr.p), UCI_OK);
    }
    // Read back through the delta file; the package file does not have the option yet. Index 0 is
    // the section, index 1 its only option.
    EXPECT_EQ(LoadDump("vemra")[1], std::string(".odd=") + value);
    Ctx ctx;
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(ctx.c, "vemra", &p), UCI_OK);
    ASSERT_EQ(uci_commit(ctx.c, &p, false), UCI_OK);
    // The same value once more, now from the package file, so both written forms have to keep it
    // unchanged.
    EXPECT_EQ(LoadDump("vemra")[1], std::string(".odd=") + value);
}

// Two contexts use the same package name with different directories, and neither may touch the
// files of the other.
TEST(Uci, ConfigurationAndStateTreesSideBySide) {
    WriteFile("/etc/config/vemra", "config wan 'wan'\n\toption medium 'wired'\n");
    mkdir("/var/state", 0755);
    // An empty package file is enough for the load to succeed; the section is made below.
    WriteFile("/var/state/vemra", "");
    Ctx config, state;
    ASSERT_EQ(uci_set_confdir(state.c, "/var/state"), UCI_OK);
    ASSERT_EQ(uci_set_savedir(state.c, "/var/run/vemra/.uci"), UCI_OK);

    uci_ptr c{}, s{};
    c.package = s.package = "vemra";
    c.section = s.section = "wan";
    // A value without an option sets the type of the section, here making a section named wan of
    // type wan. It has to exist before an option can go into it.
    s.value = "wan";
    ASSERT_EQ(uci_set(state.c, &s), UCI_OK);
    s.option = "connected";
    s.value = "1";
    ASSERT_EQ(uci_set(state.c, &s), UCI_OK);
    c.option = "medium";
    c.value = "wireless";
    ASSERT_EQ(uci_set(config.c, &c), UCI_OK);
    ASSERT_EQ(uci_save(state.c, s.p), UCI_OK);
    ASSERT_EQ(uci_save(config.c, c.p), UCI_OK);

    EXPECT_TRUE(Exists("/var/run/vemra/.uci/vemra"));
    EXPECT_TRUE(Exists("/tmp/.uci/vemra"));
    // The options give the tool the two directories of the state context; without them, as below,
    // it uses the defaults and shows the configuration tree.
    EXPECT_EQ(RunTool("-c /var/state -P /var/run/vemra/.uci show vemra"),
              "vemra.wan=wan\nvemra.wan.connected='1'\n");
    EXPECT_EQ(RunTool("show vemra"), "vemra.wan=wan\nvemra.wan.medium='wireless'\n");

    ASSERT_EQ(uci_commit(state.c, &s.p, false), UCI_OK);
    EXPECT_EQ(ReadFile("/var/state/vemra"), "\nconfig wan 'wan'\n\toption connected '1'\n\n");
    // Only the state context has committed. The change to wireless is still just saved, so the
    // configuration file keeps wired.
    EXPECT_EQ(ReadFile("/etc/config/vemra"), "config wan 'wan'\n\toption medium 'wired'\n");
}

TEST(Uci, ToolReadsAndWritesWhatTheLibraryDoes) {
    WriteFile("/etc/config/vemra", kFixture);
    int status = -1;
    EXPECT_EQ(RunTool("get vemra.device.serial", &status), "0123\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunTool("get vemra.device.dns"), "8.8.8.8 1.1.1.1\n");
    EXPECT_EQ(RunTool("get vemra.@users", &status), "uci: Invalid argument\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(RunTool("get vemra.@users[1].username"), "guest\n");
    EXPECT_EQ(RunTool("get vemra.wan"), "wan\n");
    EXPECT_EQ(RunTool("get vemra.device.nothing", &status), "uci: Entry not found\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(RunTool("show vemra.device.joined"), "vemra.device.joined='it'\\''s'\n");
    // A section or option shown alone goes by its own name; the package by
    // "@type[n]" for anonymous sections.
    std::string admin, guest;
    {
        Ctx ctx;
        uci_package* p = nullptr;
        ASSERT_EQ(uci_load(ctx.c, "vemra", &p), UCI_OK);
        // The first element is device and the next two are the users sections. Their generated
        // names have to come from the library, and they must be the same in the tool's own process
        // for the outputs below to match.
        admin = uci_to_section(p->sections.next->next)->e.name;
        guest = uci_to_section(p->sections.next->next->next)->e.name;
    }
    EXPECT_EQ(RunTool("show vemra.@users[0]"), "vemra." + admin + "=users\nvemra." + admin +
                                                   ".username='admin'\nvemra." + admin + ".role='admin'\n");
    EXPECT_EQ(RunTool("show vemra.@users[-1].username"), "vemra." + guest + ".username='guest'\n");
    EXPECT_NE(RunTool("show vemra").find("\nvemra.@users[1].username='guest'\n"), std::string::npos);

    // The tool saves; the library sees it before the commit, the file after.
    EXPECT_EQ(RunTool("set \"vemra.device.serial=it's 1\"", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunTool("set vemra.ntp=timeserver"), "");
    EXPECT_EQ(RunTool("add_list vemra.ntp.server=a.example"), "");
    EXPECT_EQ(RunTool("add_list \"vemra.ntp.server=b c\""), "");
    EXPECT_EQ(RunTool("add_list \"vemra.ntp.server=it's d\""), "");
    // Items are joined by spaces, so an item that has a space itself is put in quotes, while
    // a.example stays bare.
    EXPECT_EQ(RunTool("get vemra.ntp.server"), "a.example 'b c' 'it'\\''s d'\n");
    EXPECT_EQ(LoadDump("vemra")[1], ".serial=it's 1");
    EXPECT_EQ(RunTool("commit vemra"), "");
    EXPECT_FALSE(Exists("/tmp/.uci/vemra"));
    std::vector<std::string> tree = LoadDump("vemra");
    EXPECT_EQ(tree[1], ".serial=it's 1");
    // ntp was made last, so its list closes the tree. Dump joins the raw values, without the
    // quotes that the tool adds.
    EXPECT_EQ(tree.back(), ".server=a.example|b c|it's d");

    // And the other way round.
    {
        Ctx ctx;
        uci_ptr ptr{};
        ptr.package = "vemra";
        ptr.section = "device";
        ptr.option = "serial";
        ptr.value = "from library";
        ASSERT_EQ(uci_set(ctx.c, &ptr), UCI_OK);
        ASSERT_EQ(uci_save(ctx.c, ptr.p), UCI_OK);
    }
    // The library has saved but not committed, so the tool must read the delta file as well.
    EXPECT_EQ(RunTool("get vemra.device.serial"), "from library\n");
    // Setting an option does not make its section. The section ntp above was first made by a set
    // of its type.
    EXPECT_EQ(RunTool("set vemra.nosuch.option=1", &status), "uci: Entry not found\n");
    EXPECT_EQ(status, 1);
}

}  // namespace
