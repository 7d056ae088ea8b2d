#!/bin/bash
# Builds the windows preset and runs its tests under Wine in a fresh, throw-away Wine prefix:
# the unit and integration suites, and the end-to-end suites that drive the .exe against the
# fake store on the Linux side of loopback.
#   scripts/test-windows.sh [ctest arguments...]
# Wine's background services inherit the standard streams of the first Wine process in a prefix;
# were that a test under ctest, ctest would wait on their pipe for ever. So a persistent
# wineserver is started first and the services are brought up with their streams on /dev/null.
# A missing Wine or compiler fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine64-preloader mingw-w64-tools
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
timeout=${CORVATH_WINDOWS_TEST_TIMEOUT:-300}

for program in "$wine" "$wineserver"; do
  [ -x "$program" ] || { echo "test-windows: $program not found: install wine64" >&2; exit 1; }
done
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  { echo "test-windows: x86_64-w64-mingw32-g++-posix not found: install g++-mingw-w64-x86-64-posix" >&2; exit 1; }

work=$(mktemp -d /tmp/corvath-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1

cd "$root"
cmake --preset windows
cmake --build --preset windows
# Named for windows/amd64 by detection (corvath-windows-amd64.dll and .h).
grep -q '^CORVATH_TARGET_OS:STRING=windows$' build-windows/CMakeCache.txt &&
  grep -q '^CORVATH_TARGET_ARCH:STRING=amd64$' build-windows/CMakeCache.txt ||
  { echo "test-windows: build-windows is not configured for the windows-amd64 artifact names" >&2; exit 1; }
# The fake stores the suites start end with their test (the Windows tests' ones watch its Linux
# process); the Wine processes end with the wineserver when this script exits.
# Wine's error lines of each run of the .exe (tests/fixtures/wine_run.pl): this run's only.
rm -rf "$root/build-windows/tests/wine-logs"
jobs=$(nproc 2>/dev/null || echo 2)
"$root/scripts/ctest-step.sh" "test windows (wine)" "$root/build-windows" --preset windows -j "$jobs" \
  --timeout "$timeout" "$@"
