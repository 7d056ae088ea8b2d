#!/bin/sh
# Installs what is missing, builds, and runs every test:
#   1. the native build's whole suite (unit, integration, end-to-end);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, without the
#      slow end-to-end suites of real servers, killed runs and stress (step 1 ran them);
#   3. the lock, concurrency and transfer suites built with ThreadSanitizer;
#   4. the libFuzzer targets, a bounded run each (FUZZ_SECONDS, default 60), at a lower
#      priority;
#   5. the 32-bit x86 build's suite (natively where this kernel runs 32-bit programs, else under
#      qemu-i386; CORVATH_I386_RUNNER chooses): unit and integration suites, and the end-to-end
#      suites that exercise the target (as step 6, and the hostile servers);
#   6. the 64-bit Arm cross build's suite under qemu-aarch64: unit and integration suites, and
#      the end-to-end suites that exercise the target (install, up to date, gzip engine, large
#      offsets, ranges, checksums, its artifact names); step 1 ran the rest;
#   7. the Windows (amd64) cross build's tests, under Wine;
#   8. the release builds with warnings as errors: Linux (Debian package and tarball) and
#      Windows (.zip).
# Each step builds one of the CMake presets (CMakePresets.json), through ccache. Everything is
# installed first; then, after the native build, one background job builds the other presets in
# turn at a lower priority while the tests run, and steps 5 to 7 run as a second lane beside
# steps 1 to 4 (its log shown when it is done), since the end-to-end suites spend much of their
# time waiting. Every peer the tests need (nginx, s3rver, node, the AWS
# CLI, the checksum reference, package installs) is installed here, so a missing one fails its
# tests rather than skipping them. The closing lines say, per step, how many tests ran, passed,
# failed and were skipped, and how long it took.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export CORVATH_REQUIRE_PEERS=1
# "--emulator-lane STATE-DIR": steps 5 to 7 only, started by the command itself (see below).
if [ "${1:-}" = --emulator-lane ]; then
  state=$2
else
  state=$(mktemp -d)
  CORVATH_TEST_SUMMARY=$state/summary
  : >"$CORVATH_TEST_SUMMARY"
  export CORVATH_TEST_SUMMARY
fi
started=$(date +%s)
builder=""
emulators=""

finish() {
  status=$?
  for group in $builder $emulators; do kill -- "-$group" 2>/dev/null || true; done
  echo "== summary"
  cat "$CORVATH_TEST_SUMMARY"
  echo "total: $(($(date +%s) - started)) s"
  rm -rf "$state"
  if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== FAILED (exit $status)"; fi
}

# Runs a step that is not a ctest run and records its time.
timed() {
  label=$1
  shift
  t0=$(date +%s)
  "$@"
  echo "$label: done ($(($(date +%s) - t0)) s)" >>"$CORVATH_TEST_SUMMARY"
}

# Waits for the background job's build of a preset; a failed build fails the step with its log.
built() {
  waited=$(date +%s)
  while [ ! -f "$state/$1.rc" ]; do sleep 1; done
  echo "$(cat "$state/$1.time"); waited for: $(($(date +%s) - waited)) s" >>"$CORVATH_TEST_SUMMARY"
  if [ "$(cat "$state/$1.rc")" -ne 0 ]; then
    cat "$state/$1.log"
    echo "the $1 build failed" >&2
    return 1
  fi
}

jobs=$(nproc 2>/dev/null || echo 2)
# What the 32-bit step leaves to the native one: end-to-end suites of the tool's own logic, which
# an emulator would only run slower; hostile servers stay (sizes and offsets in 32 bits).
i386_left_out='e2e\.test_(stress|interrupt|package|public_nginx|public_s3rver|private_s3rver|cache|cli|endpoint|fakestore|pin|private|shared_dir|terminal)$'
# What the Arm step leaves to the native one: the same, and the hostile servers too.
arm64_left_out='e2e\.test_(stress|interrupt|package|public_nginx|public_s3rver|private_s3rver|cache|cli|endpoint|fakestore|hostile|pin|private|shared_dir|terminal)$'

if [ "${1:-}" = --emulator-lane ]; then
  echo "== 32-bit x86"
  built i386
  timed "i386 (test)" "$root/scripts/test-i386.sh" -E "$i386_left_out"
  echo "== 64-bit Arm"
  built arm64
  timed "arm64 (test)" "$root/scripts/test-arm64.sh" -E "$arm64_left_out"
  echo "== Windows (MinGW-w64 build, tests under Wine)"
  built windows
  timed "windows (test)" "$root/scripts/test-windows.sh"
  exit 0
