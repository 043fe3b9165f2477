// The checks of the network setters, the transfer job's entry list and the
// detached start of the task runner, in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vm-cbor-buffer.h"
#include "vm-guards.h"
#include "vm-kelo-cache.h"
#include "webapi-kcd.h"
#include "webapi-network.h"
#include "webapi-spawn.h"

namespace {

// Checks the address and Wi-Fi key rules, the transfer job's CBOR list check and the starting of
// child processes. For the list, __Encode produces valid bytes with the real encoder, the test
// changes single places in them, and __Check reduces an error to its category and first line. The
// spawn tests run real programs that write what they see into files of a TempDir, or look them up
// by process id. A test must wait for such a file or for the process to end before it reads the
// result.
TEST(WebapiNetworkChecks, Ipv4AddressesAndLists) {
    // An address is four numbers from 0 to 255 without leading zeros, spaces or a line end. A list
    // is one or more of them joined by single commas, so each valid address is also a list, while
    // an empty text is neither.
    struct {
        const char* Text;
        bool Address, List;
    } cases[] = {
        {"192.168.1.1", true, true},        {"0.0.0.0", true, true},
        {"255.255.255.255", true, true},    {"999.1.1.1", false, false},
        {"256.1.1.1", false, false},        {"abc", false, false},
        {"1;2|3", false, false},            {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},        {"1a2b3c4", false, false},
        {"01.2.3.4", false, false},         {" 1.2.3.4", false, false},
        {"1.2.3.4\n", false, false},        {"", false, false},
        {"8.8.8.8,1.1.1.1", false, true},   {"8.8.8.8,", false, false},
        {",8.8.8.8", false, false},         {"8.8.8.8,,1.1.1.1", false, false},
        {"8.8.8.8, 1.1.1.1", false, false}, {"8.8.8.8,1.1.1.1;reboot", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(__IsIpv4Address(c.Text), c.Address);
        EXPECT_EQ(__IsIpv4AddressList(c.Text), c.List);
    }
}

TEST(WebapiNetworkChecks, WifiKeyLengthsFollowTheEncryption) {
    // The lengths that switch to hex digits: 64 for a WPA key, 10 and 26 for WEP.
    const std::string hex64(64, 'a'), hex26(26, 'F'), hex10(10, '0');
    // A psk or psk2 key has 8 to 63 printable ASCII characters or 64 hex digits. A WEP key has 5
    // or 13 characters or 10 or 26 hex digits. With "none" the key is not looked at, and an
    // encryption not known here is refused whatever the key.
    struct {
        const char* Encryption;
        std::string Key;
        bool Valid;
    } cases[] = {
        {"psk2", "12345678", true},
        {"psk2", "1234567", false},
        {"psk2", std::string(63, 'x'), true},
        {"psk2", std::string(64, 'x'), false},  // 64 characters must be hex digits
        {"psk2", hex64, true},
        {"psk2", std::string(65, 'a'), false},
        {"psk", "pass word!", true},
        {"psk", "pass\tword", false},           // not printable
        {"psk", "passw\xc3\xb6rd", false},      // not ASCII
        {"wep", "abcde", true},
        {"wep", "abcdefghijklm", true},
        {"wep", "abcdef", false},
        {"wep", hex10, true},
        {"wep", hex26, true},
        {"wep", std::string(10, 'g'), false},
        {"wep", "12345678", false},
        {"none", "", true},
        {"none", "anything", true},
        {"wpa3", "12345678", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Encryption) + " '" + c.Key + "'");
        // The length is passed beside the text, so the check need not stop at a NUL.
        EXPECT_EQ(__IsWifiKeyForEncryption(c.Encryption, c.Key.c_str(), c.Key.size()), c.Valid);
    }
    // A NUL inside the text is not a key of that length.
    EXPECT_FALSE(__IsWifiKeyForEncryption("psk2", "1234\0" "5678", 9));
}

// ---- the transfer job's entry list ---------------------------------------------------

VmKeloCacheValueEntry __Value(int16_t id) {
    // Starts from zeros, so flags and fields not set below are false or 0.
    VmKeloCacheValueEntry value{};
    value.HasKnownValueId = true;
    value.ValueId = id;
    value.HasChangedValue = true;
    value.ChangedValue = -5;
    value.SyncInterval = 1000;
    return value;
}

std::string __Encode(std::vector<std::vector<VmKeloCacheValueEntry>> devices) {
    std::vector<VmKeloCacheDeviceEntry> entries;
    // By reference, because the entries keep pointers into these vectors; a copy would be gone
    // before the encoding.
    for (auto& values : devices) {
        VmKeloCacheDeviceEntry device{};
        // CBOR needs three bytes for this number, a head and two more. The fixed places in the
        // test below count on that.
        device.Address = 0x7E11;
        device.ValueEntries = values.data();
        device.ValueEntryCount = (uint32_t)values.size();
        entries.push_back(device);
    }
    CborBufferGuard buffer;
    EXPECT_EQ(buffer.Init(), nullptr);
    VmErrorPtr error(Vm_KeloCache_CborEncodeDeviceEntries(entries.data(), (uint32_t)entries.size(), &buffer.B));
    EXPECT_FALSE(error);
    // The length is given explicitly since the bytes may include zeros. The copy is made before
    // the guard gives up the buffer.
    return std::string(buffer.B.Bytes, buffer.B.WriteIndex);
}

// An empty result means that the list was accepted. The category comes first, so a failed
// assertion can be told from a decoding error or from input that ends too early.
std::string __Check(const std::string& bytes) {
    VmErrorPtr error(__ValidateKcdTransferJobRequest(bytes.data(), bytes.size()));
    if (!error) return "";
    return std::string(error->Category) + ": " + std::string(error->Message).substr(0, std::string(error->Message).find('\n'));
}

TEST(WebapiKcdJobData, EntryListsAreCheckedAsTheCacheProtocolReadsThem) {
    std::string one = __Encode({{__Value(0x0123)}});
    // A device without values is fine as long as another one has some; the check is on the total.
    std::string two = __Encode({{}, {__Value(1), __Value(2)}});
    EXPECT_EQ(__Check(one), "");
    EXPECT_EQ(__Check(two), "");
    // The fixed places of the encoding: list head, device head, device items,
    // value array head, value head, the two nulls.
    // (address 3 bytes, then 2 flags, changeset, 2 flags, caps, 2 flags).
    const size_t device = 1, values = device + 1 + 3 + 2 + 1 + 2 + 1 + 2, value = values + 1;
    // The sums give device 1, values 1 + 1 + 3 + 2 + 1 + 2 + 1 + 2 = 13 and value 14. A short
    // array head is 0x80 plus the count: 0x8A for 10 items, 0x81 for 1, 0x8F for 15. If the
    // encoding moves, these stop the test before the cases change the wrong bytes.
    ASSERT_EQ((uint8_t)one[device], 0x8A);
    ASSERT_EQ((uint8_t)one[values], 0x81);
    ASSERT_EQ((uint8_t)one[value], 0x8F);
    // Works on a copy, so each case differs from the valid list in one place.
    auto with = [&](size_t at, std::string bytes, size_t drop = 1) {
        std::string changed = one;
        changed.replace(at, drop, bytes);
        return changed;
    };
    // 0x89 and 0x8e announce one item too few, 0x01 is the number 1 where a null or a flag
    // belongs, and 0x9f opens an array of unstated length. The last row announces 0x7fffffff items
    // and then ends. The added zero byte is built with a count, as a literal would lose it.
    struct {
        std::string Bytes;
        const char* Expected;
    } cases[] = {
        {__Encode({{}}), "Assert: Assertion failed: TotalValueEntryCount > 0"},
        {__Encode({}), "Assert: Assertion failed: TotalValueEntryCount > 0"},
        {with(device, "\x89"), "Assert: Assertion failed: DeviceEntryLength == 10"},
        {with(value, "\x8e"), "Assert: Assertion failed: ValueEntryLength == 15"},
        {with(value + 1, "\x01"), "Assert: Assertion failed: IsNull"},
        {with(value + 2, "\x01"), "Assert: Assertion failed: IsNull"},
        {one + std::string(1, '\0'), "Assert: Assertion failed: UnreadByteCount == 0"},
        {with(0, "\x9f"), "App: Unexpected indefinite array"},
        {with(value + 3, "\x01"), "App: Unexpected major type"},  // a number for a flag
        {one.substr(0, one.size() - 1), "CborBufferPartial: "},
        {"", "CborBufferPartial: "},
        // A count that the bytes present could never hold.
        {"\x9a\x7f\xff\xff\xff", "CborBufferPartial: "},
    };
    for (const auto& c : cases) {
        std::string got = __Check(c.Bytes);
        // Only the beginning is compared, so the partial rows fix the category and leave the
        // message open.
        EXPECT_EQ(got.substr(0, strlen(c.Expected)), c.Expected) << got;
    }
}

// ---- detached start ----------------------------------------------------------------------------

std::string __ReadText(const std::string& path) {
    // A file that is missing reads as an empty text, which then fails the comparison in the test.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool __WaitForFile(const std::string& path) {
    // Up to 2000 waits of 5 ms, about ten seconds, so a child that never writes cannot hang the
    // test.
    for (int i = 0; i < 2000; ++i) {
        struct stat info;
        // Existence is not enough: a shell creates the output file before anything is written to
        // it.
        if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return true;
        usleep(5000);
    }
    return false;
}

struct TempDir {
    std::string Path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/webapi-spawn-XXXXXX";
        Path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf " + Path).c_str()); }
};

TEST(WebapiSpawn, ChildWritesItsPidFileAndInheritsNothing) {
    TempDir dir;
    // A descriptor the parent holds open without close-on-exec.
    int held = open((dir.Path + "/held").c_str(), O_RDWR | O_CREAT, 0600);
    // Rules out that the descriptor took a standard number, which the child has in any case.
    ASSERT_GE(held, 3);
    int dirFd = open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string report = dir.Path + "/report";
    // The report is written under another name and then moved, so it is complete once it appears,
    // and the .pid file was written before it. The final exec lets ls take over the shell's
    // process id, so waiting for that id also waits for the listing.
    std::string script = "echo $$ > " + report + ".pid; cat " + dir.Path + "/pid > " + report + ".tmp; mv " +
                         report + ".tmp " + report + "; exec ls -l /proc/self/fd > " + report + ".fd";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    VmErrorPtr error(__SpawnDetached(argv, dirFd, "pid", &pid));
    ASSERT_FALSE(error) << error->Message;
    ASSERT_TRUE(__WaitForFile(report));
    // The file named the process before it ran, and it is that process.
    EXPECT_EQ(__ReadText(report), std::to_string(pid) + "\n");
    EXPECT_EQ(__ReadText(report + ".pid"), std::to_string(pid) + "\n");
    EXPECT_EQ(__ReadText(dir.Path + "/pid"), std::to_string(pid) + "\n");
    struct stat info;
    ASSERT_EQ(stat((dir.Path + "/pid").c_str(), &info), 0);
    // Only the owner may read or write the pid file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // What the program holds: its standard descriptors (output here sent to
    // the report) and the directory it lists, nothing of the parent's.
    waitpid(pid, nullptr, 0);
    // The child has ended by now, so its listing is complete.
    std::string fds = __ReadText(report + ".fd");
    std::istringstream lines(fds);
    std::vector<std::string> targets;
    // Keeps the end of each line from the descriptor number on: "... 0 -> /dev/null" becomes "0 ->
    // /dev/null". The "total" line has no arrow and is skipped. ls sorts by name, so the entries
    // come in the order 0 to 3.
    for (std::string line; std::getline(lines, line);)
        if (size_t arrow = line.find(" -> "); arrow != std::string::npos)
            targets.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
    // Must hold before the four entries are read by index.
    ASSERT_EQ(targets.size(), 4u) << fds;
    EXPECT_EQ(targets[0], "0 -> /dev/null");
    EXPECT_EQ(targets[1], "1 -> " + report + ".fd");
    EXPECT_EQ(targets[2], "2 -> /dev/null");
    // The rest of this path contains the process id, so only its start is compared.
    EXPECT_EQ(targets[3].rfind("3 -> /proc/", 0), 0u) << targets[3];
    close(held);
    close(dirFd);
}

TEST(WebapiSpawn, AProgramThatCannotRunIsAnError) {
    TempDir dir;
    const char* missing[] = {"vemra-no-such-program", nullptr};
    int status = 0;
    // A directory of -1 with a null name means no pid file, and the process id is not asked for.
    VmErrorPtr error(__SpawnDetached(missing, -1, nullptr, nullptr, &status));
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->Message).rfind("Unable to execute vemra-no-such-program", 0), 0u) << error->Message;
    // The shell's convention: 127 for a program that is not found, 126 for one that is found but
    // cannot be run.
    EXPECT_EQ(status, 127);

    std::string plain = dir.Path + "/not-executable";
    // The temporary stream closes at the end of the statement, and a file made this way has no
    // execute permission.
    std::ofstream(plain) << "#!/bin/sh\n";
    const char* notExecutable[] = {plain.c_str(), nullptr};
    error.reset(__SpawnDetached(notExecutable, -1, nullptr, nullptr, &status));
    ASSERT_TRUE(error);
    EXPECT_EQ(status, 126);

    // A pid file that is there already is never overwritten, and the program
    // does not run.
    int dirFd = open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A link to nothing already holds the name. Creating the pid file must fail on it rather than
    // follow it and create the target.
    symlink("/tmp/elsewhere", (dir.Path + "/pid").c_str());
    std::string marker = dir.Path + "/ran";
    const char* touch[] = {"touch", marker.c_str(), nullptr};
    error.reset(__SpawnDetached(touch, dirFd, "pid", nullptr));
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->Message).rfind("Unable to write PID file", 0), 0u) << error->Message;
    // The marker would exist if touch had run.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // Nothing was written through the link.
    EXPECT_NE(access("/tmp/elsewhere", F_OK), 0);
    close(dirFd);

}

