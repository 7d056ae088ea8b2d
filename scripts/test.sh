#!/bin/sh
# Installs what is missing, builds, and runs every test:
#   1. the native build's whole suite (unit, integration, end-to-end);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the lock, concurrency and transfer suites built with ThreadSanitizer;
#   4. the libFuzzer targets, a bounded run each (FUZZ_SECONDS, default 60);
#   5. the 32-bit x86 build's whole suite (under qemu-i386 unless CORVATH_I386_RUNNER says otherwise).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --tests
"$root/scripts/setup-s3rver.sh" || echo "s3rver unavailable; its tests will be skipped"

jobs=$(nproc 2>/dev/null || echo 2)

echo "== build and test (RelWithDebInfo)"
"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCORVATH_SANITIZE=address,undefined
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "== build and test (ThreadSanitizer: lock, concurrency and transfer)"
"$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DCORVATH_SANITIZE=thread
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -R 'Lock|HttpClient|Gzip|Md5|Ranged|e2e\.test_(sync|stress|install|interrupt|hostile)')

echo "== fuzz (bounded)"
"$root/scripts/fuzz.sh" "$root/build-fuzz" "${FUZZ_SECONDS:-60}"

echo "== 32-bit x86"
CORVATH_I386_RUNNER=${CORVATH_I386_RUNNER:-qemu} "$root/scripts/test-i386.sh"

echo "== all tests passed"
