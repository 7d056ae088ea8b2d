#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need, when missing.
# Run as root on Debian 12 (bookworm).
set -eu

packages="build-essential cmake ninja-build pkg-config libcurl4-openssl-dev zlib1g-dev libssl-dev
nlohmann-json3-dev libgtest-dev libgmock-dev python3 python3-cryptography curl ca-certificates"

case "${1:-}" in
  --tests) packages="$packages awscli nginx clang libclang-rt-14-dev hyperfine mandoc" ;;
esac

# Intel ISA-L is packaged for amd64 and arm64 only; other targets decode gzip with zlib.
case "$(dpkg --print-architecture)" in
  amd64|arm64) packages="$packages libisal-dev" ;;
esac

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

# Node.js and npm serve the S3 stand-in of the tests; any installed node will do.
if [ "${1:-}" = "--tests" ] && ! command -v npm >/dev/null 2>&1; then
  if ! command -v node >/dev/null 2>&1; then missing="$missing nodejs"; fi
  missing="$missing npm"
fi

if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root or install them:$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || true
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
