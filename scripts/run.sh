#!/usr/bin/env bash
# The main job: sets up the machine, builds, and renders the built-in test
# signal through the signal chain to out/pentamor.wav, printing the meter
# events. Extra arguments go to the renderer (try --help).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build"
mkdir -p "$here/out"
exec "$here/build/tools/pentamor-render" --output "$here/out/pentamor.wav" "$@"
