#!/usr/bin/env bash
# The real program and page against the stand-in controller: a device logged
# in beforehand through the client operations; the page's own calls (the
# exits list on load, the timed mapping list) reach the controller.
# Usage: real.test.sh BIN_DIR SHOTS_DIR SOURCE_DIR
set -uo pipefail
bin=$1
shots=$2
src=$3
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

controller_start "$src"
start_program qf-desktop
if wait_for 120 viewable; then echo "ok: window"; else fail "no window"; fi
if wait_for 120 has_request exits; then echo "ok: the page's exits call reached the controller"; else
  fail "no exits request"
fi
sleep 4
import -window root "$shots/real-main.png"
echo "screenshot: $shots/real-main.png"
# The page lists the mappings at load and every 15 s.
if wait_for 120 has_request maps/list; then echo "ok: maps_list reached the controller"; else
  fail "no maps/list request"
fi
stop_program
echo "failures: $failures"
((failures == 0))
