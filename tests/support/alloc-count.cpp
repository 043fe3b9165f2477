/*
 * Replaces the allocation entry points with versions that add to one shared counter and then hand
 * over to the real allocator. The counter moves only while the counting flag is on; a second flag
 * makes the C functions return null instead. Operator new goes straight to the real malloc, so one
 * new counts once and is left out of the forced failures.
 */
#include "alloc-count.h"

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<bool> g_failing{false};

void __Count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#ifdef VM_ALLOC_COUNT_REPLACES_MALLOC
// The program's malloc and its kin replace the C library's for the whole
// process, the shared libraries included; glibc's own entry points do the
// work.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
}
// With these names the definitions below become malloc, calloc and realloc themselves. Without
// them the __wrap_ and __real_ names stay, for the linker's --wrap option to bind.
#define __real_malloc __libc_malloc
#define __real_calloc __libc_calloc
#define __real_realloc __libc_realloc
#define __wrap_malloc malloc
#define __wrap_calloc calloc
#define __wrap_realloc realloc
#endif

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);

void* __wrap_malloc(size_t size) {
    __Count();
    // The call has been counted by now, so refused requests are in the total too.
    if (g_failing.load(std::memory_order_relaxed)) return nullptr;
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    __Count();
    if (g_failing.load(std::memory_order_relaxed)) return nullptr;
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
    __Count();
    // The old block is not touched, so it still belongs to the caller, as after a real realloc
    // failure.
    if (g_failing.load(std::memory_order_relaxed)) return nullptr;
    return __real_realloc(pointer, size);
}
}

namespace vmtest {

void StartCountingAllocations() {
    g_allocations.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_relaxed);
}

void FailAllocations(bool fail) { g_failing.store(fail, std::memory_order_relaxed); }

uint64_t StopCountingAllocations() {
    g_counting.store(false, std::memory_order_relaxed);
    return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace vmtest

// The replaceable allocation functions, so that allocations from the C++
// runtime's own code are seen as well. The aligned forms stay the runtime's.
namespace {
void* __New(size_t size, bool nothrow) {
    __Count();
    // malloc(0) may return null, which would pass for exhaustion here, so a request for 0 bytes
    // asks for 1.
    void* p = __real_malloc(size == 0 ? 1 : size);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t size) { return __New(size, false); }
void* operator new[](size_t size) { return __New(size, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return __New(size, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return __New(size, true); }
// free fits because __New takes its memory from the real malloc.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
