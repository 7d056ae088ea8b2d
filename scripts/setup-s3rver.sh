#!/usr/bin/env bash
# Installs the local S3 server used by the private-download tests (pinned in package-lock.json).
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/fixtures/s3rver"

if ! command -v npm >/dev/null 2>&1; then
  echo "setup-s3rver: npm not found" >&2
  exit 1
fi
if [ -d "$dir/node_modules/s3rver" ]; then
  exit 0
fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
