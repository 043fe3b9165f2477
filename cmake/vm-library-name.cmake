# vm_check_library_name(WHAT NAME): NAME is what a set-user-id program of
# ours gives dlopen. It must pick the same file whoever runs the program and
# from wherever: a bare file name (looked up in the system's directories
# only: the loader ignores the caller's LD_LIBRARY_PATH for such a program)
# or an absolute path; never a relative path, which names a file in the
# caller's working directory, nor a dynamic string token ($ORIGIN, $LIB ...).
function(vm_check_library_name what name)
  if(name STREQUAL "" OR name MATCHES "[$]" OR (name MATCHES "/" AND NOT name MATCHES "^/")
     OR name MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "${what} \"${name}\": give a library file name or an absolute path")
  endif()
endfunction()
