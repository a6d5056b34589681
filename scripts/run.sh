#!/usr/bin/env bash
# The main job: sets up the machine, builds, and renders the built-in test
# signal (or --in FILE) through the plug-in Pentamor.clap, loaded by the
# command-line CLAP host, to out/pentamor.wav, printing the levels and the
# render speed. Extra arguments go to the host (try --help).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build"
mkdir -p "$here/out"
exec "$here/build/tools/pentamor-host" --out "$here/out/pentamor.wav" "$@"
