#!/usr/bin/env bash
# A close request hides the window while a tray host shows the tray icon
# (its 显示 brings the window back). Where no host does (no status-notifier
# watcher, or one that no host watches), nothing could bring the window
# back and 退出 is out of reach: the close quits as 退出 does (the tunnel
# stopped first, exit code 0) and the log says why.
# Usage: close_quit.test.sh BIN_DIR SHOTS_DIR
set -uo pipefail
bin=$1
shots=$2
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
export QF_TRAY_HOST=none
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

ready() { wait_for 120 grep -q '"name":"ready"' "$home/out.log"; }

# 1. With a tray host: the icon reaches it; a close only hides.
start_tray_host
QF_TEST_TUNNEL=$home/tunnel-host start_program qf-test-shell
ready || fail "page never reported"
wait_for 60 viewable || fail "no window"
if wait_for 60 grep -q '^item ' "$home/tray-host.log"; then echo "ok: the tray icon reached the host"; else
  fail "no tray item registered with the host"
fi
"$bin/qf-test-wm-delete" "$(window_id)"
if wait_for 60 hidden; then echo "ok: close hides"; else fail "close did not hide"; fi
sleep 3
kill -0 "$pid" 2>/dev/null && echo "ok: still running with a tray" || fail "ended on close with a tray"
check "tunnel untouched" "" "$(cat "$home/tunnel-host" 2>/dev/null)"
import -window root "$shots/close-with-tray.png"
click "显示"
if wait_for 60 viewable; then echo "ok: 显示 shows"; else fail "显示 did not show"; fi
stop_program
stop_tray_host

# 2. No tray host: the close quits.
for host in none no-host; do
  [[ $host == no-host ]] && start_tray_host --no-host
  mark=$home/tunnel-$host
  : >"$QFC_HOME/qfc.log" 2>/dev/null
  QF_TEST_TUNNEL=$mark start_program qf-test-shell
  ready || fail "$host: page never reported"
  wait_for 60 viewable || fail "$host: no window"
  "$bin/qf-test-wm-delete" "$(window_id)"
  if ended_within 90; then
    check "$host: exit code" 0 "$rc"
  else
    fail "$host: still running 90 s after the close"
    stop_program
  fi
  check "$host: the tunnel stopped first" stopped "$(cat "$mark" 2>/dev/null)"
  grep -q 'WARN qfc_desktop: 关闭窗口就退出程序:' "$QFC_HOME/qfc.log" && echo "ok: $host: the log says why" ||
    fail "$host: no WARN line"
  grep 'WARN qfc_desktop: 关闭窗口就退出程序:' "$QFC_HOME/qfc.log" | head -1
  check "$host: tray icon folder removed" "" "$(ls -d "$TMPDIR"/qfc-tray-* 2>/dev/null)"
  stop_tray_host
done

echo "failures: $failures"
((failures == 0))
