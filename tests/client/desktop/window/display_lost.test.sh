#!/usr/bin/env bash
# The end of the display (a logout ends the X server, often before any
# signal arrives) quits as the tray's 退出 does: the tunnel is stopped and
# waited for as long as 退出 waits, the controller is told, the log says
# why, the tray icon's folder goes, and the exit code is 0. The window layer
# with a test tunnel (qf-test-shell) on an X server of its own, which the
# test then ends; a device logged in to the stand-in controller. The
# session's SIGTERM that follows the display's end joins that quit.
# Usage: display_lost.test.sh BIN_DIR SHOTS_DIR SOURCE_DIR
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
source "$here/xvfb.sh"

ready() { wait_for 120 grep -q '"name":"ready"' "$home/out.log"; }
controller_start "$src"

# Each case: the tunnel the program runs when its display ends, and the
# ERROR line expected once the wait is over ("" for none).
#   stops   ends on its stop flag after a second of teardown
#   joined  the same, its teardown held until the test lets it end; the
#           session's SIGTERM comes while it runs (an X11 logout ends the
#           display first) and joins the quit instead of cutting it short
#   stuck   never ends: 退出's wait (15 s) bounds the quit
stuck_line='ERROR qfc_desktop: 退出:隧道线程 15s 内没退出,强制退出(下次启动会清理残留路由)'
warn_line='WARN qfc_desktop: 和图形显示\(:[0-9.]+\)的连接断了:按托盘「退出」处理,先断开隧道\(最多等 15s\)再退出$'
joined_line='INFO qfc_desktop: 收到 SIGTERM:退出已经在进行,接着等它断开隧道(最多等 15s)再退出;再收到一次就立即退出'
# True once the joined line is in the log or the program is gone.
joined_or_gone() { grep -qF "$joined_line" "$QFC_HOME/qfc.log" || ! kill -0 "$pid" 2>/dev/null; }
for tunnel in stops joined stuck; do
  mark=$home/tunnel-$tunnel
  release=$home/release-$tunnel
  : >"$QFC_HOME/qfc.log" 2>/dev/null
  curl -s --noproxy "*" -X POST "$control/requests/clear" -d '{}' >/dev/null
  xvfb_start || continue
  case $tunnel in
    stops) DISPLAY=$xvfb_display QF_TEST_LOGGED_IN=1 QF_TEST_TUNNEL=$mark start_program qf-test-shell ;;
    joined)
      DISPLAY=$xvfb_display QF_TEST_LOGGED_IN=1 QF_TEST_TUNNEL=$mark QF_TEST_HOLD=$release \
        start_program qf-test-shell
      ;;
    stuck) DISPLAY=$xvfb_display QF_TEST_LOGGED_IN=1 QF_TEST_STUCK=1 start_program qf-test-shell ;;
  esac
  ready || fail "$tunnel: page never reported"
  wait_for 60 compgen -G "$TMPDIR/qfc-tray-*" || fail "$tunnel: no tray icon folder"
  kill "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null
  if [[ $tunnel == joined ]]; then
    wait_for 120 grep -qE "$warn_line" "$QFC_HOME/qfc.log" || fail "joined: the quit of the lost display never began"
    kill -s TERM "$pid"
    wait_for 120 joined_or_gone
    if kill -0 "$pid" 2>/dev/null; then echo "ok: joined: SIGTERM did not end the teardown"; else
      fail "joined: SIGTERM ended the program during the teardown"
    fi
    grep -qF "$joined_line" "$QFC_HOME/qfc.log" && echo "ok: joined: the log says the signal joined" ||
      fail "joined: no INFO line of the joined signal"
    touch "$release"
  fi
  if ended_within 120; then
    check "$tunnel: exit code" 0 "$rc"
  else
    fail "$tunnel: still running 120 s after its display ended"
    stop_program
  fi
  grep -qE "$warn_line" "$QFC_HOME/qfc.log" && echo "ok: $tunnel: the WARN line says why" ||
    fail "$tunnel: no WARN line naming the lost display"
  check "$tunnel: tray icon folder removed" "" "$(ls -d "$TMPDIR"/qfc-tray-* 2>/dev/null)"
  if [[ $tunnel != stuck ]]; then
    check "$tunnel: the tunnel stopped before the end" stopped "$(cat "$mark" 2>/dev/null)"
    check "$tunnel: the controller was told" 1 "$(requested disconnect)"
    grep -qF "$stuck_line" "$QFC_HOME/qfc.log" && fail "$tunnel: the wait ran out"
    grep -qF '不等隧道' "$QFC_HOME/qfc.log" && fail "$tunnel: ended without waiting for the tunnel"
  else
    grep -qF "$stuck_line" "$QFC_HOME/qfc.log" && echo "ok: stuck: the wait ran out, then the exit" ||
      fail "stuck: no ERROR line of the wait"
  fi
done

echo "failures: $failures"
((failures == 0))
