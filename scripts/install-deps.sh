#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, only
# when some are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev nlohmann-json3-dev libsimdjson-dev libcurl4-openssl-dev libssl-dev libre2-dev
  libfmt-dev zlib1g-dev libpcre2-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libmpv-dev libepoxy-dev libbrotli-dev libx11-dev libxtst-dev
  libsecret-1-dev libsodium-dev gnome-keyring dbus-daemon dbus-bin
  openssl ca-certificates xvfb xauth imagemagick ffmpeg mpv libxml2-utils libvips-tools
  fonts-noto-color-emoji
  libjpeg62-turbo-dev libpng-dev libwebp-dev
  chromium
  postgresql-15
)

# One query for all of them (a query per package takes seconds on a busy machine).
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }')
missing=()
for p in "${packages[@]}"; do
  found=0
  for i in "${installed[@]}"; do
    if [ "${i%%:*}" = "$p" ]; then found=1; break; fi
  done
  [ $found -eq 1 ] || missing+=("$p")
done
# Node.js with npm builds the page; any recent Node (18+) will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
