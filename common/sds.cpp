/*
 * Creates, grows, edits, formats, splits and joins strings that sit in one heap block: header,
 * bytes, terminator. Creation runs through sdsnewlen, which picks the smallest header able to
 * record the length. Appending runs through sdscatlen, which asks sdsMakeRoomFor for space,
 * copies, then updates length and terminator. Growing can move the block or switch its header
 * class, so a caller has to continue with the returned pointer and drop the one it passed in. The
 * flags byte just before the text tells each operation which header it is dealing with.
 */
#include "sds.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kMaxPrealloc = 1024 * 1024;

// Picks the smallest class whose length field can hold size. Class 5 keeps the length in the five
// bits left in the flags byte, so it stops at 31. The next limits are exclusive: 254 still gets
// the 8-bit header, while 255 already moves to the 16-bit one.
int __ReqType(size_t size) {
    if (size < 32) return SDS_TYPE_5;
    if (size < 0xff) return SDS_TYPE_8;
    if (size < 0xffff) return SDS_TYPE_16;
#if SIZE_MAX > 0xffffffffu
    if (size < 0xffffffffull) return SDS_TYPE_32;
    return SDS_TYPE_64;
#else
    return SDS_TYPE_32;
#endif
}

size_t __HdrSize(int type) {
    switch (type) {
    case SDS_TYPE_5: return sizeof(sdshdr5);
    case SDS_TYPE_8: return sizeof(sdshdr8);
    case SDS_TYPE_16: return sizeof(sdshdr16);
    case SDS_TYPE_32: return sizeof(sdshdr32);
    case SDS_TYPE_64: return sizeof(sdshdr64);
    }
    return 0;
}

// Class 5 stores no separate size, so there is nothing to update: its length doubles as its
// allocated size.
void __SetAlloc(sds s, size_t alloc) {
    switch (sdstype(s)) {
    case SDS_TYPE_5: break;
    case SDS_TYPE_8: SDS_HDR(8, s)->alloc = (uint8_t)alloc; break;
    case SDS_TYPE_16: SDS_HDR(16, s)->alloc = (uint16_t)alloc; break;
    case SDS_TYPE_32: SDS_HDR(32, s)->alloc = (uint32_t)alloc; break;
    case SDS_TYPE_64: SDS_HDR(64, s)->alloc = (uint64_t)alloc; break;
    }
}

// Writes a fresh header of `type` in front of `s` (flags, length, size).
void __WriteHeader(sds s, int type, size_t len, size_t alloc) {
    // The flags byte goes in first because sdssetlen and __SetAlloc both read it to find out where
    // their fields are.
    unsigned char* fp = ((unsigned char*)s) - 1;
    *fp = (unsigned char)type;
    if (type == SDS_TYPE_5) {
        *fp = (unsigned char)(SDS_TYPE_5 | (len << SDS_TYPE_BITS));
        return;
    }
    sdssetlen(s, len);
    __SetAlloc(s, alloc);
}

}  // namespace

sds sdsnewlen(const void* init, size_t initlen) {
    int type = __ReqType(initlen);
    // An empty string is usually about to grow: give it room for a size.
    if (type == SDS_TYPE_5 && initlen == 0) type = SDS_TYPE_8;
    size_t hdrlen = __HdrSize(type);
    // Refuses lengths whose total with header and terminator would wrap around and yield a block
    // that is too small.
    if (initlen > SIZE_MAX - hdrlen - 1) return nullptr;
    char* sh = (char*)malloc(hdrlen + initlen + 1);
    if (sh == nullptr) return nullptr;
    sds s = sh + hdrlen;
    __WriteHeader(s, type, initlen, initlen);
    if (initlen != 0) {
        // A null init with a non-zero length asks for a zero-filled string of that length.
        if (init != nullptr)
            memcpy(s, init, initlen);
        else
            memset(s, 0, initlen);
    }
    s[initlen] = '\0';
    return s;
}

sds sdsempty(void) { return sdsnewlen("", 0); }

sds sdsnew(const char* init) { return sdsnewlen(init, init == nullptr ? 0 : strlen(init)); }

// The copy is sized to the length alone, so spare room in s is not carried over, and bytes after
// an embedded NUL are kept.
sds sdsdup(const sds s) { return sdsnewlen(s, sdslen(s)); }

void sdsfree(sds s) {
    if (s == nullptr) return;
    // free needs the address malloc returned, which is the start of the header, so the class must
    // still be readable at this point.
    free(s - __HdrSize(sdstype(s)));
}

// Keeps the block for reuse. In class 5 the recorded size drops to zero along with the length, so
// the next append reallocates.
void sdsclear(sds s) {
    sdssetlen(s, 0);
    s[0] = '\0';
}

