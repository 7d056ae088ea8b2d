# Maps the compiler's target to the operating-system and architecture names under which the
# release store publishes artifacts (386, amd64, arm64, arm, ...).
include(CheckCXXSourceCompiles)

function(_corvath_probe_define define result)
  check_cxx_source_compiles("
    #if !(${define})
    #error no
    #endif
    int main() { return 0; }" ${result})
endfunction()

_corvath_probe_define("defined(__x86_64__)" CORVATH_IS_AMD64)
_corvath_probe_define("defined(__i386__)" CORVATH_IS_386)
_corvath_probe_define("defined(__aarch64__)" CORVATH_IS_ARM64)
_corvath_probe_define("defined(__arm__)" CORVATH_IS_ARM)
_corvath_probe_define("defined(__riscv) && __riscv_xlen == 64" CORVATH_IS_RISCV64)
_corvath_probe_define("defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__" CORVATH_IS_PPC64LE)
_corvath_probe_define("defined(__s390x__)" CORVATH_IS_S390X)

if(CORVATH_IS_AMD64)
  set(arch amd64)
elseif(CORVATH_IS_386)
  set(arch 386)
elseif(CORVATH_IS_ARM64)
  set(arch arm64)
elseif(CORVATH_IS_ARM)
  set(arch arm)
elseif(CORVATH_IS_RISCV64)
  set(arch riscv64)
elseif(CORVATH_IS_PPC64LE)
  set(arch ppc64le)
elseif(CORVATH_IS_S390X)
  set(arch s390x)
else()
  set(arch unknown)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(os linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(os darwin)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(os windows)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" os)
endif()

set(CORVATH_DETECTED_OS ${os})
set(CORVATH_DETECTED_ARCH ${arch})
