/* Loaded with LD_PRELOAD into the program under test: the monotonic clocks
   run 60 times faster from the first reading on, so that a deadline of
   minutes passes in seconds. The wall clock is untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

static int (*real_clock_gettime)(clockid_t, struct timespec*);
static long long start_ns = -1;

int clock_gettime(clockid_t clock, struct timespec* out) {
    if (real_clock_gettime == 0) real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real_clock_gettime(clock, out);
    if (result != 0 || (clock != CLOCK_MONOTONIC && clock != CLOCK_MONOTONIC_RAW && clock != CLOCK_BOOTTIME))
        return result;
    long long now = (long long)out->tv_sec * 1000000000LL + out->tv_nsec;
    if (start_ns < 0) start_ns = now;
    now = start_ns + (now - start_ns) * 60;
    out->tv_sec = now / 1000000000LL;
    out->tv_nsec = now % 1000000000LL;
    return 0;
}
