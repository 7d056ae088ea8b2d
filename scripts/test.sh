#!/bin/sh
# Installs what is missing, builds, and runs every test:
#   1. the native build's whole suite (unit, integration, end-to-end);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the lock, concurrency and transfer suites built with ThreadSanitizer;
#   4. the libFuzzer targets, a bounded run each (FUZZ_SECONDS, default 60);
#   5. the 32-bit x86 build's whole suite (under qemu-i386 unless CORVATH_I386_RUNNER says otherwise);
#   6. the 64-bit Arm cross build's whole suite, under qemu-aarch64;
#   7. the release build with warnings as errors, and its Debian package and tarball.
# Each step builds one of the CMake presets (CMakePresets.json).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --tests
"$root/scripts/setup-s3rver.sh" || echo "s3rver unavailable; its tests will be skipped"
"$root/scripts/setup-checksum-reference.sh" || echo "checksum reference unavailable; its cross-checks will be skipped"

jobs=$(nproc 2>/dev/null || echo 2)

echo "== build and test (RelWithDebInfo)"
"$root/scripts/build.sh" dev
(cd "$root" && ctest --preset dev -j "$jobs")

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$root/scripts/build.sh" asan-ubsan
(cd "$root" && ctest --preset asan-ubsan -j "$jobs")

echo "== build and test (ThreadSanitizer: lock, concurrency and transfer)"
"$root/scripts/build.sh" tsan
(cd "$root" && ctest --preset tsan -j "$jobs" \
  -R 'Lock|HttpClient|Gzip|Md5|Digest|Checksum|Ranged|SpanWorker|e2e\.test_(sync|stress|install|interrupt|hostile|ranged)')

echo "== fuzz (bounded)"
"$root/scripts/fuzz.sh" "$root/build-fuzz" "${FUZZ_SECONDS:-60}"

echo "== 32-bit x86"
CORVATH_I386_RUNNER=${CORVATH_I386_RUNNER:-qemu} "$root/scripts/test-i386.sh"

echo "== 64-bit Arm"
"$root/scripts/test-arm64.sh"

echo "== release build and packages (warnings as errors)"
"$root/scripts/build.sh" release -DCORVATH_WERROR=ON
(cd "$root" && cpack --preset release)

echo "== all tests passed"
