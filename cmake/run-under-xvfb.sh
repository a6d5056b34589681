#!/usr/bin/env bash
# Runs a command under a private X server: Debian's xvfb-run with a free
# display number (-a). Parallel test runs can pick the same free number at
# once, and then one server fails to start; the command is then started
# again on another number. A marker file tells a server that never started
# apart from a command that ran and failed.
set -u
marker="$(mktemp)"
trap 'rm -f "$marker"' EXIT

# -noreset: the server does not reset when its last client goes; a test that
# connects right after another closed its only connection would otherwise
# meet a server in the middle of a reset and be refused.
for attempt in 1 2 3 4 5; do
  rm -f "$marker"
  xvfb-run -a -n $((100 + RANDOM % 9000)) -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
    bash -c 'touch "$0" && exec "$@"' "$marker" "$@"
  status=$?
  if [ -e "$marker" ]; then
    exit $status
  fi
  echo "run-under-xvfb: the X server did not start (attempt $attempt)" >&2
  sleep 0.$((RANDOM % 9 + 1))
done
exit 1
