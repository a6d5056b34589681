#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential clang cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libflac-dev libvorbis-dev libogg-dev libmpg123-dev
  flac vorbis-tools lame sox
  chromium fonttools locales
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
)
# The editor's window on Linux, and its tests under a private X server (with a
# window manager, openbox, for the keyboard focus).
packages+=(libx11-dev libxtst-dev libpng-dev openbox)
# GTK 2 and GTK 4, loaded into test hosts: the editor must open in hosts
# whose process has either.
packages+=(libgtk2.0-0 libgtk-4-1)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale whose decimal separator is a comma, for the tests that check that
# number texts do not depend on the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || true
fi

# Node packages for the editor page, exactly as the lock file records them.
if [ -f "$here/package-lock.json" ]; then
  ( cd "$here" && npm ci --no-audit --no-fund --loglevel=error )
fi
