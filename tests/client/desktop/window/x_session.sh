#!/usr/bin/env bash
# Runs COMMAND under a private Xvfb display and D-Bus session. Xvfb gets a
# parent-death signal, so it ends with this script even when the script is
# killed outright (a test's timeout), which xvfb-run's own clean-up misses.
# Usage: x_session.sh COMMAND...
set -uo pipefail
display_file=$(mktemp)
xvfb=
finish() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -f "$display_file"
}
trap finish EXIT
setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
for _ in $(seq 600); do # up to a minute on a busy machine
  [[ -s $display_file ]] && break
  sleep 0.1
done
if [[ ! -s $display_file ]]; then
  echo "FAIL: Xvfb did not start"
  exit 1
fi
DISPLAY=":$(head -n 1 "$display_file")"
export DISPLAY
dbus-run-session -- "$@"
