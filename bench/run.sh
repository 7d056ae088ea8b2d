#!/bin/sh
# Benchmarks corvath-download against curl and wget on a local HTTPS release store and writes
# bench/results.md. Installs what is missing (as root), builds the tool (RelWithDebInfo) into
# build-bench, then runs bench.py; arguments go to bench.py (e.g. --runs 10).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

need=""
for p in nginx libnginx-mod-http-headers-more-filter hyperfine time curl wget gzip openssl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root or install them:$need" >&2
    exit 1
  fi
  echo "installing:$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || true
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $need
fi

# The independent checksum reference the checksum tests compare against.
"$root/scripts/setup-checksum-reference.sh" || echo "checksum reference unavailable"

build=${CORVATH_BENCH_BUILD:-"$root/build-bench"}
(cd "$root" && cmake --preset dev -B "$build" >/dev/null)
cmake --build "$build" --target corvath-download
exec /usr/bin/python3 "$root/bench/bench.py" --tool "$build/corvath-download" --out "$root/bench/results.md" "$@"
