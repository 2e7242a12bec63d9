# Shared by the window tests (sourced inside the Xvfb + D-Bus session).
mkdir -p "$shots"
home=$(mktemp -d /tmp/qf-window-XXXXXX)
export QFC_HOME=$home/state
export QF_LOG=info
export NO_AT_BRIDGE=1
# The tray icon's private folder goes here.
export TMPDIR=$home/tmp
mkdir -p "$TMPDIR"
failures=0
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() { # check DESCRIPTION EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then echo "ok: $1"; else fail "$1: expected [$2], got [$3]"; fi
}
# wait_for SECONDS COMMAND...: true once the command succeeds
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
# ended_within SECONDS: true once the started program ended ($rc: its exit
# code); SECONDS is a guard against a hang.
ended_within() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      rc=$?
      pid=
      return 0
    fi
    sleep 0.1
  done
  return 1
}
window_id() { xdotool search --name "${QF_WINDOW_TITLE:-^Quillfern 组网\$}" 2>/dev/null | head -1; }
viewable() {
  local id
  id=$(window_id)
  [[ -n "$id" ]] && xwininfo -id "$id" </dev/null 2>/dev/null | grep -q 'Map State: IsViewable'
}
hidden() { ! viewable; }
focused() {
  local id
  id=$(window_id)
  [[ -n "$id" && "$(xdotool getwindowfocus 2>/dev/null)" == "$id" ]]
}
owned() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner zv.orrery.qfc 2>/dev/null | grep -q true; }
# A desktop's tray: the status-notifier watcher with a host registered, as
# a panel provides it; QF_TRAY_HOST=none before sourcing starts none
# (start_tray_host --no-host: a watcher that no host watches).
tray_host_pid=
start_tray_host() {
  # Emptied here, not by the background job's redirection: that runs only
  # once the job is scheduled, and a wait begun before it would read the
  # last run's lines.
  : >"$home/tray-host.log"
  "$bin/qf-test-tray-host" "$@" >>"$home/tray-host.log" 2>&1 &
  tray_host_pid=$!
  wait_for 60 grep -q '^ready$' "$home/tray-host.log" || fail "tray host did not start"
}
stop_tray_host() {
  [[ -n "$tray_host_pid" ]] && kill "$tray_host_pid" 2>/dev/null && wait "$tray_host_pid" 2>/dev/null
  tray_host_pid=
}
[[ "${QF_TRAY_HOST:-}" == none ]] || start_tray_host
# start_program NAME ARGS...: runs bin/NAME in the background ($pid)
start_program() {
  local name=$1
  shift
  # Emptied before the start, as above: a "ready" left from the last run
  # would otherwise send the next signal to a program still starting up.
  : >"$home/out.log"
  : >"$home/err.log"
  "$bin/$name" "$@" >>"$home/out.log" 2>>"$home/err.log" &
  pid=$!
}
stop_program() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  wait_for 60 bash -c "! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner zv.orrery.qfc | grep -q true"
}
# controller_start SOURCE_DIR: the stand-in controller ($url, $control) with
# one user, and a device logged in to it beforehand through the client
# operations; its request log starts empty.
controller_start() {
  mkdir -p "$home/ctl"
  python3 "$1/tests/client/controller.py" --dir "$home/ctl" --user "alice:correct horse" >"$home/ctl.out" &
  wait_for 120 grep -q control_port "$home/ctl.out" || fail "controller did not start"
  local info
  info=$(grep control_port "$home/ctl.out" | head -1)
  ctl_info() { echo "$info" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
  url="https://127.0.0.1:$(ctl_info port)"
  control="http://127.0.0.1:$(ctl_info control_port)"
  "$bin/qf-test-login" "$url" "$(ctl_info fingerprint)" alice "correct horse" || fail "login beforehand"
  curl -s --noproxy "*" -X POST "$control/requests/clear" -d '{}' >/dev/null
}
# requested OP: how many calls of OP ("exits", "maps/list") reached the controller
requested() {
  curl -s --noproxy "*" "$control/requests" |
    python3 -c "import json,sys; print(sum(r['path'] == '/api/mesh-client/v1/$1' for r in json.load(sys.stdin)))"
}
has_request() { [[ "$(requested "$1")" -ge 1 ]]; }
# The tray menu's D-Bus object: "<bus name> <path>".
menu_object() {
  local name path
  name=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner zv.orrery.qfc 2>/dev/null | sed -E "s/^\('([^']*)',\)$/\1/")
  [[ -n "$name" ]] || return 1
  path=$(gdbus introspect --session --dest "$name" --object-path / --recurse 2>/dev/null |
    grep -oE 'node /org/ayatana/NotificationItem/[^ ]*/Menu' | head -1 | sed -E 's/^node //')
  [[ -n "$path" ]] || return 1
  echo "$name $path"
}
menu_labels() {
  local obj
  obj=$(menu_object) || return 1
  set -- $obj
  gdbus call --session --dest "$1" --object-path "$2" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]' |
    grep -oE "'label': <'[^']*'>" | sed -E "s/'label': <'([^']*)'>/\1/" | grep -v '^Label Empty$' | paste -sd,
}
# click LABEL: the dbusmenu "clicked" event on the item with that label
click() {
  local obj layout id
  obj=$(menu_object) || return 1
  set -- $obj "$1"
  layout=$(gdbus call --session --dest "$1" --object-path "$2" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
  id=$(echo "$layout" | grep -oE "\(([0-9]+), \{'label': <'$3'>" | grep -oE '^\([0-9]+' | tr -d '(')
  [[ -n "$id" ]] || return 1
  gdbus call --session --dest "$1" --object-path "$2" --method com.canonical.dbusmenu.Event -- "$id" "'clicked'" '<int32 0>' 'uint32 0' >/dev/null
}
