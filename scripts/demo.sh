#!/bin/sh
# Installs what is missing, builds, and runs the tool against a local release store.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" dev
exec /usr/bin/python3 "$root/scripts/demo.py"
