#!/usr/bin/env bash
# Builds everything and runs every test: the back end's suites (CTest), the
# page's lint and format checks (ESLint, Prettier), its unit tests (Vitest),
# the page in chromium against zoq-harness, the end-to-end runs of the real
# window, the local stand-in of the hosted account service
# (scripts/test-hosted.sh), and the back end's suites again in the sanitizer
# builds (scripts/test-sanitizers.sh). Each stage prints its wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."

# stage NAME COMMAND...: runs the command and prints its wall and CPU time
# (its children's included), so that a slow stage shows where it is.
stage() {
  local name=$1
  shift
  local TIMEFORMAT="stage $name: %0R s wall, %0U s user + %0S s system"
  time "$@"
}

page_checks() {
  # Lint first: a wrong-way import between the page's folders fails the run.
  (cd ui && npm run --silent lint && npm run --silent format:check)
}

backend_suites() {
  # The window tests need a display: run the whole suite under one Xvfb server.
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir build --output-on-failure -j "$(nproc)"
  else
    ctest --test-dir build --output-on-failure -j "$(nproc)"
  fi
}

stage build bash scripts/build.sh
if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  stage page-checks page_checks
  stage page-unit-tests bash -c 'cd ui && npm test --silent'
  # After the back-end build: the browser tests talk to the real zoq-harness.
  stage page-browser-tests bash -c 'cd ui && ZOQ_HARNESS="$PWD/../build/bin/zoq-harness" npm run --silent test:browser'
fi
stage backend-and-window-suites backend_suites
stage hosted-stand-in bash scripts/test-hosted.sh
stage sanitizers bash scripts/test-sanitizers.sh
