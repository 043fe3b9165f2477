/* An in-memory register model of the real-time clock chip behind
   "/dev/i2c-0" (address 0x32), loaded with LD_PRELOAD into the program under
   test: open, ioctl, read, write and close of that path are answered here,
   everything else goes to the C library.

   The 256 registers live in the file $RTC_MODEL_FILE (created zeroed), so
   that a test sets them before a run and reads them after it. Every transfer
   is appended to $RTC_MODEL_LOG as a line: "W 1d 04 00 40" (a register and
   data), "P 1e" (the register pointer alone), "R 1e 1" (a read).
   Knobs: $RTC_MODEL_SHORT_WRITE=1 cuts every write of more than one byte one
   byte short (the last data byte is lost); $RTC_MODEL_VLF_STUCK=1 keeps the
   VLF bit (0x1E bit 1) set whatever is written. The chip's own behaviour
   modelled: writing 0x00 to 0x1E clears VLF; reads and writes advance the
   register pointer. */
#define _GNU_SOURCE
/* Both open and open64 are defined below, so the header must not rename one. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define I2C_SLAVE 0x0703
#define I2C_TENBIT 0x0704

static int model_fd = -1;
static unsigned char pointer;
static unsigned char regs[256];

static int (*real_open)(const char*, int, ...);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);

static void resolve(void) {
    if (real_open != NULL) return;
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
}

static const char* model_file(void) {
    const char* path = getenv("RTC_MODEL_FILE");
    return path != NULL ? path : "/tmp/rtc-model.bin";
}

static void load(void) {
    memset(regs, 0, sizeof regs);
    int fd = real_open(model_file(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (real_read(fd, regs, sizeof regs) < 0) memset(regs, 0, sizeof regs);
    real_close(fd);
}

static void save(void) {
    int fd = real_open(model_file(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (real_write(fd, regs, sizeof regs) < 0) { /* the test sees the old registers */ }
    real_close(fd);
}

static void log_line(char kind, const unsigned char* bytes, size_t count, size_t readCount) {
    const char* path = getenv("RTC_MODEL_LOG");
    if (path == NULL) return;
    char line[256];
    int n = snprintf(line, sizeof line, "%c", kind);
    for (size_t i = 0; i < count && n < (int)sizeof line - 8; i++) n += snprintf(line + n, sizeof line - n, " %02x", bytes[i]);
    if (kind == 'R') n += snprintf(line + n, sizeof line - n, " %zu", readCount);
    line[n++] = '\n';
    int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (real_write(fd, line, (size_t)n) < 0) { /* nothing to do */ }
    real_close(fd);
}

static int knob(const char* name) {
    const char* value = getenv(name);
    return value != NULL && strcmp(value, "1") == 0;
}

static int open_model(const char* path, int flags, mode_t mode) {
    resolve();
    if (strcmp(path, "/dev/i2c-0") != 0) return real_open(path, flags, mode);
    int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0) {
        model_fd = fd;
        pointer = 0;
        load();
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    return open_model(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    return open_model(path, flags, mode);
}

int __open_2(const char* path, int flags) { return open_model(path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_model(path, flags, 0); }

int ioctl(int fd, unsigned long request, ...) {
    resolve();
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (fd != model_fd || model_fd < 0) return real_ioctl(fd, request, argument);
    if (request == I2C_TENBIT) return (long)argument == 0 ? 0 : (errno = EINVAL, -1);
    if (request == I2C_SLAVE) return (long)argument == 0x32 ? 0 : (errno = ENXIO, -1);
    errno = ENOTTY;
    return -1;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    resolve();
    if (fd != model_fd || model_fd < 0) return real_write(fd, buffer, count);
    const unsigned char* bytes = (const unsigned char*)buffer;
    if (count == 0) return 0;
    size_t taken = count;
    if (count > 1 && knob("RTC_MODEL_SHORT_WRITE")) taken = count - 1;
    log_line(taken == 1 ? 'P' : 'W', bytes, taken, 0);
    pointer = bytes[0];
    for (size_t i = 1; i < taken; i++) {
        unsigned char reg = pointer++;
        unsigned char value = bytes[i];
        if (reg == 0x1E && knob("RTC_MODEL_VLF_STUCK")) value |= 0x02;
        regs[reg] = value;
    }
    if (taken > 1) save();
    return (ssize_t)taken;
}

ssize_t read(int fd, void* buffer, size_t count) {
    resolve();
    if (fd != model_fd || model_fd < 0) return real_read(fd, buffer, count);
    unsigned char first = pointer;
    for (size_t i = 0; i < count; i++) ((unsigned char*)buffer)[i] = regs[(unsigned char)(pointer++)];
    log_line('R', &first, 1, count);
    return (ssize_t)count;
}

int close(int fd) {
    resolve();
    if (fd == model_fd && model_fd >= 0) model_fd = -1;
    return real_close(fd);
}
