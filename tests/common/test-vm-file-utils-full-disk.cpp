// The file helpers on a file system that runs full: a 64 KiB tmpfs at
// /mnt/tiny of the test's own namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing-helpers.h"
#include "vm-file-utils.h"
#include "vm-sds-utils.h"

namespace {

using testing_helpers::Headline;

constexpr const char* kTiny = "/mnt/tiny";

std::string Slurp(const std::string& path) {
    sds bytes = nullptr;
    VmErrorPtr error(Vm_SdsUtils_ReadWholeFile(path.c_str(), &bytes));
    std::string out = testing_helpers::Str(bytes);
    sdsfree(bytes);
    return out;
}

// An append that the full disk cuts part way leaves the file as it was, so
// the next one starts where a record ends.
TEST(VmFileUtilsFullDisk, FailedAppendLeavesTheFileAsItWas) {
    for (auto append : {Vm_FileUtils_AppendToFile, Vm_FileUtils_AppendToFileWithLock}) {
        const std::string path = std::string(kTiny) + "/rows.csv";
        unlink(path.c_str());
        // The last block of the file has room for the start of a row only.
        const std::string before = std::string(4090, 'a') + "\n";
        ASSERT_EQ(VmErrorPtr(append(before.data(), before.size(), path.c_str())), nullptr);
        const std::string row = "12:00:00,2026-12-17,1.0,2.0\n";
        {
            testing_helpers::FileSystemFiller full(std::string(kTiny) + "/filler");
            VmErrorPtr error(append(row.data(), row.size(), path.c_str()));
            EXPECT_EQ(Headline(error), "Unable to write to file");
            EXPECT_EQ(Slurp(path), before);
        }
        ASSERT_EQ(VmErrorPtr(append(row.data(), row.size(), path.c_str())), nullptr);
        EXPECT_EQ(Slurp(path), before + row);
        unlink(path.c_str());
    }
}

// A file made private on a full disk, where its copy finds no room: it is
// narrowed in place, its content as it was, and no part of a copy is left.
TEST(VmFileUtilsFullDisk, FileMadePrivateWithoutRoomIsNarrowedInPlace) {
    const std::string path = std::string(kTiny) + "/settings";
    const std::string content(8000, 's');
    ASSERT_EQ(VmErrorPtr(Vm_FileUtils_WriteToFile(content.data(), content.size(), path.c_str())), nullptr);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    {
        testing_helpers::FileSystemFiller full(std::string(kTiny) + "/filler");
        VmErrorPtr error(Vm_FileUtils_MakeFilePrivate(path.c_str(), 0600));
        EXPECT_EQ(error, nullptr) << Headline(error);
    }
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(path), content);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kTiny)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings"});
    unlink(path.c_str());
}

}  // namespace
