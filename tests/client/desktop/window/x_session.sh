#!/usr/bin/env bash
# Runs COMMAND under a private Xvfb display and D-Bus session.
# Usage: x_session.sh COMMAND...
set -uo pipefail
source "$(dirname "$0")/xvfb.sh"
xvfb_pid=
finish() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap finish EXIT
xvfb_start || exit 1
export DISPLAY=$xvfb_display
dbus-run-session -- "$@"
