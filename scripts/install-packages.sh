#!/usr/bin/env bash
# Installs the npm packages of a folder (ui, tools/hosted) again whenever its
# lock file changed since the last install, so that a kept node_modules never
# goes stale. Exits 0 when it installed, 10 when they were current.
set -euo pipefail
dir=$1
lock_hash=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
[ "$(cat "$dir/node_modules/.zoq-lock.sha256" 2>/dev/null)" != "$lock_hash" ] || exit 10
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$lock_hash" > "$dir/node_modules/.zoq-lock.sha256"
