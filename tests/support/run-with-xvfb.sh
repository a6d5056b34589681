#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb server that this script
# starts and stops. The server picks a free display number itself
# (-displayfd), so any number of these can run side by side.
#   run-with-xvfb.sh <command> [arguments...]
set -uo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run-with-xvfb.sh: Xvfb is not installed (bash scripts/setup.sh installs it)" >&2
  exit 1
fi

dir="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$dir/display" >"$dir/log" 2>&1 &
server=$!

for _ in $(seq 1 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.025
done

if [ ! -s "$dir/display" ]; then
  echo "run-with-xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi

export DISPLAY=":$(tr -d '[:space:]' <"$dir/display")"
"$@"
