# Cross build for the device: 32-bit little-endian MIPS, Debian's
# mipsel-linux-gnu toolchain (g++-mipsel-linux-gnu).
#
# VM_MIPS_SYSROOT names a directory holding the target's libraries and
# headers unpacked from Debian's mipsel packages (tools/mips-build.sh makes
# it). Headers and libraries are searched there first; the C and C++
# runtime come with the cross compiler. Programs built here run on the host
# under qemu-mipsel with that sysroot as the library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VM_MIPS_TRIPLET mipsel-linux-gnu)

set(CMAKE_C_COMPILER ${VM_MIPS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VM_MIPS_TRIPLET}-g++)

# The toolchain file is read again for each try_compile project, where only
# the environment carries the setting over.
if(NOT VM_MIPS_SYSROOT AND DEFINED ENV{VM_MIPS_SYSROOT})
  set(VM_MIPS_SYSROOT "$ENV{VM_MIPS_SYSROOT}")
endif()
if(NOT VM_MIPS_SYSROOT)
  message(FATAL_ERROR "Set VM_MIPS_SYSROOT to the mipsel sysroot (tools/mips-build.sh makes one)")
endif()
set(VM_MIPS_SYSROOT "${VM_MIPS_SYSROOT}" CACHE PATH "Sysroot of the target's libraries")
set(ENV{VM_MIPS_SYSROOT} "${VM_MIPS_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH ${VM_MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${VM_MIPS_TRIPLET})

# pkg-config reads only the sysroot's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VM_MIPS_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${VM_MIPS_SYSROOT}/usr/lib/${VM_MIPS_TRIPLET}/pkgconfig:${VM_MIPS_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The libraries' own dependencies (libcurl's, libssl's ...) are resolved
# from the sysroot at link time. The sysroot's directories are the target's
# system directories: no run path to them goes into the programs.
set(VM_MIPS_LIBDIRS ${VM_MIPS_SYSROOT}/lib/${VM_MIPS_TRIPLET} ${VM_MIPS_SYSROOT}/usr/lib/${VM_MIPS_TRIPLET})
set(CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES ${VM_MIPS_LIBDIRS})
list(JOIN VM_MIPS_LIBDIRS ":" VM_MIPS_LINK_FLAGS)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${VM_MIPS_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${VM_MIPS_LINK_FLAGS}")

# Test programs run under user-mode emulation.
find_program(VM_QEMU_MIPSEL qemu-mipsel)
if(VM_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VM_QEMU_MIPSEL} -L ${VM_MIPS_SYSROOT})
endif()
