#!/bin/sh
# Builds the libFuzzer targets (the fuzz preset: clang, AddressSanitizer and UndefinedBehaviorSanitizer), then
# runs each for a bounded time on a scratch copy of its seed corpus together with the saved
# crashers of fuzz/regression/. Any crash, leak, sanitizer report, time-out or memory blow-up
# fails the script; the input that caused it is kept under <build-dir>/fuzz-artifacts/.
#
# Usage: scripts/fuzz.sh [build-dir] [seconds-per-target] [target ...]
#   build-dir           default build-fuzz
#   seconds-per-target  default 60 (or $FUZZ_SECONDS)
#   target              default all: fuzz_latest_json fuzz_gzip_transfer fuzz_options
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build-fuzz"}
seconds=${2:-${FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
targets=${*:-"fuzz_latest_json fuzz_gzip_transfer fuzz_options"}

(cd "$root" && cmake --preset fuzz -B "$dir" >/dev/null)
# shellcheck disable=SC2086
ninja -C "$dir" $targets

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
summary=""
for target in $targets; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp -R "$root/fuzz/corpus/$target/." "$corpus/"
  regression="$root/fuzz/regression/$target"
  mkdir -p "$scratch/empty"
  [ -d "$regression" ] || regression="$scratch/empty"
  echo "== $target: ${seconds}s"
  log="$scratch/$target.log"
  # New inputs go to the scratch copy (the first directory); the regression inputs are loaded
  # and run first, like the seeds.
  if "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$corpus" "$regression" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1)
    summary="$summary$target: ok, $runs executions in ${seconds}s ($cov)
"
  else
    status=1
    tail -n 60 "$log"
    summary="$summary$target: FAILED (inputs under $artifacts)
"
  fi
done
printf '%s' "$summary"
exit "$status"
