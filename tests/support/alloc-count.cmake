# vm_count_allocations(target): links the allocation counter (alloc-count.h)
# into a test or benchmark program.
function(vm_count_allocations target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/alloc-count.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_options(${target} PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
endfunction()
