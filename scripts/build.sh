#!/usr/bin/env bash
# Configures and builds the project into build/ (or $1), in parallel.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$here/build}"
shift || true
# The editor page is built first: the native build embeds its output.
if [ -f "$here/package.json" ]; then
  ( cd "$here" && npm run --silent build )
fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
