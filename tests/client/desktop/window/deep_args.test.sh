#!/usr/bin/env bash
# A page message nested 100,000 deep through the real bridge: the program
# answers with the argument error and goes on serving the page.
# Usage: deep_args.test.sh BIN_DIR SHOTS_DIR
set -uo pipefail
bin=$1
shots=$2
if [[ -z "${QF_WINDOW_SESSION:-}" ]]; then
  export QF_WINDOW_SESSION=1
  exec bash "$(dirname "$0")/x_session.sh" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"

QF_TEST_DEEP=1 start_program qf-test-shell
if wait_for 60 grep -q '"name":"deep"' "$home/out.log"; then
  deep=$(grep '"name":"deep"' "$home/out.log" | head -1)
  check "deep message refused" '{"ok":false,"value":"命令 connect 的参数 memberId 不对:嵌套超过 32 层"}' \
    "$(echo "$deep" | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["value"]["reply"], ensure_ascii=False, separators=(",", ":")))')"
  check "status answered afterwards" object \
    "$(echo "$deep" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["status_after"])')"
else
  fail "no answer to the deep message"
fi
kill -0 "$pid" 2>/dev/null && echo "ok: still running" || fail "the program ended"
stop_program

echo "failures: $failures"
((failures == 0))
