#!/bin/sh
# Installs what is missing, builds, and runs every test:
#   1. the native build's whole suite (unit, integration, end-to-end);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, without the
#      slow end-to-end suites of real servers, killed runs and stress (step 1 ran them);
#   3. the lock, concurrency and transfer suites built with ThreadSanitizer;
#   4. the libFuzzer targets, a bounded run each (FUZZ_SECONDS, default 60);
#   5. the 32-bit x86 build's suite (under qemu-i386 unless CORVATH_I386_RUNNER says otherwise)
#      and 6. the 64-bit Arm cross build's suite, under qemu-aarch64: each without the
#      end-to-end suites that test no property of the target (step 1 ran them);
#   7. the Windows (amd64) cross build's unit tests, under Wine;
#   8. the release build with warnings as errors, and its Debian package and tarball.
# Each step builds one of the CMake presets (CMakePresets.json), through ccache. Every peer the
# tests need (nginx, s3rver, node, the AWS CLI, the checksum reference, package installs) is
# installed here, so a missing one fails its tests rather than skipping them. The closing lines
# say, per step, how many tests ran, passed, failed and were skipped, and how long it took.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export CORVATH_REQUIRE_PEERS=1
CORVATH_TEST_SUMMARY=$(mktemp)
export CORVATH_TEST_SUMMARY
started=$(date +%s)

finish() {
  status=$?
  echo "== summary"
  cat "$CORVATH_TEST_SUMMARY"
  rm -f "$CORVATH_TEST_SUMMARY"
  echo "total: $(($(date +%s) - started)) s"
  if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== FAILED (exit $status)"; fi
}
trap finish EXIT

# Runs a step that is not a ctest run and records its time.
timed() {
  label=$1
  shift
  t0=$(date +%s)
  "$@"
  echo "$label: done ($(($(date +%s) - t0)) s)" >>"$CORVATH_TEST_SUMMARY"
}

timed "install and set-up" sh -c "
  '$root/scripts/install-deps.sh' --tests
  '$root/scripts/setup-s3rver.sh'
  '$root/scripts/setup-checksum-reference.sh'"

jobs=$(nproc 2>/dev/null || echo 2)
step="$root/scripts/ctest-step.sh"
# The slow end-to-end suites the native step runs once: real servers, package installs, killed
# runs and stress. The emulator steps keep test_large (32-bit offsets) and test_build_target.
native_only='e2e\.test_(stress|interrupt|package|public_nginx|public_s3rver|private_s3rver)$'

echo "== build and test (RelWithDebInfo)"
timed "build dev" "$root/scripts/build.sh" dev
(cd "$root" && "$step" "test dev" "$root/build" --preset dev -j "$jobs")

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
timed "build asan-ubsan" "$root/scripts/build.sh" asan-ubsan
(cd "$root" && "$step" "test asan-ubsan" "$root/build-asan" --preset asan-ubsan -j "$jobs" \
  -E "$native_only|e2e\.test_large$")

echo "== build and test (ThreadSanitizer: lock, concurrency and transfer)"
timed "build tsan" "$root/scripts/build.sh" tsan
(cd "$root" && "$step" "test tsan" "$root/build-tsan" --preset tsan -j "$jobs" \
  -R 'Lock|HttpClient|Gzip|Md5|Digest|Checksum|Ranged|SpanWorker|e2e\.test_(sync|stress|install|interrupt|hostile|ranged)')

echo "== fuzz (bounded)"
timed "fuzz" "$root/scripts/fuzz.sh" "$root/build-fuzz" "${FUZZ_SECONDS:-60}"

echo "== 32-bit x86"
export CORVATH_I386_RUNNER="${CORVATH_I386_RUNNER:-qemu}"
timed "i386 (build and test)" "$root/scripts/test-i386.sh" -E "$native_only"

echo "== 64-bit Arm"
timed "arm64 (build and test)" "$root/scripts/test-arm64.sh" -E "$native_only"

echo "== Windows (MinGW-w64 build, tests under Wine)"
timed "windows (build and test)" "$root/scripts/test-windows.sh"

echo "== release build and packages (warnings as errors)"
timed "build release" "$root/scripts/build.sh" release -DCORVATH_WERROR=ON
# The pauses the test builds let the suites shorten are not even compiled into a release.
if grep -q CORVATH_TEST_ "$root/build-release/corvath-download"; then
  echo "the release build reads a test-only setting" >&2
  exit 1
fi
(cd "$root" && timed "package release" cpack --preset release)
