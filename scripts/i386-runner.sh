#!/bin/sh
# Prints how the 32-bit x86 programs run here: CORVATH_I386_RUNNER when it says native or qemu;
# otherwise (auto, or unset) native when this kernel runs a 32-bit program, qemu when it does not.
# Needs the i686 cross compiler (scripts/install-deps-i386.sh).
set -eu
runner=${CORVATH_I386_RUNNER:-auto}
if [ "$runner" = auto ]; then
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  printf 'int main(void) { return 0; }\n' >"$probe/p.c"
  runner=qemu
  if i686-linux-gnu-gcc -o "$probe/p" "$probe/p.c" && "$probe/p" 2>/dev/null; then runner=native; fi
fi
case "$runner" in
  native|qemu) echo "$runner" ;;
  *) echo "CORVATH_I386_RUNNER must be auto, native or qemu" >&2; exit 2 ;;
esac
