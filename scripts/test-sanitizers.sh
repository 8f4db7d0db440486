#!/usr/bin/env bash
# Builds the back end and its tests with sanitizers and runs them:
#   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer (leaks included),
#               every back-end suite;
#   build-tsan: ThreadSanitizer, the suites of the concurrent parts (the task
#               runtime and the dispatcher, the pools, the activity lock, the
#               writer counts, the events and the cancellable steps).
# Any finding fails the run. The window is left out of these builds: its tests
# drive WebKitGTK's own processes, which are not instrumented.
# Usage: scripts/test-sanitizers.sh [--build-only | --run-only] [asan] [tsan]
#   (both trees when none is given; the test command builds them in the
#   background with --build-only while other suites run, then --run-only)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --run-only) mode=run; shift ;;
esac

jobs=$(nproc)
# The suites spend much of their time waiting on their fixture servers and
# harness children: twice as many at once as there are cores keeps them busy.
test_jobs=$((jobs * 2))
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(asan tsan)

# The concurrency suites, by name (ctest -R).
tsan_tests='^(Task[A-Za-z]*|Dispatcher[A-Za-z]*|Event[A-Za-z]*|FairRwLock|PoolTest|ActivityLock|CatalogWriters|FullResetGuard|RunCancellable|RaceActivityLock|RaceStreamRequest|DbCommandsTest)\.|^HttpClient\.(CancelFromAnotherThread|OneClientServesConcurrent)|^IngestCatalog\.CancelWhileDownloading|^RefreshCatalog\.(NoChange|SmallChangesWithRelinks)$|^WriteFusionIndex\.|^(BackgroundCheckpoint|GuideReader|GuideWriters)\.|^IngestM3u\.(FullImportRowsReportEventsAndLogs|FailedRowLeavesThePreviousCatalogue|CancelDuringTheDownloadAndDuringTheLoad)$'

# Their suites: the ThreadSanitizer tree builds only the test files that
# declare tests of these suites (and what they need), not every suite.
tsan_suites='Task[A-Za-z]*|Dispatcher[A-Za-z]*|Event[A-Za-z]*|FairRwLock|PoolTest|ActivityLock|CatalogWriters|FullResetGuard|RunCancellable|RaceActivityLock|RaceStreamRequest|DbCommandsTest|HttpClient|IngestCatalog|RefreshCatalog|WriteFusionIndex|BackgroundCheckpoint|GuideReader|GuideWriters|IngestM3u'

# configure_and_build DIR SANITIZERS [SUITES]: every test file when no suites are named.
configure_and_build() {
  local dir=$1 sanitize=$2 suites=${3:-}
  # -O1 and line tables only: a quicker build, and reports still name their lines.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DZOQ_SANITIZE="$sanitize" -DZOQ_BUILD_BENCH=OFF -DZOQ_TEST_SUITES="$suites" >/dev/null
  local TIMEFORMAT="$dir: build took %0R s wall, %0U s user + %0S s system"
  time cmake --build "$dir" --parallel "$jobs"
}

for w in "${which[@]}"; do
  start=$SECONDS
  case "$w" in
    asan)
      [ "$mode" = run ] || configure_and_build build-asan address,undefined
      [ "$mode" = build ] || ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir build-asan --output-on-failure -j "$test_jobs"
      ;;
    tsan)
      [ "$mode" = run ] || configure_and_build build-tsan thread "$tsan_suites"
      [ "$mode" = build ] || TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp:second_deadlock_stack=1" \
        ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" --no-tests=error -R "$tsan_tests"
      ;;
    *)
      echo "unknown sanitizer build: $w (asan or tsan)" >&2
      exit 2
      ;;
  esac
  case "$mode" in
    all) echo "$w: build and tests took $((SECONDS - start)) s" ;;
    build) echo "$w: build took $((SECONDS - start)) s" ;;
    run) echo "$w: tests took $((SECONDS - start)) s" ;;
  esac
done