// Ensures addlen free bytes after the current text without changing its length. Doubling small
// strings and adding a fixed step to large ones keeps repeated appends from reallocating each
// time. For example, length 10 plus 5 gives 15, doubled to 30; that would fit class 5, so class 8
// is used with a recorded size of 30. When even the fixed step would overflow, the exact size is
// requested.
sds sdsMakeRoomFor(sds s, size_t addlen) {
    if (sdsavail(s) >= addlen) return s;
    size_t len = sdslen(s);
    if (addlen > SIZE_MAX - len) return nullptr;
    size_t newlen = len + addlen;
    if (newlen < kMaxPrealloc)
        newlen *= 2;
    else if (newlen <= SIZE_MAX - kMaxPrealloc)
        newlen += kMaxPrealloc;

    int oldtype = sdstype(s);
    int type = __ReqType(newlen);
    // The 5-bit class has no room for a size, so a growing string leaves it.
    if (type == SDS_TYPE_5) type = SDS_TYPE_8;
    size_t hdrlen = __HdrSize(type);
    if (newlen > SIZE_MAX - hdrlen - 1) return nullptr;

    sds result;
    // With the same class the header size is unchanged, so realloc can carry header and text along
    // together, and only the recorded size needs updating afterwards.
    if (oldtype == type) {
        char* sh = (char*)realloc(s - hdrlen, hdrlen + newlen + 1);
        if (sh == nullptr) return nullptr;
        result = sh + hdrlen;
    } else {
        char* sh = (char*)malloc(hdrlen + newlen + 1);
        if (sh == nullptr) return nullptr;
        result = sh + hdrlen;
        // A different header size shifts the text within the block, so it is copied, terminator
        // included, into a new one. The old block is freed only after the allocation has
        // succeeded, which leaves s intact on failure.
        memcpy(result, s, len + 1);
        sdsfree(s);
        __WriteHeader(result, type, len, newlen);
    }
    __SetAlloc(result, newlen);
    return result;
}

sds sdsgrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);
    if (len <= curlen) return s;
    s = sdsMakeRoomFor(s, len - curlen);
    if (s == nullptr) return nullptr;
    // The extra byte is the terminator: growing from 3 to 5 clears offsets 3, 4 and 5.
    memset(s + curlen, 0, len - curlen + 1);
    sdssetlen(s, len);
    return s;
}

