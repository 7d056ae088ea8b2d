#!/bin/sh
# Builds the tool and its tests for 32-bit x86 into build-i386 and runs the whole ctest suite.
# Installs what is missing first (as root). Extra arguments go to ctest, e.g. -R LargeFile.
#
# CORVATH_I386_RUNNER chooses how the 32-bit programs run:
#   auto    (default) natively when this kernel runs a 32-bit program, under qemu otherwise
#   native  directly, on a kernel with IA-32 support
#   qemu    under qemu-i386, whatever the kernel
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-i386"

"$root/scripts/install-deps.sh" --tests
"$root/scripts/install-deps-i386.sh"
"$root/scripts/setup-s3rver.sh"

runner=$("$root/scripts/i386-runner.sh")
if [ "$runner" = qemu ]; then "$root/scripts/install-deps-i386.sh" --qemu; fi

echo "== build and test (32-bit x86, run $runner)"
(cd "$root" && cmake --preset i386 -DCORVATH_I386_RUNNER="$runner" >/dev/null)
(cd "$root" && cmake --build --preset i386)

# The build must really be 32-bit and named for it.
grep -q '^CORVATH_TARGET_ARCH:STRING=386$' "$dir/CMakeCache.txt" ||
  { echo "build-i386 is not configured for the 386 artifact names" >&2; exit 1; }
[ "$(od -An -tx1 -j4 -N1 "$dir/corvath-download" | tr -d ' ')" = 01 ] ||
  { echo "$dir/corvath-download is not a 32-bit ELF file" >&2; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
(cd "$dir" && "$root/scripts/ctest-step.sh" "test i386 ($runner)" "$dir" --output-on-failure -j "$jobs" "$@")
