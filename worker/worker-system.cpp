// The SD card (one ext4 partition mounted on /mnt/mmcblk0p1 with the
// recording and SDK directories) and the reset to factory state.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vm-guards.h"
#include "vm-json.h"
#include "vm-sds-utils.h"
#include "worker-system.h"
#include "worker.h"

namespace {

constexpr const char* kMountPoint = "/mnt/mmcblk0p1";
constexpr const char* kMountCommand = "mount /dev/mmcblk0p1 /mnt/mmcblk0p1 -o noatime,data=writeback -t ext4";
// The card as that command mounts it: writable, with exactly these options.
// Mounted any other way (read-only after errors, say) it does not count.
constexpr const char* kMountLine = "/dev/mmcblk0p1 /mnt/mmcblk0p1 ext4 rw,noatime,data=writeback 0 0";
constexpr const char* kSdksLink = "/www/sdks";
constexpr const char* kSdksTarget = "/mnt/mmcblk0p1/sdks";

// Runs a command whose exit status counts; "<failure> (exit status N)".
VmError* __RunChecked(const char* command, const char* failure) {
    int status = -1;
    fflush(stdout);
    VmError* error = Vm_SdsUtils_ExecuteCommand(command, nullptr, &status);
    if (error != nullptr) {
        Vm_Error_FreeError(&error);
        return VM_ERROR_APP("%s", failure);
    }
    if (status != 0) return VM_ERROR_APP("%s (exit status %d)", failure, status);
    return nullptr;
}

// The recordings live there: other users may read them, not change them.
// The card is removable: what it holds at these paths must be a directory
// (a link would lead the layout, and the web server, elsewhere).
VmError* __MakeDirectoryIfNotExists(const char* path) {
    struct stat info;
    if (lstat(path, &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return VM_ERROR_APP("Not a directory: %s", path);
        return nullptr;
    }
    if (mkdir(path, 0755) != 0) return VM_ERROR_POSIX("Unable to create directory");
    return nullptr;
}

VmError* __CreateMarkerFile(const char* path) {
    FdGuard file(open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (file.Fd < 0) return VM_ERROR_POSIX("Unable to create marker file");
    return nullptr;
}

VmError* __CompareAndReplaceLink() {
    char target[256];
    ssize_t length = readlink(kSdksLink, target, sizeof target - 1);
    if (length >= 0) {
        target[length] = '\0';
        if (strcmp(target, kSdksTarget) == 0) return nullptr;
        if (unlink(kSdksLink) != 0) return VM_ERROR_POSIX("Unable to create symlink: %s", kSdksLink);
    } else if (errno != ENOENT) {
        return VM_ERROR_POSIX("Unable to read link: %s", kSdksLink);
    }
    if (symlink(kSdksTarget, kSdksLink) != 0) return VM_ERROR_POSIX("Unable to create symlink: %s", kSdksLink);
    return nullptr;
}

VmError* __FindCardMount(bool* pMounted) {
    SdsGuard mtab;
    VM_TRY(Vm_SdsUtils_ReadWholeFile("/etc/mtab", &mtab.Text));
    *pMounted = Worker_IsCardMounted(mtab.Text);
    return nullptr;
}

}  // namespace

bool Worker_IsCardMounted(const char* mtab) {
    // Of several mounts on the mount point, the last one listed lies on top
    // of the others and is what the path shows: it alone counts. The fields
    // are separated by single blanks; a blank inside one is written "\040",
    // so the mount point field is compared as it stands.
    const size_t pointLength = strlen(kMountPoint);
    const char* top = nullptr;
    size_t topLength = 0;
    for (const char* line = mtab; *line != '\0';) {
        const char* end = strchr(line, '\n');
        size_t length = end != nullptr ? (size_t)(end - line) : strlen(line);
        const char* blank = (const char*)memchr(line, ' ', length);
        const char* point = blank != nullptr ? blank + 1 : nullptr;
        const char* pointEnd =
            point != nullptr ? (const char*)memchr(point, ' ', length - (size_t)(point - line)) : nullptr;
        if (pointEnd != nullptr && (size_t)(pointEnd - point) == pointLength &&
            memcmp(point, kMountPoint, pointLength) == 0) {
            top = line;
            topLength = length;
        }
        line += length;
        if (*line == '\n') line++;
    }
    return top != nullptr && topLength == strlen(kMountLine) && memcmp(top, kMountLine, topLength) == 0;
}

VmError* Worker_CheckPartitionTable(const char* sfdiskJson) {
    JsonPtr root(json_tokener_parse(sfdiskJson));
    if (!root) return VM_ERROR_APP("Unable to parse sfdisk output");
    json_object* table = Vm_Json_GetJsonPropertyIfType(root.get(), "partitiontable", json_type_object);
    if (table == nullptr) return VM_ERROR_APP("Unable to get partition table object");
    json_object* partitions = Vm_Json_GetJsonPropertyIfType(table, "partitions", json_type_array);
    if (partitions == nullptr) return VM_ERROR_APP("Unable to get partitions object");
    size_t count = json_object_array_length(partitions);
    if (count != 1) return VM_ERROR_APP("Expected SDcard to have 1 partition, but got %d", (int)count);
    json_object* first = json_object_array_get_idx(partitions, 0);
    if (first == nullptr) return VM_ERROR_APP("Unable to get first partition");
    if (!json_object_is_type(first, json_type_object)) return VM_ERROR_APP("Expected first partition to be object");
    const char* node = Vm_Json_GetJsonPropertyIfString(first, "node");
    if (node == nullptr) return VM_ERROR_APP("Unable to find partition node");
    if (strcmp(node, "/dev/mmcblk0p1") != 0) return VM_ERROR_APP("Unexpected parttion node '%s'", node);
    const char* type = Vm_Json_GetJsonPropertyIfString(first, "type");
    if (type == nullptr) return VM_ERROR_APP("Unable to find partition type");
    if (strcmp(type, "83") != 0) return VM_ERROR_APP("Unexpected partition type '%s'", type);
    return nullptr;
}

VmError* __CheckSdCard(WorkerContext*, const char*) {
    SdsGuard listing;
    VM_TRY(Vm_SdsUtils_ExecuteCommand("sfdisk -J /dev/mmcblk0", &listing.Text));
    VM_TRY(Worker_CheckPartitionTable(listing.Text));

    // A card mounted as it should be is not mounted a second time over it.
    bool mounted = false;
    VM_TRY(__FindCardMount(&mounted));
    if (!mounted) {
        VM_TRY(__RunChecked(kMountCommand, "Unable to mount SD card"));
        VM_TRY(__FindCardMount(&mounted));
        if (!mounted) return VM_ERROR_APP("Unable to mount SD card");
    }

    VM_TRY(__CreateMarkerFile("/mnt/mmcblk0p1/.vemra-sdcard"));
    for (const char* directory : {"/mnt/mmcblk0p1/recorded-data", "/mnt/mmcblk0p1/view-data", "/mnt/mmcblk0p1/sdks",
                                  "/mnt/mmcblk0p1/sdks/firmware"})
        VM_TRY(__MakeDirectoryIfNotExists(directory));
    VM_TRY(__CompareAndReplaceLink());
    return nullptr;
}

VmError* __InitializeSdCard(WorkerContext* context, const char*) {
    fflush(stdout);
    if (system("umount /mnt/mmcblk0p1") < 0) VM_LOG_DEBUG("umount could not be started");
    // sfdisk reports to standard error: standard output carries results.
    FILE* pipe = popen("sfdisk /dev/mmcblk0 1>&2", "we");
    if (pipe == nullptr) return VM_ERROR_APP("Unable to execute sfdisk command");
    WorkerIgnoreSigpipe ignore;
    for (const char* line : {",,83\n", "write\n"}) {
        usleep(200 * 1000);
        fputs(line, pipe);
        fflush(pipe);
    }
    usleep(200 * 1000);
    int result = pclose(pipe);
    VM_LOG_DEBUG("sfdisk pclose result = 0x%x", (unsigned)result);
    // A card that could not be partitioned is not formatted.
    if (result != 0) return VM_ERROR_APP("Unable to partition SD card (status 0x%x)", (unsigned)result);
    VM_TRY(__RunChecked("mkfs.ext4 /dev/mmcblk0p1 < /dev/null", "Unable to format SD card"));
    VM_TRY(__RunChecked(kMountCommand, "Unable to mount SD card"));
    VM_TRY(__CheckSdCard(context, nullptr));
    return nullptr;
}

VmError* __ResetToDefaults(WorkerContext*, const char*) {
    // Started in the background, so that the caller can still answer.
    return VM_ERROR_TRACE(__RunShellCommand(
        "(sleep 2; /etc/init.d/dropbear stop; /etc/init.d/uhttpd stop; sleep 1; mtd -r erase rootfs_data)  "
        "< /dev/null > /dev/null 2> /dev/null &",
        "Unable to reset to defaults"));
}
