#!/bin/sh
# Configures and builds one of the CMake presets (CMakePresets.json); extra arguments go to cmake.
#   scripts/build.sh [PRESET] [cmake arguments...]      PRESET defaults to dev, built in its own tree
#   scripts/build.sh BUILD-DIR [cmake arguments...]     the dev preset built into BUILD-DIR (a path
#                                                      with a slash)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-dev}
shift || true
case "$target" in
  */*) preset=dev; dir=$target ;;
  *) preset=$target; dir="" ;;
esac
cd "$root"
if [ -n "$dir" ]; then
  cmake --preset "$preset" -B "$dir" "$@" >/dev/null
  cmake --build "$dir"
else
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset"
fi
