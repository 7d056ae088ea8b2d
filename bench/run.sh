#!/bin/sh
# Benchmarks corvath-download against curl and wget on a local HTTPS release store and writes
# bench/results.md; then over simulated links (link.py: RTT 0 to 80 ms at 40 MB/s per
# connection, and RTT 0 uncapped) into bench/results-link.md, and its peak RSS with the system
# trust store (footprint.py, as root) into bench/results-footprint.md. Installs what is missing
# (as root), builds the tool (RelWithDebInfo) into build-bench, then runs bench.py; arguments go
# to bench.py (e.g. --runs 10). CORVATH_BENCH_LOOPBACK_ONLY=1 stops after bench.py.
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
/usr/bin/python3 "$root/bench/bench.py" --tool "$build/corvath-download" --out "$root/bench/results.md" "$@"
[ "${CORVATH_BENCH_LOOPBACK_ONLY:-}" = 1 ] && exit 0
cd "$root/bench"
/usr/bin/python3 link.py --tool "$build/corvath-download" --out "$root/bench/results-link.md"
if [ "$(id -u)" -eq 0 ]; then
  /usr/bin/python3 footprint.py --tool "$build/corvath-download" --out "$root/bench/results-footprint.md"
else
  echo "footprint.py needs root: skipped" >&2
fi
