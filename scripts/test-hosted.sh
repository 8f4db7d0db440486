#!/usr/bin/env bash
# Runs the tests of the local stand-in of the hosted account service
# (tools/hosted), installing its packages first when they are missing or
# older than its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
# PostgreSQL 15 and Node.js come from the Debian packages (quick when present).
bash scripts/install-deps.sh
cd tools/hosted
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --silent
fi
node --test --test-concurrency=1 test/*.test.mjs