fi

trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

install_all() {
  "$root/scripts/install-deps.sh" --tests
  "$root/scripts/install-deps-i386.sh"
  "$root/scripts/install-deps-arm64.sh"
  "$root/scripts/install-packages.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine64-preloader mingw-w64-tools
  "$root/scripts/setup-s3rver.sh"
  "$root/scripts/setup-checksum-reference.sh"
}
timed "install and set-up" install_all

# 32-bit programs run natively where the kernel has IA-32 support, under qemu-i386 otherwise.
i386_runner=$("$root/scripts/i386-runner.sh")
if [ "$i386_runner" = qemu ]; then "$root/scripts/install-deps-i386.sh" --qemu; fi
export CORVATH_I386_RUNNER="$i386_runner"

step="$root/scripts/ctest-step.sh"
# The slow end-to-end suites the native step runs once: real servers, package installs, killed
# runs and stress. The emulator steps keep test_large (32-bit offsets) and test_build_target.
native_only='e2e\.test_(stress|interrupt|package|public_nginx|public_s3rver|private_s3rver)$'

echo "== build and test (RelWithDebInfo)"
timed "build dev" "$root/scripts/build.sh" dev

# The background job (its own process group, so that a failed run stops it whole) builds the
# other presets in turn, at a lower priority than the tests.
setsid nice -n 10 "$root/scripts/build-presets.sh" "$state" \
  asan-ubsan "i386 -DCORVATH_I386_RUNNER=$i386_runner" tsan arm64 fuzz windows \
  "release -DCORVATH_WERROR=ON" "windows-release -DCORVATH_WERROR=ON" </dev/null >/dev/null 2>&1 &
builder=$!
# The emulator steps (5 to 7) run as a second lane beside the native ones (1 to 4): the tests of
# either leave much of the machine idle while they wait on servers and child processes. The
# lane has a process group of its own, and its log is shown when it is done.
setsid "$root/scripts/test.sh" --emulator-lane "$state" </dev/null >"$state/emulators.log" 2>&1 &
emulators=$!

(cd "$root" && "$step" "test dev" "$root/build" --preset dev -j "$jobs")

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
built asan-ubsan
(cd "$root" && "$step" "test asan-ubsan" "$root/build-asan" --preset asan-ubsan -j "$jobs" \
  -E "$native_only|e2e\.test_large$")

echo "== build and test (ThreadSanitizer: lock, concurrency and transfer)"
built tsan
(cd "$root" && "$step" "test tsan" "$root/build-tsan" --preset tsan -j "$jobs" \
  -R 'Lock|HttpClient|Gzip|Md5|Digest|Checksum|Ranged|SpanWorker|e2e\.test_(sync|stress|install|interrupt|hostile|ranged)')

echo "== fuzz (bounded, at a lower priority beside the emulator steps)"
built fuzz
timed "fuzz" nice -n 10 "$root/scripts/fuzz.sh" "$root/build-fuzz" "${FUZZ_SECONDS:-60}"

echo "== the emulator steps (beside the steps above)"
if wait "$emulators"; then emulator_status=0; else emulator_status=$?; fi
emulators=""
cat "$state/emulators.log"
[ "$emulator_status" -eq 0 ] || { echo "an emulator step failed" >&2; exit "$emulator_status"; }

echo "== release build and packages (warnings as errors)"
built release
built windows-release
wait "$builder"
builder=""
# The pauses the test builds let the suites shorten are not even compiled into a release (the
# Windows tool names environment variables in UTF-16).
for binary in build-release/corvath-download build-windows-release/corvath-download.exe; do
  if python3 - "$root/$binary" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
name = "CORVATH_TEST_"
sys.exit(0 if name.encode() in data or name.encode("utf-16-le") in data else 1)
EOF
  then
    echo "the release build $binary reads a test-only setting" >&2
    exit 1
  fi
done
(cd "$root" && timed "package release" cpack --preset release)
(cd "$root" && timed "package windows-release" cpack --preset windows-release)
# The .zip holds the tool and the README at its top.
python3 - "$root"/build-windows-release/corvath-download-*-windows-amd64.zip <<'EOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for want in ("corvath-download.exe", "README.md"):
    if not any(n == want or n.endswith("/" + want) for n in names):
        sys.exit(f"{sys.argv[1]} lacks {want}: {names}")
EOF
