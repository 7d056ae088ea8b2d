#!/bin/sh
# Installs what the 32-bit x86 build and its tests need on an x86-64 Debian 12 host, when
# missing: Debian's i686 cross compiler, the :i386 -dev packages and C++ runtime (multiarch,
# where the 32-bit loader finds them); with --qemu also qemu-user, to run the 32-bit programs on
# a kernel that cannot. Run as root. ISA-L has no i386 package; that build decodes gzip with zlib.
#
# The cross compiler rather than the host's GCC with -m32: Debian 12's gcc-multilib conflicts
# with every cross compiler, the aarch64 one of the arm64 build included, while the i686 and
# aarch64 cross compilers install side by side. Installing this one removes gcc-multilib.
set -eu

packages="g++-i686-linux-gnu libcurl4-openssl-dev:i386 libssl-dev:i386 zlib1g-dev:i386
libgtest-dev:i386 libgmock-dev:i386 libstdc++6:i386"
case "${1:-}" in
  --qemu) packages="$packages qemu-user" ;;
esac

if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "the 32-bit x86 build is set up for amd64 hosts only" >&2
  exit 1
fi

# shellcheck disable=SC2086
exec "$(dirname "$0")/install-packages.sh" --arch i386 $packages
