# 64-bit Windows build on a Debian host: Debian's MinGW-w64 cross compiler with POSIX threads
# (g++-mingw-w64-x86-64-posix), static zlib (libz-mingw-w64-dev), and Wine (wine64) to run what
# was built.
#   cmake --preset windows     (or -DCMAKE_TOOLCHAIN_FILE=cmake/windows-amd64-toolchain.cmake)
# Linked with -static, the programs import only system DLLs: the C++ runtime, winpthreads and
# zlib are inside the .exe.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_corvath_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvath_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvath_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvath_triple}-windres)

# Headers and libraries only from the MinGW sysroot; programs (Wine, Python) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_corvath_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# libz.a, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# The tests run the .exe files under Wine's 64-bit loader, which Debian's wine64 package keeps
# out of PATH.
get_property(_corvath_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT _corvath_in_try_compile)
  find_program(CORVATH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT CORVATH_WINE64)
    find_program(CORVATH_WINE64 NAMES wine64)
  endif()
  if(NOT CORVATH_WINE64)
    message(FATAL_ERROR "Wine's 64-bit loader not found: install wine64 (it puts wine64 in /usr/lib/wine)")
  endif()
  # Without its preloader, Wine reserves the addresses a Windows process needs only after the
  # loader's randomly placed heap exists, and now and then finds one taken: the program then
  # ends with status 1 before it starts ("failed to map the shared user data").
  get_filename_component(_corvath_wine_dir "${CORVATH_WINE64}" DIRECTORY)
  if(NOT EXISTS "${_corvath_wine_dir}/wine64-preloader")
    message(FATAL_ERROR "Wine's preloader not found next to ${CORVATH_WINE64}: install wine64-preloader "
                        "(without it Wine fails to start a program now and then)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CORVATH_WINE64}")
endif()
