// The files the task runner reads that it did not write itself: the first
// byte picks the reader, the rest is its input.
//   0  firmware information (JSON): parsed, default host name made
//   1  the SD card's partition listing ("sfdisk -J" output)
//   2  the mount table (/etc/mtab)
//   3  the real-time clock's time registers (7 bytes from 0x10)
//   4  the provisioned password seed: parsed, default passwords derived
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "sds.h"
#include "vm-error.h"
#include "worker-defaults.h"
#include "worker-rtc.h"
#include "worker-system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text((const char*)data + 1, size - 1);  // NUL-terminated copy
    VmError* error = nullptr;
    switch (data[0] % 5) {
        case 0: {
            json_object* info = nullptr;
            error = Worker_ParseFirmwareInfo(text.c_str(), &info);
            if (error == nullptr) {
                sdsfree(Worker_DefaultHostname(info, "02123456789A"));
                json_object_put(info);
            }
            break;
        }
        case 1:
            error = Worker_CheckPartitionTable(text.c_str());
            break;
        case 2:
            (void)Worker_IsCardMounted(text.c_str());
            break;
        case 3: {
            uint8_t registers[7] = {};
            memcpy(registers, data + 1, size - 1 < 7 ? size - 1 : 7);
            struct tm time;
            error = Worker_DecodeRtcTime(registers, &time);
            break;
        }
        case 4: {
            uint32_t seed = 0;
            error = Worker_ParsePrngSeed(text.c_str(), &seed);
            if (error == nullptr) {
                sds passwords[3] = {};
                error = Worker_DeriveDefaultPasswords(seed, (int)(seed & 3), passwords);
                for (sds& password : passwords) sdsfree(password);
            }
            break;
        }
    }
    Vm_Error_FreeError(&error);
    return 0;
}
