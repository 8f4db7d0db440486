#!/usr/bin/env bash
# Builds what the tests need and runs every test: the page's lint and format
# checks (ESLint, Prettier), its unit tests (Vitest), the page in chromium
# against zoq-harness, the window's suites (the end-to-end runs of the real
# window under Xvfb), the local stand-in of the hosted account service
# (scripts/test-hosted.sh), and the back end's suites in the sanitizer builds
# (scripts/test-sanitizers.sh: every suite but the window's under AddressSanitizer
# and UndefinedBehaviorSanitizer, the concurrent parts' under ThreadSanitizer).
# The back end's suites run there only, not a second time without sanitizers:
# the release tree builds the program, the harness and the window's suites.
# Each stage prints its wall and CPU time.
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

window_suites() {
  # The window tests need a display: run them under one Xvfb server.
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir build --output-on-failure -j "$(nproc)" -L shell
  else
    ctest --test-dir build --output-on-failure -j "$(nproc)" -L shell
  fi
}

stage build bash scripts/build.sh zoqplayer zoq-harness test_shell

# The benchmarks (built, not run: a change that breaks one fails here) and the
# sanitizer trees build in the background while the page's tests and the
# window tests run: those mostly wait on chromium, the harness and their
# fixture servers, and leave cores idle that the compilers can take. The
# compilers run in the idle scheduling class (for the processor and the disk),
# so that a test waking up takes its core at once instead of waiting for a
# compiler's time slice to end. The sanitizer suites run at the end, once both
# trees are built.
background_log=build/background-builds.log
setsid -w chrt --idle 0 ionice -c 3 nice -n 19 bash -c 'TIMEFORMAT="stage background-builds: %0R s wall, %0U s user + %0S s system"
  time { cmake --build build --parallel "$(nproc)" --target benches && bash scripts/test-sanitizers.sh --build-only; }' \
  >"$background_log" 2>&1 &
background_builds=$!
# A failing stage ends the command: the background builds end with it.
trap 'kill -- "-$background_builds" 2>/dev/null || true' EXIT

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  stage page-checks page_checks
  stage page-unit-tests bash -c 'cd ui && npm test --silent'
  # After the back-end build: the browser tests talk to the real zoq-harness.
  stage page-browser-tests bash -c 'cd ui && ZOQ_HARNESS="$PWD/../build/bin/zoq-harness" npm run --silent test:browser'
fi
stage window-suites window_suites
stage hosted-stand-in bash scripts/test-hosted.sh
status=0
wait "$background_builds" || status=$?
trap - EXIT
cat "$background_log"
[ "$status" -eq 0 ] || { echo "background builds failed (exit $status)" >&2; exit "$status"; }
stage sanitizers bash scripts/test-sanitizers.sh --run-only
