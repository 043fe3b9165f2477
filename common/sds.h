// Dynamic strings: the one type for owned text and byte buffers.
//
// An `sds` points at the first character of a NUL-terminated array; its
// length and allocated size live in a small header just before it, so it can
// be passed wherever C text is expected and still hold arbitrary bytes.
// Operations that may grow a string return the (possibly moved) pointer, or
// null when memory runs out or the size would overflow `size_t`; on null the
// old string is left as it was and still owned by the caller.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>

typedef char* sds;

// Header classes, selected by the low three bits of the flags byte.
enum : unsigned char {
    SDS_TYPE_5 = 0,
    SDS_TYPE_8 = 1,
    SDS_TYPE_16 = 2,
    SDS_TYPE_32 = 3,
    SDS_TYPE_64 = 4,
};
constexpr unsigned char SDS_TYPE_MASK = 7;
constexpr unsigned SDS_TYPE_BITS = 3;

struct __attribute__((__packed__)) sdshdr5 {
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr8 {
    uint8_t len;
    uint8_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};

#define SDS_HDR(T, s) ((struct sdshdr##T*)((s) - (sizeof(struct sdshdr##T))))

// Used length in bytes.
static inline size_t sdslen(const sds s) {
    unsigned char flags = (unsigned char)s[-1];
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_5: return flags >> SDS_TYPE_BITS;
    case SDS_TYPE_8: return SDS_HDR(8, s)->len;
    case SDS_TYPE_16: return SDS_HDR(16, s)->len;
    case SDS_TYPE_32: return SDS_HDR(32, s)->len;
    case SDS_TYPE_64: return (size_t)SDS_HDR(64, s)->len;
    }
    return 0;
}
static inline size_t sdsusedlen(const sds s) { return sdslen(s); }

// Allocated size (without header and terminator).
static inline size_t sdsalloc(const sds s) {
    unsigned char flags = (unsigned char)s[-1];
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_5: return flags >> SDS_TYPE_BITS;
    case SDS_TYPE_8: return SDS_HDR(8, s)->alloc;
    case SDS_TYPE_16: return SDS_HDR(16, s)->alloc;
    case SDS_TYPE_32: return SDS_HDR(32, s)->alloc;
    case SDS_TYPE_64: return (size_t)SDS_HDR(64, s)->alloc;
    }
    return 0;
}

// Free space: allocated size minus length.
static inline size_t sdsavail(const sds s) { return sdsalloc(s) - sdslen(s); }

// Sets the stored length; the caller keeps it within the allocated size.
static inline void sdssetlen(sds s, size_t newlen) {
    unsigned char* fp = ((unsigned char*)s) - 1;
    switch (*fp & SDS_TYPE_MASK) {
    case SDS_TYPE_5: *fp = (unsigned char)(SDS_TYPE_5 | (newlen << SDS_TYPE_BITS)); break;
    case SDS_TYPE_8: SDS_HDR(8, s)->len = (uint8_t)newlen; break;
    case SDS_TYPE_16: SDS_HDR(16, s)->len = (uint16_t)newlen; break;
    case SDS_TYPE_32: SDS_HDR(32, s)->len = (uint32_t)newlen; break;
    case SDS_TYPE_64: SDS_HDR(64, s)->len = (uint64_t)newlen; break;
    }
}

// Raises the stored length by inc bytes (after writing into the free space)
// and terminates the string.
static inline void sdsinclen(sds s, size_t inc) {
    sdssetlen(s, sdslen(s) + inc);
    s[sdslen(s)] = '\0';
}

// Header class of a string (one of SDS_TYPE_*).
static inline int sdstype(const sds s) { return ((unsigned char)s[-1]) & SDS_TYPE_MASK; }

sds sdsnewlen(const void* init, size_t initlen);
sds sdsnew(const char* init);
sds sdsempty(void);
sds sdsdup(const sds s);
void sdsfree(sds s);
void sdsclear(sds s);
sds sdsMakeRoomFor(sds s, size_t addlen);
sds sdsgrowzero(sds s, size_t len);
sds sdscatlen(sds s, const void* t, size_t len);
sds sdscat(sds s, const char* t);
sds sdscatsds(sds s, const sds t);
sds sdscpylen(sds s, const char* t, size_t len);
sds sdscpy(sds s, const char* t);
sds sdsfromlonglong(long long value);
sds sdscatvprintf(sds s, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
sds sdscatprintf(sds s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
sds sdscatfmt(sds s, const char* fmt, ...);
void sdstoupper(sds s);
int sdscmp(const sds s1, const sds s2);
sds* sdssplitlen(const char* s, ssize_t len, const char* sep, int seplen, int* count);
void sdsfreesplitres(sds* tokens, int count);
sds sdsjoinsds(sds* argv, int argc, const char* sep, size_t seplen);

// Owning guard for C++ callers and tests.
struct SdsDeleter {
    void operator()(char* s) const { sdsfree(s); }
};
using SdsPtr = std::unique_ptr<char, SdsDeleter>;
