# vm_count_allocations(target): links the allocation counter (alloc-count.h)
# into a test or benchmark program. The program wraps its own calls of
# malloc and its kin; where the common library is a shared library, whose
# calls no link of the program's can wrap, the program replaces them for the
# whole process instead (not under the sanitizers, which own them).
function(vm_count_allocations target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/alloc-count.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  if(VM_SHARED_COMMON AND NOT VM_SANITIZE)
    target_compile_definitions(${target} PRIVATE VM_ALLOC_COUNT_REPLACES_MALLOC)
  else()
    target_link_options(${target} PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
  endif()
endfunction()
