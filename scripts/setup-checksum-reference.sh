#!/usr/bin/env bash
# Installs the independent CRC64NVME and CRC32C implementations that the checksum unit tests
# and the benchmark's checksummed store are checked against (pinned in package-lock.json).
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/fixtures/checksum-reference"

if ! command -v npm >/dev/null 2>&1; then
  echo "setup-checksum-reference: npm not found" >&2
  exit 1
fi
if [ -d "$dir/node_modules/@aws-sdk/crc64-nvme" ] && [ -d "$dir/node_modules/@aws-crypto/crc32c" ]; then
  exit 0
fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