TEST(WebapiSpawn, WaitedCommandsReportTheirStatusAndHoldNothingOfTheCaller) {
    TempDir dir;
    // A shell reports death by a signal as 128 plus its number, so signal 9 gives 137. Each status
    // other than 0 becomes an error that begins with the caller's text.
    struct {
        const char* Command;
        const char* Expected;  // the error's message, or "" for none
    } cases[] = {
        {"exit 0", ""},
        {"exit 3", "Unable to run (exit status 3)"},
        {"kill -9 $$", "Unable to run (exit status 137)"},
        {"vemra-no-such-program", "Unable to run (exit status 127)"},
    };
    for (const auto& c : cases) {
        VmErrorPtr error(__RunCommandWaited(c.Command, "Unable to run"));
        EXPECT_EQ(error ? std::string(error->Message).substr(0, std::string(error->Message).find('\n')) : "",
                  c.Expected)
            << c.Command;
    }
    int status = 0;
    // When the caller asks for the status, a nonzero exit is no longer an error; it is handed back
    // instead.
    EXPECT_FALSE(VmErrorPtr(__RunCommandWaited("exit 5", "Unable to run", &status)));
    EXPECT_EQ(status, 5);

    // Opened without close-on-exec, so it would reach the command unless the start code closes it.
    int held = open((dir.Path + "/held").c_str(), O_RDWR | O_CREAT, 0600);
    std::string report = dir.Path + "/fds";
    // With exec, ls replaces the shell, and the listing shows what the command itself holds.
    EXPECT_FALSE(VmErrorPtr(__RunCommandWaited(("exec ls -l /proc/self/fd > " + report).c_str(), "Unable to run")));
    std::string fds = __ReadText(report);
    EXPECT_EQ(fds.find("held"), std::string::npos) << fds;
    EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
    close(held);
}

