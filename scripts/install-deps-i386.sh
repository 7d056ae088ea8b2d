#!/bin/sh
# Installs what the 32-bit x86 build and its tests need on an x86-64 Debian 12 host, when
# missing: GCC's multilib support and the :i386 -dev packages (multiarch); with --qemu also
# qemu-user, to run the 32-bit programs on a kernel that cannot. Run as root. ISA-L has no i386
# package; that build decodes gzip with zlib.
set -eu

packages="g++-multilib libcurl4-openssl-dev:i386 libssl-dev:i386 zlib1g-dev:i386
libgtest-dev:i386 libgmock-dev:i386"
case "${1:-}" in
  --qemu) packages="$packages qemu-user" ;;
esac

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "the 32-bit x86 build is set up for amd64 hosts only" >&2
  exit 1
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root or install them:$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q >/dev/null || true
# Multiarch packages must match their amd64 twins' versions exactly, so apt may upgrade the
# amd64 ones (libc6, libssl3, zlib1g, ...) to the archive's current versions here.
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
