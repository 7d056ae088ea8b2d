# 64-bit Arm (aarch64) build on an x86-64 Debian host: Debian's cross compiler
# (g++-aarch64-linux-gnu), the :arm64 multiarch -dev packages, ISA-L for arm64 unpacked by
# scripts/install-deps-arm64.sh, and qemu-aarch64 to run what was built.
#   cmake --preset arm64     (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The host's x86-64 libraries share prefixes with the arm64 ones; keep every find_* call from
# settling for one of them.
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/local/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib64 /lib64 /usr/local/lib64)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

# Debian's arm64 ISA-L cannot sit beside the amd64 one, so it lives in the source tree's
# build-arm64-isal/. The library is linked by its full path there, which puts that folder on the
# build tree's run path, so the tests find it under qemu too.
set(CORVATH_ARM64_ISAL_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm64-isal" CACHE PATH
    "where scripts/install-deps-arm64.sh unpacked ISA-L for arm64")
list(PREPEND CMAKE_LIBRARY_PATH "${CORVATH_ARM64_ISAL_ROOT}/usr/lib/aarch64-linux-gnu")
list(PREPEND CMAKE_INCLUDE_PATH "${CORVATH_ARM64_ISAL_ROOT}/usr/include")

# pkg-config (libcurl, OpenSSL) must only see the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The tests run the Arm programs under qemu-user; its dynamic loader and libraries are the
# multiarch ones in /usr/lib/aarch64-linux-gnu.
get_property(_corvath_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT _corvath_in_try_compile)
  find_program(CORVATH_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(NOT CORVATH_QEMU_AARCH64)
    message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user (scripts/install-deps-arm64.sh)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CORVATH_QEMU_AARCH64}")
endif()
