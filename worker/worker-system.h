// The SD card's listings as the task runner reads them (worker-system.cpp).
#pragma once

#include "vm-error.h"

// The partition listing of "sfdisk -J": exactly one partition, node
// "/dev/mmcblk0p1", type "83"; the error names what differs.
VmError* Worker_CheckPartitionTable(const char* sfdiskJson);
// Whether the mount table (the text of /etc/mtab) has the exact line
// "/dev/mmcblk0p1 /mnt/mmcblk0p1 ext4 rw,noatime,data=writeback 0 0" as the
// last of the lines for /mnt/mmcblk0p1 (a later mount hides earlier ones).
bool Worker_IsCardMounted(const char* mtab);
