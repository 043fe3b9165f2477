// Counts the heap allocations a program makes while counting is switched on:
// every operator new and every malloc, calloc and realloc called from code
// linked into the program. Link alloc-count.cpp and the options of
// vm_count_allocations() (alloc-count.cmake) into the program.
#pragma once

#include <stdint.h>

namespace vmtest {

void StartCountingAllocations();
// Stops counting and returns the allocations since the start.
uint64_t StopCountingAllocations();

// While set, malloc, calloc and realloc fail (return null).
void FailAllocations(bool fail);

// Counts for the guard's lifetime.
class AllocationCounter {
public:
    AllocationCounter() { StartCountingAllocations(); }
    ~AllocationCounter() { StopCountingAllocations(); }
    uint64_t Stop() { return StopCountingAllocations(); }
};

}  // namespace vmtest
