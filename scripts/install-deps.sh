#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need, when missing.
# Run as root (or with sudo) on Debian 12 (bookworm).
set -eu

packages="build-essential cmake ninja-build pkg-config libcurl4-openssl-dev zlib1g-dev libssl-dev
nlohmann-json3-dev libgtest-dev libgmock-dev python3 python3-cryptography curl ca-certificates ccache"

case "${1:-}" in
  --tests) packages="$packages awscli nginx clang libclang-rt-14-dev hyperfine mandoc strace time file" ;;
esac

# Intel ISA-L is packaged for amd64 and arm64 only; other targets decode gzip with zlib.
case "$(dpkg --print-architecture)" in
  amd64|arm64) packages="$packages libisal-dev" ;;
esac

# Node.js and npm serve the S3 stand-in of the tests; any installed node will do.
if [ "${1:-}" = "--tests" ] && ! command -v npm >/dev/null 2>&1; then
  if ! command -v node >/dev/null 2>&1; then packages="$packages nodejs"; fi
  packages="$packages npm"
fi

# shellcheck disable=SC2086
exec "$(dirname "$0")/install-packages.sh" $packages
