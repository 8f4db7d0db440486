#!/usr/bin/env bash
# Builds everything and runs every test: the back end's suites (CTest), the
# page's lint and format checks (ESLint, Prettier), its unit tests (Vitest),
# the page in chromium against zoq-harness, the end-to-end runs of the real
# window, the local stand-in of the hosted account service
# (scripts/test-hosted.sh), and the back end's suites again in the sanitizer
# builds (scripts/test-sanitizers.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  # Lint first: a wrong-way import between the page's folders fails the run.
  (cd ui && npm run --silent lint && npm run --silent format:check)
  (cd ui && npm test --silent)
  # After the back-end build: the browser tests talk to the real zoq-harness.
  (cd ui && ZOQ_HARNESS="$PWD/../build/bin/zoq-harness" npm run --silent test:browser)
fi
# The window tests need a display: run the whole suite under one Xvfb server.
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir build --output-on-failure -j "$(nproc)"
else
  ctest --test-dir build --output-on-failure -j "$(nproc)"
fi
bash scripts/test-hosted.sh
bash scripts/test-sanitizers.sh
