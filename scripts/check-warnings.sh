#!/bin/sh
# Builds every build type with GCC and with Clang, without -Werror, and fails when any compiler
# warning appears. Each pair is built from scratch with the test suites, then reconfigured
# without them (which compiles the same objects with the same flags, so only configuring and
# linking are new). Build trees and logs go under build-warnings/.
#
# Usage: scripts/check-warnings.sh [build-type ...]   (default: all four)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
types=${*:-"Release MinSizeRel RelWithDebInfo Debug"}
base="$root/build-warnings"
mkdir -p "$base"

status=0
summary=""
for compiler in gcc clang; do
  case $compiler in
    gcc) cxx=g++ ;;
    clang) cxx=clang++ ;;
  esac
  for type in $types; do
    dir="$base/$compiler-$type"
    rm -rf "$dir"
    for tests in ON OFF; do
      log="$dir-tests$tests.log"
      if cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE="$type" \
          -DCORVATH_BUILD_TESTS=$tests -DCORVATH_WERROR=OFF >"$log" 2>&1 &&
         cmake --build "$dir" -- -k 0 >>"$log" 2>&1; then
        if grep -q 'warning:' "$log"; then
          status=1
          grep -A6 'warning:' "$log" | head -n 40
          line="$compiler $type tests=$tests: WARNINGS ($log)"
        else
          line="$compiler $type tests=$tests: clean"
        fi
      else
        status=1
        tail -n 40 "$log"
        line="$compiler $type tests=$tests: BUILD FAILED ($log)"
      fi
      echo "$line"
      summary="$summary$line
"
    done
    rm -rf "$dir"
  done
done
printf '\n%s' "$summary"
exit "$status"
