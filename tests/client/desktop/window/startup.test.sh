#!/usr/bin/env bash
# Start-up without what the windowed program needs: no display, no session
# bus. Each fails loudly: "Quillfern 组网客户端启动失败: " and the reason on
# standard error, exit code 101, no window, no process left.
# Usage: startup.test.sh BIN_DIR SHOTS_DIR
set -uo pipefail
bin=$1
shots=$2
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

# start_fails CASE REASON ENV...: runs qf-desktop under `env ENV...` (60 s at
# most: a program that comes up instead is ended) and checks the failure.
start_fails() {
  local case=$1 reason=$2
  shift 2
  local err rc
  err=$(timeout 60 env "$@" "$bin/qf-desktop" 2>&1 >/dev/null)
  rc=$?
  check "$case: exit code" 101 "$rc"
  [[ "$err" == "Quillfern 组网客户端启动失败: "* ]] && echo "ok: $case: the failure on standard error" ||
    fail "$case: standard error: [$err]"
  [[ "$err" == *"$reason"* ]] && echo "ok: $case: names $reason" || fail "$case: [$err] does not name $reason"
  check "$case: one line" 1 "$(printf '%s\n' "$err" | wc -l)"
  check "$case: no window" "" "$(window_id)"
  check "$case: no instance on the bus" no "$(owned && echo yes || echo no)"
}

empty=$(mktemp -d "$home/runtime-XXXXXX")
start_fails "no display" "DISPLAY" -u DISPLAY -u WAYLAND_DISPLAY
# sudo, su or a remote shell: no bus address (and none to find in the
# runtime folder), or one whose bus is gone.
start_fails "no session bus" "D-Bus 会话总线" -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$empty"
start_fails "session bus gone" "D-Bus 会话总线" DBUS_SESSION_BUS_ADDRESS="unix:path=$empty/bus"

echo "failures: $failures"
((failures == 0))
