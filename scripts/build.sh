#!/usr/bin/env bash
# Installs what is missing, builds the page (when ui/ has one) and the back end.
# Usage: scripts/build.sh [TARGET ...]   (every target when none is named)
# The page is rebuilt only when its sources changed since the last page build
# (a hash of them is kept in build/ui-sources.sha256), so that an unchanged
# page is neither rebuilt nor embedded again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The hash of everything the page build reads: ui/ without its outputs, its
# packages and the back end's embedding tool, the test page, and the build-time
# addresses given in the environment (VITE_ZOQ_*), so that another address
# given to this command builds the page again.
ui_sources_hash() {
  local roots=(ui)
  [ -d tests/shell/page ] && roots+=(tests/shell/page)
  {
    find "${roots[@]}" \
      \( -path ui/node_modules -o -path ui/dist -o -path ui/dist-e2e -o -path ui/dist-harness -o -path ui/tools/embed_assets.cpp \) -prune \
      -o -type f ! -name embed.cmake -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum
    env | grep '^VITE_ZOQ_' | LC_ALL=C sort || true
  } | sha256sum | cut -d' ' -f1
}

# The local stand-in of the hosted account service: the page's browser tests
# start it too.
[ -f tools/hosted/package-lock.json ] && { bash scripts/install-packages.sh tools/hosted || [ $? -eq 10 ]; }

if [ -f ui/package.json ]; then
  installed=0
  bash scripts/install-packages.sh ui || installed=$?
  case $installed in
    0) rm -f build/ui-sources.sha256 ;;  # new packages: build the page again
    10) ;;
    *) exit "$installed" ;;
  esac
  stamp=build/ui-sources.sha256
  hash=$(ui_sources_hash)
  # The three builds: the product page (embedded in the program), the window
  # test page (embedded in the window test program) and the browser-test
  # page (served to chromium by ui/browser); none of them is tracked.
  if [ ! -f ui/dist/index.html ] || { [ -f ui/vite.e2e.config.ts ] && [ ! -f ui/dist-e2e/index.html ]; } ||
     { [ -f ui/vite.harness.config.ts ] && [ ! -f ui/dist-harness/index.html ]; } ||
     [ ! -d ui/node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$hash" ]; then
    (cd ui && npm run build --silent)
    mkdir -p build
    echo "$hash" > "$stamp"
  fi
fi
# Configured once; Ninja runs CMake again by itself when the build files change.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Targets named on the command line are built instead of all of them.
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build build --parallel "$(nproc)" "${targets[@]}"
