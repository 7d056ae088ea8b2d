#!/bin/sh
# Installs what the 64-bit Arm (aarch64) cross build and its tests need on an x86-64 Debian 12
# host, when missing: Debian's cross compiler, the :arm64 -dev packages and C++ runtime
# (multiarch, where qemu's loader finds them) and qemu-user, which runs the Arm programs.
# Run as root.
#
# Intel ISA-L, which Debian builds for arm64 with its Arm-optimised inflate, cannot be installed
# as a multiarch package: Debian 12's libisal2 and libisal-dev are not co-installable across
# architectures, and installing the arm64 ones removes the amd64 ones the native build uses.
# The arm64 packages are unpacked into build-arm64-isal/ instead, where
# cmake/arm64-toolchain.cmake looks for them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

packages="g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64
libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 qemu-user"

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "the arm64 cross build is set up for amd64 hosts only" >&2
  exit 1
fi

# shellcheck disable=SC2086
"$root/scripts/install-packages.sh" --arch arm64 $packages

isal="$root/build-arm64-isal"
if [ ! -e "$isal/usr/lib/aarch64-linux-gnu/libisal.so" ]; then
  echo "unpacking ISA-L for arm64 into $isal"
  download=$(mktemp -d)
  # apt fetches as its own unprivileged user where it can write, as root with a warning otherwise.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$download"; fi
  trap 'rm -rf "$download"' EXIT
  (cd "$download" && apt-get download -q libisal2:arm64 libisal-dev:arm64)
  rm -rf "$isal"
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$isal"; done
fi
