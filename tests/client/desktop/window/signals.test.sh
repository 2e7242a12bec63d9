#!/usr/bin/env bash
# Termination signals (the end of the desktop session, Ctrl+C, a closed
# terminal) quit as the tray's 退出 does: the tunnel is stopped first, then
# the process ends with 0; a second signal while that waits ends it at once.
# The window layer with a test tunnel (qf-test-shell).
# Usage: signals.test.sh BIN_DIR SHOTS_DIR
set -uo pipefail
bin=$1
shots=$2
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

ready() { wait_for 120 grep -q '"name":"ready"' "$home/out.log"; }

# 1. Each signal with a tunnel that takes a second to come down: it is
# stopped, then the exit with 0.
for sig in TERM INT HUP; do
  mark=$home/tunnel-$sig
  QF_TEST_TUNNEL=$mark start_program qf-test-shell
  ready || fail "SIG$sig: page never reported"
  kill -s "$sig" "$pid"
  if ended_within 90; then
    check "SIG$sig: exit code" 0 "$rc"
  else
    fail "SIG$sig: still running after 90 s"
    stop_program
  fi
  check "SIG$sig: the tunnel stopped first" stopped "$(cat "$mark" 2>/dev/null)"
  grep -q "INFO qfc_desktop: 收到 SIG$sig:按托盘「退出」处理,先断开隧道(最多等 15s)再退出" "$QFC_HOME/qfc.log" &&
    echo "ok: SIG$sig: the log says why" || fail "SIG$sig: no log line"
  check "SIG$sig: tray icon folder removed" "" "$(ls -d "$TMPDIR"/qfc-tray-* 2>/dev/null)"
done

# 2. A tunnel that never ends: the first signal waits for it; a second one
# ends the process at once.
QF_TEST_STUCK=1 start_program qf-test-shell
ready || fail "stuck: page never reported"
t0=$SECONDS
kill -s TERM "$pid"
sleep 3
kill -0 "$pid" 2>/dev/null && echo "ok: the first signal waits for the tunnel" || fail "ended without waiting"
kill -s INT "$pid"
if ended_within 90; then
  check "second signal: exit code" 0 "$rc"
  # Without the second signal the wait for the tunnel would have ended the
  # process 15 s after the first one, and said so.
  echo "second signal: ended $((SECONDS - t0)) s after the first"
  if grep -q '退出:隧道线程 15s 内没退出' "$QFC_HOME/qfc.log"; then
    fail "second signal: the wait for the tunnel ended the process"
  else
    echo "ok: second signal ends before the wait would have"
  fi
else
  fail "still running after a second signal"
  stop_program
fi
grep -q 'ERROR qfc_desktop: 退出途中又收到 SIGINT:不等隧道,立即退出(下次启动会清理残留路由)' "$QFC_HOME/qfc.log" &&
  echo "ok: the second signal's ERROR line" || fail "no ERROR line for the second signal"
check "second signal: tray icon folder removed" "" "$(ls -d "$TMPDIR"/qfc-tray-* 2>/dev/null)"

echo "failures: $failures"
((failures == 0))
