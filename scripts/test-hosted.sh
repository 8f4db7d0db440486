#!/usr/bin/env bash
# Runs the tests of the local stand-in of the hosted account service
# (tools/hosted), installing its packages first when its lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."
# PostgreSQL 15 and Node.js come from the Debian packages (quick when present).
bash scripts/install-deps.sh
bash scripts/install-packages.sh tools/hosted || [ $? -eq 10 ]
cd tools/hosted
node --test --test-concurrency=1 test/*.test.mjs