TEST(WebapiSpawn, TransferJobProcessIsKnownByItsCommandLine) {
    TempDir dir;
    std::string request = dir.Path + "/request";
    // The second "sh" becomes $0 and the last two words become arguments that the script ignores,
    // but they stand in the command line, where the check looks. The ':' after sleep keeps the
    // shell from replacing itself with sleep, which would change that command line.
    const char* argv[] = {"sh", "-c", "sleep 30; :", "sh", "--transferKeloValues", request.c_str(), nullptr};
    pid_t pid = 0;
    VmErrorPtr error(__SpawnDetached(argv, -1, nullptr, &pid));
    ASSERT_FALSE(error);
    EXPECT_TRUE(__IsTransferJobProcess(pid, request.c_str()));
    // The option alone is not enough; the request path has to match as well.
    EXPECT_FALSE(__IsTransferJobProcess(pid, (dir.Path + "/other/request").c_str()));
    EXPECT_FALSE(__IsTransferJobProcess(getpid(), request.c_str()));
    kill(pid, SIGKILL);
    // A process that ended (a zombie not yet reaped) is no job any more.
    for (int i = 0; i < 2000 && __IsTransferJobProcess(pid, request.c_str()); ++i) usleep(5000);
    // Checked before reaping, while the process id still exists.
    EXPECT_FALSE(__IsTransferJobProcess(pid, request.c_str()));
    waitpid(pid, nullptr, 0);
    // After waitpid the id is gone altogether, and the answer must stay the same.
    EXPECT_FALSE(__IsTransferJobProcess(pid, request.c_str()));
}

}  // namespace
