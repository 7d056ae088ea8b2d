#!/bin/sh
# Runs ctest (in the current directory, with the given arguments) as one step of the test
# command and sums it up: how many tests ran, passed, failed and were skipped, and why each
# skipped one was. The sum goes to standard output and, when CORVATH_TEST_SUMMARY names a file,
# is appended there as one line. Exits with ctest's status.
#   scripts/ctest-step.sh LABEL BUILD-DIR [ctest arguments...]
set -eu
label=$1
build=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log" "$log.rc"' EXIT
started=$(date +%s)
{ ctest "$@" && rc=0 || rc=$?; echo "$rc" >"$log.rc"; } 2>&1 | tee "$log"
status=$(cat "$log.rc")
seconds=$(($(date +%s) - started))

# ctest's result lines: "  3/57 Test  #3: name ......   Passed    0.01 sec" or "***Failed", ...
results=$(grep -E '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: ' "$log" || true)
count() { printf '%s\n' "$results" | grep -cE "$1" || true; }
passed=$(count ' Passed +[0-9.]+ sec')
skipped=$(count '\*\*\*Skipped|Skipped +[0-9.]+ sec')
total=$(count '.')
[ -n "$results" ] || total=0
failed=$((total - passed - skipped))
ran=$((passed + failed))
line="$label: $ran ran, $passed passed, $failed failed, $skipped skipped (${seconds} s)"
echo "== $line"
# Why the skipped tests skipped: an e2e suite prints "<suite>: skipped: <reason>", GoogleTest the
# reason on the line after "<file>:<line>: Skipped".
last="$build/Testing/Temporary/LastTest.log"
if [ "$skipped" -gt 0 ] && [ -f "$last" ]; then
  { grep -E '^[A-Za-z0-9_.]+: skipped: ' "$last" || true
    grep -A1 -E ': Skipped$' "$last" | grep -vE ': Skipped$|^--$' || true
  } | sort | uniq -c | sed 's/^/  /'
fi
if [ -n "${CORVATH_TEST_SUMMARY:-}" ]; then echo "$line" >>"$CORVATH_TEST_SUMMARY"; fi
exit "$status"
