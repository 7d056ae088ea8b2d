# 32-bit x86 (i386) build on an x86-64 Debian host: Debian's i686 cross compiler
# (g++-i686-linux-gnu), the :i386 multiarch -dev packages, and qemu-i386 to run what was built.
#   cmake --preset i386     (or -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake)
# The cross compiler, unlike the host's GCC with -m32 (g++-multilib), can be installed beside the
# aarch64 one. Setting the system name makes CMake treat this as a cross build, so tests run
# through the emulator below.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# The 64-bit libraries share prefixes with the 32-bit ones; keep every find_* call (ISA-L, whose
# header is arch-independent, in particular) from settling for a 64-bit library.
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/local/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib64 /lib64 /usr/local/lib64)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

# pkg-config (libcurl, OpenSSL) must only see the i386 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# How the tests run what was built: "qemu" (qemu-i386, Debian package qemu-user) or "native"
# (a kernel with IA-32 support runs 32-bit programs itself).
set(CORVATH_I386_RUNNER qemu CACHE STRING "how tests run 32-bit programs: qemu or native")
set_property(CACHE CORVATH_I386_RUNNER PROPERTY STRINGS qemu native)
get_property(_corvath_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(CORVATH_I386_RUNNER STREQUAL "qemu" AND NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT _corvath_in_try_compile)
  find_program(CORVATH_QEMU_I386 NAMES qemu-i386 qemu-i386-static)
  if(NOT CORVATH_QEMU_I386)
    message(FATAL_ERROR "qemu-i386 not found: install qemu-user, or set CORVATH_I386_RUNNER=native")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CORVATH_QEMU_I386}")
elseif(NOT CORVATH_I386_RUNNER MATCHES "^(qemu|native)$")
  message(FATAL_ERROR "CORVATH_I386_RUNNER must be qemu or native, not '${CORVATH_I386_RUNNER}'")
endif()
