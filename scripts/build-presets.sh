#!/bin/sh
# Builds CMake presets one after another (through scripts/build.sh) and leaves, for each, its
# log, its time and its exit status in STATE-DIR as <preset>.log, <preset>.time and <preset>.rc,
# so that another process can wait for one build and go on with its tests. A failed build does
# not stop the later ones. Each BUILD is a preset name, optionally followed by cmake arguments.
#   scripts/build-presets.sh STATE-DIR BUILD...    e.g. ... /tmp/s tsan "release -DCORVATH_WERROR=ON"
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
state=$1
shift
for build in "$@"; do
  name=${build%% *}
  t0=$(date +%s)
  # shellcheck disable=SC2086
  if "$root/scripts/build.sh" $build >"$state/$name.log" 2>&1; then rc=0; else rc=$?; fi
  echo "build $name: done ($(($(date +%s) - t0)) s, beside the tests)" >"$state/$name.time"
  echo "$rc" >"$state/$name.rc"
done
