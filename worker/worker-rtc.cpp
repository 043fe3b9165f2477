// The real-time clock on the I2C bus ("/dev/i2c-0", address 0x32): reading
// it, setting it from the system clock and the system clock from it. All
// times are UTC. Each action opens the bus device and closes it again.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "vm-guards.h"
#include "vm-sds-utils.h"
#include "worker-rtc.h"
#include "worker.h"

namespace {

constexpr uint8_t kRegSeconds = 0x10;
constexpr uint8_t kRegStatus = 0x1E;  // bit 1: VLF, the chip lost its time
constexpr uint8_t kRegControl = 0x1F; // bit 6: the clock is stopped
constexpr uint8_t kVlf = 0x02;
constexpr uint8_t kStop = 0x40;

// Takes 0 to 99 and puts one decimal digit in each half byte: 59 gives 5 << 4 | 9 = 0x59. From 100
// on the tens no longer fit one decimal digit, so the year must be reduced to its last two digits
// first.
uint8_t __ToBcd(int value) {
    auto v = (uint8_t)value;
    return (uint8_t)(((v / 10) << 4) | (v % 10));
}

// The whole register byte, no bit masked.
int __FromBcd(uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

// Stores the handle as soon as the open succeeds, before the ioctl calls: when one of those fails,
// __WithClock still has the open handle and closes it through __FinalizeContext.
VmError* __InitializeContext(int* pHandle) {
    VM_LOG_DEBUG("Opening I2C device...");
    int fd = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
    if (fd < 0) return VM_ERROR_POSIX("Unable to open I2C bus");
    *pHandle = fd;
    VM_LOG_DEBUG("Enable 7-bit mode...");
    if (ioctl(fd, I2C_TENBIT, 0) < 0) return VM_ERROR_APP("Unable to set 7-bit mode");
    VM_LOG_DEBUG("Settings slave address...");
    if (ioctl(fd, I2C_SLAVE, 0x32) < 0) return VM_ERROR_POSIX("Unable to set I2C address");
    return nullptr;
}

// Closes the device; the caller's error stays as it is.
void __FinalizeContext(int* pHandle, VmError**) {
    if (*pHandle < 0) return;
    VM_LOG_DEBUG("Closing I2C device...");
    close(*pHandle);
    *pHandle = -1;
}

// Two transfers: the first sends only the register number, the second reads count bytes from there
// on. The buffer must hold count bytes. A shorter read is an error, so on success the buffer is
// filled completely.
VmError* __ReadRegs(int handle, uint8_t reg, uint8_t* buffer, int count) {
    VM_LOG_DEBUG("__ReadRegs(..., 0x%02X, ..., %d)", reg, count);
    ssize_t result = write(handle, &reg, 1);
    if (result != 1) return VM_ERROR_APP("Unable to start reading reg %d: %d", reg, (int)result);
    result = read(handle, buffer, (size_t)count);
    if (result != count) return VM_ERROR_APP("Unable to read regs %d: %d", reg, (int)result);
    return nullptr;
}

// One transfer: the register, then the data of consecutive registers. A
// transfer that the bus cut short did not set the chip as asked.
VmError* __WriteRegs(int handle, uint8_t reg, const uint8_t* data, int count) {
    VM_LOG_DEBUG("__WriteRegs(..., 0x%02X, ..., %d)", reg, count);
    uint8_t buffer[32] = {};
    // The register number takes the first of the 32 bytes, which leaves room for 31 data bytes;
    // the check must come before the copy.
    if (count < 0 || count > 31) return VM_ERROR_APP("Unable to write to I2C");
    buffer[0] = reg;
    memcpy(buffer + 1, data, (size_t)count);
    ssize_t result = write(handle, buffer, (size_t)count + 1);
    if (result < 0) return VM_ERROR_POSIX("Unable to write to I2C");
    if (result != count + 1) return VM_ERROR_APP("Short write to I2C: %d of %d bytes", (int)result, count + 1);
    return nullptr;
}

VmError* __WriteReg(int handle, uint8_t reg, uint8_t value) { return __WriteRegs(handle, reg, &value, 1); }

// Reads the status register twice and judges only the second value, but a failure of either read
// ends the call.
VmError* __ReadVlfFlag(int handle, bool* pVlf) {
    uint8_t status = 0;
    VM_LOG_DEBUG("Performing dummy read...");
    VM_TRY(__ReadRegs(handle, kRegStatus, &status, 1));
    VM_LOG_DEBUG("Read status...");
    VM_TRY(__ReadRegs(handle, kRegStatus, &status, 1));
    VM_LOG_DEBUG("  Status = 0x%02X", status);
    *pVlf = (status & kVlf) != 0;
    return nullptr;
}

// The order matters: a set VLF flag is cleared and the chip initialized, then the clock is
// stopped, the time written and the clock started again. If writing the time fails, the clock
// stays stopped, and __ReadTime then reports that instead of returning a half-set time.
VmError* __WriteTime(int handle, int year, int month, int day, int hour, int minute, int second) {
    bool vlf = false;
    VM_TRY(__ReadVlfFlag(handle, &vlf));
    if (vlf) {
        VM_TRY(__WriteReg(handle, kRegStatus, 0x00));
        VM_TRY(__ReadVlfFlag(handle, &vlf));
        if (vlf) return VM_ERROR_APP("Unable to reset VLF bit");
        VM_LOG_DEBUG("Initialize RTC...");
        static constexpr uint8_t kInitialization[][2] = {
            {0x1F, 0x00}, {0x1F, 0x80}, {0x60, 0xD3}, {0x66, 0x03}, {0x6B, 0x02}, {0x6B, 0x01}, {0x17, 0xD8},
        };
        // One write per pair, in the listed order: registers 0x1F and 0x6B each appear twice with
        // different values, so the table cannot be sorted or merged by register.
        for (const auto& write : kInitialization) VM_TRY(__WriteReg(handle, write[0], write[1]));
        static constexpr uint8_t kTimers[] = {0x00, 0x08, 0x00};
        VM_TRY(__WriteRegs(handle, 0x30, kTimers, 3));
    }
    static constexpr uint8_t kStopClock[] = {0x04, 0x00, kStop};
    VM_TRY(__WriteRegs(handle, 0x1D, kStopClock, 3));
    // The same layout that Worker_DecodeRtcTime reads; the weekday byte is written as 0 and the
    // decoder skips it. For 7 May 2024 the last three bytes are 0x07, 0x05 and 0x24.
    const uint8_t time[] = {__ToBcd(second), __ToBcd(minute), __ToBcd(hour), 0,
                            __ToBcd(day),    __ToBcd(month),  __ToBcd(year % 100)};
    VM_TRY(__WriteRegs(handle, kRegSeconds, time, 7));
    VM_TRY(__WriteReg(handle, kRegControl, 0x00));
    return nullptr;
}

// Checks the VLF flag and the stop bit before decoding, because the registers could otherwise hold
// a plausible but wrong time that passes the range checks.
VmError* __ReadTime(int handle, struct tm* pTime) {
    bool vlf = false;
    VM_TRY(__ReadVlfFlag(handle, &vlf));
    if (vlf) return VM_ERROR_APP("VLF bit is set");
    uint8_t control = 0;
    VM_TRY(__ReadRegs(handle, kRegControl, &control, 1));
    if ((control & kStop) != 0) return VM_ERROR_APP("RTC is stopped");
    uint8_t registers[7] = {};
    VM_TRY(__ReadRegs(handle, kRegSeconds, registers, 7));
    VM_TRY(Worker_DecodeRtcTime(registers, pTime));
    return nullptr;
}

// The current time broken down as UTC.
VmError* __BreakDown(time_t now, struct tm* pTime) {
    if (gmtime_r(&now, pTime) == nullptr) return VM_ERROR_APP("gmtime() did not return a pointer");
    return nullptr;
}

VmError* __WriteTm(int handle, const struct tm& time) {
    return VM_ERROR_TRACE(__WriteTime(handle, time.tm_year + 1900, time.tm_mon + 1, time.tm_mday, time.tm_hour,
                                      time.tm_min, time.tm_sec));
}

// The fixed-width text, such as 2024.05.07-08:09:10, is both what Worker_ReadRtc prints and what
// Worker_SetTimeFromRtc hands to date. The caller owns the string.
sds __FormatTime(const struct tm& time) {
    return sdscatprintf(sdsempty(), "%04d.%02d.%02d-%02d:%02d:%02d", time.tm_year + 1900, time.tm_mon + 1,
                        time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
}

// Runs the action between opening and closing the device.
template <typename Action>
VmError* __WithClock(Action action) {
    // The value -1 means not open: when the open itself fails, __FinalizeContext has nothing to
    // close.
    int handle = -1;
    VmError* error = __InitializeContext(&handle);
    if (error == nullptr) error = action(handle);
    __FinalizeContext(&handle, &error);
    return error;
}

}  // namespace

// Decodes the registers first and fills pTime only after the checks have passed, so on failure it
// keeps its old content.
VmError* Worker_DecodeRtcTime(const uint8_t registers[7], struct tm* pTime) {
    int second = __FromBcd(registers[0]), minute = __FromBcd(registers[1]), hour = __FromBcd(registers[2]);
    int day = __FromBcd(registers[4]), month = __FromBcd(registers[5]), year = __FromBcd(registers[6]);
    VM_LOG_DEBUG("Raw date/time: Year = %d, Month = %d, Day = %d, Hour = %d, Minute = %d, Second = %d", year, month,
                 day, hour, minute, second);
    if (month < 1 || month > 12) return VM_ERROR_APP("Month value out of range");
    if (day < 1 || day > 31) return VM_ERROR_APP("Day value out of range");
    // No lower limit is needed from here on, as __FromBcd cannot give a negative number. A stray
    // top bit shows up as too large a value: seconds of 0x85 decode to 85 and fail.
    if (hour >= 24) return VM_ERROR_APP("Hour value out of range");
    if (minute >= 60) return VM_ERROR_APP("Minute value out of range");
    if (second >= 60) return VM_ERROR_APP("Second value out of range");
    *pTime = {};
    // The register holds only the last two digits: 24 gives 2000 + 24 - 1900 = 124, the tm_year of
    // 2024.
    pTime->tm_year = 2000 + year - 1900;
    pTime->tm_mon = month - 1;
    pTime->tm_mday = day;
    pTime->tm_hour = hour;
    pTime->tm_min = minute;
    pTime->tm_sec = second;
    return nullptr;
}

VmError* Worker_ReadRtc(WorkerContext*, const char*) {
    return VM_ERROR_TRACE(__WithClock([](int handle) -> VmError* {
        struct tm time;
        VM_TRY(__ReadTime(handle, &time));
        SdsGuard text(__FormatTime(time));
        if (text.Text == nullptr) return VM_ERROR_APP("Unable to format date/time argument");
        __PrintLine(text.Text);
        return nullptr;
    }));
}

VmError* Worker_WriteRtc(WorkerContext*, const char*) {
    return VM_ERROR_TRACE(__WithClock([](int handle) -> VmError* {
        struct tm time;
        VM_TRY(__BreakDown(::time(nullptr), &time));
        return VM_ERROR_TRACE(__WriteTm(handle, time));
    }));
}

VmError* Worker_WriteRtcIfDifferent(WorkerContext*, const char*) {
    return VM_ERROR_TRACE(__WithClock([](int handle) -> VmError* {
        int64_t now = (int64_t)::time(nullptr);
        struct tm chip;
        bool needsWrite = true;
        VmError* error = __ReadTime(handle, &chip);
        if (error != nullptr) {
            // An unreadable or invalid chip time is what the write repairs.
            Vm_Error_PrintErrorIfDebug(error);
            Vm_Error_FreeError(&error);
        } else {
            // timegm takes the fields as UTC, whatever the local time zone. One second either way
            // is tolerated: with the chip at 12:00:00, a system time of 12:00:01 causes no write,
            // 12:00:02 does.
            int64_t difference = now - (int64_t)timegm(&chip);
            needsWrite = difference > 1 || difference < -1;
        }
        VM_LOG_DEBUG("NeedsWrite = %d", needsWrite ? 1 : 0);
        if (!needsWrite) return nullptr;
        struct tm time;
        VM_TRY(__BreakDown((time_t)now, &time));
        return VM_ERROR_TRACE(__WriteTm(handle, time));
    }));
}

VmError* Worker_SetTimeFromRtc(WorkerContext* context, const char*) {
    VmError* error = __WithClock([](int handle) -> VmError* {
        struct tm time;
        VM_TRY(__ReadTime(handle, &time));
        SdsGuard argument(__FormatTime(time));
        if (argument.Text == nullptr) return VM_ERROR_APP("Unable to format date/time argument");
        VM_LOG_DEBUG("TimeArgument = %s", argument.Text);
        // The argument holds only digits, dots, a dash and colons, so it needs no quoting for the
        // shell.
        SdsGuard command(sdscatprintf(sdsempty(), "date -u -s %s", argument.Text));
        if (command.Text == nullptr) return VM_ERROR_APP("Unable to format date command");
        VM_LOG_DEBUG("Command = %s", command.Text);
        SdsGuard output;
        // Starts as a failure, so that only a 0 filled in by the call counts as success.
        int status = -1;
        fflush(stdout);
        VM_TRY(Vm_SdsUtils_ExecuteCommand(command.Text, &output.Text, &status));
        VM_LOG_DEBUG("Output = %s", output.Text);
        if (status != 0) return VM_ERROR_APP("Unable to set the system clock (exit status %d)", status);
        return nullptr;
    });
    // Only the boot setup drops the error after printing it; otherwise it goes back to the caller.
    if (error != nullptr && context->IsBootSetup) {
        // The boot setup goes on without the chip's time.
        Vm_Error_PrintError(error);
        Vm_Error_FreeError(&error);
    }
    return VM_ERROR_TRACE(error);
}
