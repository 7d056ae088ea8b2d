# Compiles through ccache when CORVATH_COMPILER_CACHE is on (the presets turn it on) and ccache is
# installed (scripts/install-deps.sh installs Debian's): the builds of one test run and later
# runs on the same machine reuse each other's objects. Without ccache the build compiles as
# usual. A launcher given on the command line is kept.
option(CORVATH_COMPILER_CACHE "compile through ccache when it is installed" OFF)
if(CORVATH_COMPILER_CACHE)
  find_program(CORVATH_CCACHE ccache)
  foreach(lang C CXX)
    if(CORVATH_CCACHE AND NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER "${CORVATH_CCACHE}")
    endif()
  endforeach()
endif()
