#!/bin/sh
# Builds the tool and its tests for 64-bit Arm (aarch64) into build-arm64 with Debian's cross
# compiler and runs the whole ctest suite under qemu-aarch64. Installs what is missing first
# (as root). Extra arguments go to ctest, e.g. -R Gzip.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-arm64"

"$root/scripts/install-deps.sh" --tests
"$root/scripts/install-deps-arm64.sh"
"$root/scripts/setup-s3rver.sh"

echo "== build and test (64-bit Arm, run under qemu-aarch64)"
(cd "$root" && cmake --preset arm64 >/dev/null)
(cd "$root" && cmake --build --preset arm64)

# Named for arm64 by detection, and decoding gzip with the arm64 ISA-L (the unit and e2e
# suites check the engine and the binary's ELF header).
grep -q '^CORVATH_TARGET_ARCH:STRING=arm64$' "$dir/CMakeCache.txt" ||
  { echo "build-arm64 is not configured for the arm64 artifact names" >&2; exit 1; }
grep -q '^ISAL_LIBRARY:FILEPATH=.*/aarch64-linux-gnu/libisal.so$' "$dir/CMakeCache.txt" ||
  { echo "build-arm64 did not find ISA-L for arm64" >&2; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
(cd "$root" && "$root/scripts/ctest-step.sh" "test arm64 (qemu)" "$dir" --preset arm64 -j "$jobs" "$@")
