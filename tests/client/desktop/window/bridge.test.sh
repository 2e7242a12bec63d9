#!/usr/bin/env bash
# The page bridge with a test page (qf-test-shell): replies with sorted keys,
# rejections as plain texts, the not-found text, "tunnel-exited" from the
# tray, local storage across a restart, a refused navigation, and the tray's
# quit while a tunnel never stops.
# Usage: bridge.test.sh BIN_DIR SHOTS_DIR
set -uo pipefail
bin=$1
shots=$2
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

# A loopback server that records every request it gets.
python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(sys.argv[1], "a").write(self.path + "\n")
        self.send_response(200); self.end_headers(); self.wfile.write(b"remote")
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
' "$home/requests" >"$home/port" &
server=$!
wait_for 60 test -s "$home/port"
port=$(head -1 "$home/port")

export QF_TEST_NAV_URL="http://127.0.0.1:$port/steal"
start_program qf-test-shell
if wait_for 120 grep -q '"name":"ready"' "$home/out.log"; then echo "ok: page ready"; else fail "page never reported"; fi
ready=$(grep '"name":"ready"' "$home/out.log" | head -1)
field() { echo "$ready" | python3 -c "import json,sys; print(json.load(sys.stdin)['value'].get('$1'))"; }
check "sorted keys through invoke" '{"a":{"c":0,"d":1},"b":2}' "$(field echo)"
check "rejection is the plain text" "先连接到网关,再建临时映射" "$(field map_add)"
check "rejection type" "string" "$(field map_add_type)"
check "unknown command" "没有这个命令:no_such_command" "$(field unknown)"
check "status keys in order" "can_elevate,connected,device_name,gateway,last_error,last_member_id,log,log_path,logged_in,map_stats,maps,phase,platform,privileged,server,state_dir,tunnel_ip,username" "$(field status_keys)"
check "nothing else offered" "" "$(field hidden)"
check "no stored server at first" "None" "$(field stored)"
if wait_for 60 grep -q '"name":"still-here"' "$home/out.log"; then
  check "navigation refused" '"qfc://app/index.html"' "$(grep '"name":"still-here"' "$home/out.log" | head -1 | sed -E 's/.*"value":("[^"]*").*/\1/')"
else
  fail "page gone after the navigation attempt"
fi
check "loopback server saw no request" "" "$(cat "$home/requests" 2>/dev/null)"
import -window root "$shots/bridge-probe.png"

# The tray's 断开连接 with no tunnel: "tunnel-exited" with "".
wait_for 120 menu_object
click "断开连接"
if wait_for 60 grep -q '"name":"tunnel-exited"' "$home/out.log"; then
  check "tunnel-exited payload" '{"name":"tunnel-exited","value":""}' "$(grep '"name":"tunnel-exited"' "$home/out.log" | head -1)"
else
  fail "no tunnel-exited event"
fi
stop_program

# Local storage survives a restart.
unset QF_TEST_NAV_URL
start_program qf-test-shell
wait_for 120 grep -q '"name":"ready"' "$home/out.log"
ready=$(grep '"name":"ready"' "$home/out.log" | head -1)
check "local storage after restart" "https://remembered.example" "$(field stored)"
stop_program

# 退出 with a tunnel thread that never ends: the ERROR line, then exit 0
# after the 15 s wait (not before it; the upper bound only catches a hang).
QF_TEST_STUCK=1 start_program qf-test-shell
wait_for 120 grep -q '"name":"ready"' "$home/out.log"
wait_for 120 menu_object
t0=$SECONDS
click "退出"
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
wait "$pid"
rc=$?
pid=
check "quit exit code with a stuck tunnel" 0 "$rc"
took=$((SECONDS - t0))
((took >= 14 && took <= 90)) && echo "ok: quit after ${took}s" || fail "quit took ${took}s"
grep -q 'ERROR qfc_desktop: 退出:隧道线程 15s 内没退出,强制退出(下次启动会清理残留路由)' "$QFC_HOME/qfc.log" &&
  echo "ok: quit's ERROR line" || fail "no ERROR line in qfc.log"

kill "$server" 2>/dev/null
echo "failures: $failures"
((failures == 0))