sds sdscatlen(sds s, const void* t, size_t len) {
    size_t curlen = sdslen(s);
    s = sdsMakeRoomFor(s, len);
    if (s == nullptr) return nullptr;
    // curlen was taken before the possible move, so the offset stays right in the new block.
    if (len != 0) memcpy(s + curlen, t, len);
    sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

sds sdscat(sds s, const char* t) { return sdscatlen(s, t, strlen(t)); }

sds sdscatsds(sds s, const sds t) { return sdscatlen(s, t, sdslen(t)); }

sds sdscpylen(sds s, const char* t, size_t len) {
    if (sdsalloc(s) < len) {
        // Here len exceeds the allocated size, which is at least the current length, so the
        // subtraction cannot go below zero.
        s = sdsMakeRoomFor(s, len - sdslen(s));
        if (s == nullptr) return nullptr;
    }
    memmove(s, t, len);
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

sds sdscpy(sds s, const char* t) { return sdscpylen(s, t, strlen(t)); }

namespace {

// Decimal text of v into buf (at least 21 bytes); returns its length.
size_t __ULongLongToStr(char* buf, unsigned long long v) {
    char* p = buf;
    // Digits come out lowest first and are reversed below. The do-while makes zero produce "0"
    // instead of an empty text.
    do {
        *p++ = (char)('0' + (v % 10));
        v /= 10;
    } while (v);
    size_t l = (size_t)(p - buf);
    *p = '\0';
    for (char *a = buf, *b = p - 1; a < b; ++a, --b) {
        char c = *a;
        *a = *b;
        *b = c;
    }
    return l;
}

size_t __LongLongToStr(char* buf, long long v) {
    if (v >= 0) return __ULongLongToStr(buf, (unsigned long long)v);
    buf[0] = '-';
    // Negate in unsigned arithmetic: LLONG_MIN has no positive counterpart.
    return 1 + __ULongLongToStr(buf + 1, 0ull - (unsigned long long)v);
}

}  // namespace

sds sdsfromlonglong(long long value) {
    char buf[24];
    size_t len = __LongLongToStr(buf, value);
    return sdsnewlen(buf, len);
}

sds sdscatvprintf(sds s, const char* fmt, va_list ap) {
    char staticbuf[1024];
    size_t fmtlen = strlen(fmt);
    size_t buflen = fmtlen * 2 > sizeof(staticbuf) ? fmtlen * 2 : sizeof(staticbuf);
    char* buf = staticbuf;
    if (buflen > sizeof(staticbuf)) {
        buf = (char*)malloc(buflen);
        if (buf == nullptr) return nullptr;
    }
    for (;;) {
        va_list cpy;
        // A zero in the second-to-last byte detects truncation. In 1024 bytes, a text of up to
        // 1022 characters leaves or puts a zero there; 1023 or more overwrites it and causes
        // another round.
        buf[buflen - 2] = '\0';
        // vsnprintf uses up its argument list, so each attempt works on a fresh copy.
        va_copy(cpy, ap);
        vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
        if (buf[buflen - 2] == '\0') break;
        // The text may have been cut: try again with twice the room.
        if (buf != staticbuf) free(buf);
        if (buflen > SIZE_MAX / 2) return nullptr;
        buflen *= 2;
        buf = (char*)malloc(buflen);
        if (buf == nullptr) return nullptr;
    }
    sds t = sdscat(s, buf);
    if (buf != staticbuf) free(buf);
    return t;
}

sds sdscatprintf(sds s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds t = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

sds sdscatfmt(sds s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    for (const char* f = fmt; *f != '\0'; ++f) {
        char num[24];
        const char* piece = f;
        size_t piecelen = 1;
        // A lone % at the end of the format is copied literally, as f[1] is then the terminator.
        if (*f == '%' && f[1] != '\0') {
            ++f;
            switch (*f) {
            case 's':
                piece = va_arg(ap, const char*);
                piecelen = strlen(piece);
                break;
            case 'S': {
                sds str = va_arg(ap, sds);
                piece = str;
                // The stored length is used, so embedded NULs are appended too, unlike with %s.
                piecelen = sdslen(str);
                break;
            }
            case 'i':
                piecelen = __LongLongToStr(num, va_arg(ap, int));
                piece = num;
                break;
            case 'I':
                piecelen = __LongLongToStr(num, va_arg(ap, long long));
                piece = num;
                break;
            case 'u':
                piecelen = __ULongLongToStr(num, va_arg(ap, unsigned int));
                piece = num;
                break;
            case 'U':
                piecelen = __ULongLongToStr(num, va_arg(ap, unsigned long long));
                piece = num;
                break;
            default:
                // An unknown letter stands for itself: "%%" gives "%" and "%x" gives "x".
                piece = f;
                break;
            }
        }
        sds t = sdscatlen(s, piece, piecelen);
        if (t == nullptr) {
            va_end(ap);
            return nullptr;
        }
        s = t;
    }
    va_end(ap);
    return s;
}

void sdstoupper(sds s) {
    size_t len = sdslen(s);
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (size_t j = 0; j < len; j++) s[j] = (char)toupper((unsigned char)s[j]);
}

int sdscmp(const sds s1, const sds s2) {
    size_t l1 = sdslen(s1);
    size_t l2 = sdslen(s2);
    size_t minlen = l1 < l2 ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    // With an equal common prefix the shorter string sorts first, so "ab" comes before "abc".
    if (cmp == 0) return l1 > l2 ? 1 : (l1 < l2 ? -1 : 0);
    return cmp;
}

sds* sdssplitlen(const char* s, ssize_t len, const char* sep, int seplen, int* count) {
    if (seplen < 1 || len < 0) return nullptr;
    *count = 0;
    int slots = 5;
    sds* tokens = (sds*)malloc(sizeof(sds) * (size_t)slots);
    if (tokens == nullptr) return nullptr;
    // Empty input gives a non-null array with a count of zero, which still has to be freed.
    if (len == 0) return tokens;

    int elements = 0;
    ssize_t start = 0;
    // Captures by reference, so it sees the current array after a realloc and frees just the
    // elements built so far.
    auto cleanup = [&]() {
        for (int i = 0; i < elements; i++) sdsfree(tokens[i]);
        free(tokens);
        *count = 0;
        return (sds*)nullptr;
    };
    for (ssize_t j = 0; j < len - (seplen - 1); j++) {
        // Room for this element and the last one.
        if (slots < elements + 2) {
            if (slots > INT_MAX / 2) return cleanup();
            slots *= 2;
            sds* grown = (sds*)realloc(tokens, sizeof(sds) * (size_t)slots);
            if (grown == nullptr) return cleanup();
            tokens = grown;
        }
        if ((seplen == 1 && s[j] == sep[0]) || memcmp(s + j, sep, (size_t)seplen) == 0) {
            tokens[elements] = sdsnewlen(s + start, (size_t)(j - start));
            if (tokens[elements] == nullptr) return cleanup();
            elements++;
            start = j + seplen;
            // Together with the loop's own increment this resumes right after the separator, so
            // matches never overlap.
            j = j + seplen - 1;
        }
    }
    // The rest after the last separator is always added, even when empty: "a,b," split at ","
    // gives "a", "b" and "".
    tokens[elements] = sdsnewlen(s + start, (size_t)(len - start));
    if (tokens[elements] == nullptr) return cleanup();
    elements++;
    *count = elements;
    return tokens;
}

void sdsfreesplitres(sds* tokens, int count) {
    if (tokens == nullptr) return;
    while (count--) sdsfree(tokens[count]);
    free(tokens);
}

sds sdsjoinsds(sds* argv, int argc, const char* sep, size_t seplen) {
    sds join = sdsempty();
    for (int j = 0; join != nullptr && j < argc; j++) {
        sds t = sdscatsds(join, argv[j]);
        // Separators go between elements only, so one element is returned bare and an argc of zero
        // gives an empty string.
        if (t != nullptr && j != argc - 1) t = sdscatlen(t, sep, seplen);
        if (t == nullptr) {
            sdsfree(join);
            return nullptr;
        }
        join = t;
    }
    return join;
}
