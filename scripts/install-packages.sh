#!/bin/sh
# Installs those of the named Debian packages that are missing (as root; a user who is not
# root is told what to do). With --arch ARCH
# first, adds that foreign architecture to dpkg (multiarch) before installing.
#   scripts/install-packages.sh [--arch ARCH] PACKAGE...
set -eu
arch=""
if [ "${1:-}" = --arch ]; then
  arch=$2
  shift 2
fi

missing=""
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  {
    echo "missing Debian packages:$missing"
    echo "installing them needs root: run the command again as root (or with sudo), or have"
    echo "them installed with: apt-get install$missing"
    if ! command -v sudo >/dev/null 2>&1; then
      echo "sudo is not installed here: become root with 'su -' (or start the container as root)"
    fi
  } >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
fi
apt-get update -q >/dev/null || true
# Multiarch packages must match their amd64 twins' versions exactly, so apt may upgrade the
# amd64 ones (libc6, libssl3, zlib1g, ...) to the archive's current versions here.
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
