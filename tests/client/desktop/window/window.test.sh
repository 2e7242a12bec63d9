#!/usr/bin/env bash
# The windowed program under Xvfb with a private D-Bus session: the
# "--tunnel-helper" answer, the window, the tray menu over D-Bus, close ->
# hide, "--minimized", the second launch and quit.
# Usage: window.test.sh BIN_DIR SHOTS_DIR
set -uo pipefail
bin=$1
shots=$2
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
start() { start_program qf-desktop "$@"; }
stop() { stop_program; }

# 1. "--tunnel-helper" first: the notice, exit 2, nothing else.
out=$("$bin/qf-desktop" --tunnel-helper 2>&1 >/dev/null)
rc=$?
check "tunnel-helper exit code" 2 "$rc"
check "tunnel-helper notice" "本平台不使用提权辅助进程 / this platform does not use the elevated helper" "$out"
check "tunnel-helper writes no log" "no" "$([[ -e $QFC_HOME/qfc.log ]] && echo yes || echo no)"

# 2. A normal start (also with the option elsewhere or only as a prefix).
for args in "" "--tunnel-helperx" "x --tunnel-helper"; do
  start $args
  if wait_for 120 viewable; then echo "ok: window viewable ($args)"; else fail "no window ($args)"; fi
  if [[ -z "$args" ]]; then
    size=$(xwininfo -id "$(window_id)" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
    check "window inner size" "440x640" "$size"
    check "one window" 1 "$(xdotool search --name '^Quillfern 组网$' | wc -l)"
    # No window manager runs here to enforce it: the hint the window sets.
    check "minimum size hint" "400 by 520" \
      "$(xprop -id "$(window_id)" WM_NORMAL_HINTS | sed -nE 's/.*program specified minimum size: (.*)$/\1/p')"
    check "no maximum size hint" "" \
      "$(xprop -id "$(window_id)" WM_NORMAL_HINTS | grep -i 'maximum size')"
    sleep 8  # let the page render
    import -window root "$shots/window-start.png"
    echo "screenshot: $shots/window-start.png"
    # 3. The tray menu over D-Bus, in order.
    if wait_for 120 menu_object; then
      check "tray menu" "显示,断开连接,退出" "$(menu_labels)"
    else
      fail "no tray menu on the session bus"
    fi
    # 4. Close -> hidden, the process lives; 显示 brings it back focused.
    "$bin/qf-test-wm-delete" "$(window_id)"
    if wait_for 60 hidden; then echo "ok: close hides"; else fail "close did not hide"; fi
    sleep 0.5
    kill -0 "$pid" 2>/dev/null && echo "ok: still running" || fail "process ended on close"
    click "显示"
    if wait_for 60 viewable; then echo "ok: 显示 shows"; else fail "显示 did not show"; fi
    if wait_for 60 focused; then echo "ok: focused"; else fail "not focused after 显示"; fi
    # 断开连接 with no tunnel: the process goes on.
    click "断开连接"
    sleep 0.5
    kill -0 "$pid" 2>/dev/null && echo "ok: 断开连接 keeps running" || fail "ended on 断开连接"
    # 6. A second launch hands over and ends with 0; the first window comes
    # forward. The second launch must end by itself (a hand-over, not a
    # second window that stays): the timeout only keeps a hang from blocking
    # the run, whose 124 fails the exit code check.
    "$bin/qf-test-wm-delete" "$(window_id)"
    if wait_for 60 hidden; then echo "ok: hidden before the second launch"; else fail "close did not hide"; fi
    t0=$SECONDS
    timeout 120 "$bin/qf-desktop" --minimized >/dev/null 2>&1
    rc=$?
    echo "second launch ended after $((SECONDS - t0)) s"
    check "second launch exit code" 0 "$rc"
    if wait_for 60 viewable; then echo "ok: second launch shows the first window"; else fail "first window not shown"; fi
    if wait_for 60 focused; then echo "ok: second launch focuses"; else fail "first window not focused"; fi
    # 7. 退出: exit code 0.
    click "退出"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    wait "$pid"
    check "quit exit code" 0 "$?"
    pid=
    check "tray icon folder removed" "" "$(ls -d "$TMPDIR"/qfc-tray-* 2>/dev/null)"
  else
    stop
  fi
done

# 5. "--minimized" in any position starts hidden with the tray; other
# spellings start normally.
for args in "--minimized" "a --minimized"; do
  start $args
  if wait_for 120 menu_object; then echo "ok: tray present ($args)"; else fail "no tray ($args)"; fi
  check "tray icon private" "drwx------" "$(stat -c %A "$TMPDIR"/qfc-tray-* 2>/dev/null)"
  sleep 2
  if hidden; then echo "ok: hidden ($args)"; else fail "window shown ($args)"; fi
  stop
  check "tray folder removed when ended by a signal" "" "$(ls -d "$TMPDIR"/qfc-tray-* 2>/dev/null)"
done
for args in "-minimized" "--Minimized"; do
  start $args
  if wait_for 120 viewable; then echo "ok: shown ($args)"; else fail "not shown ($args)"; fi
  stop
done

echo "failures: $failures"
((failures == 0))
