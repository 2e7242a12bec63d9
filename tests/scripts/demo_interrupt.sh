#!/usr/bin/env bash
# scripts/demo interrupted as Ctrl+C would at three steps (before the login,
# after the registration, while connected): every time the run ends with a
# failure and leaves nothing behind: no namespace of the run, no process it
# started, no work folder.
# Usage: demo_interrupt.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for step in login gateway connected; do
  before=$failures
  pids=$(mktemp /tmp/qf-demo-pids-XXXXXX)
  # In the foreground: a background job of a script ignores SIGINT.
  QF_BUILD_DIR=$build QF_DEMO_OUT=$build/demo-interrupt QF_DEMO_PIDS=$pids QF_DEMO_INTERRUPT_AT=$step \
    "$src/scripts/demo" --check >"$pids.log" 2>&1
  rc=$?
  run=$(grep -aoE 'run qfdemo-[0-9]+' "$pids.log" | head -1 | grep -oE '[0-9]+$')
  [[ -n $run ]] || fail "$step: the run did not say its name"
  sed "s/^/  [$step] /" "$pids.log" | tail -8
  [[ $rc -ne 0 ]] || fail "$step: the interrupted run exited 0"
  grep -aq "stopping (step: $step)" "$pids.log" || fail "$step: the run did not stop at that step"
  left=$(ip netns list | awk '{print $1}' | grep -E "^qfdemo-$run-" || true)
  [[ -z $left ]] || fail "$step: namespaces left: $left"
  for pid in $(cat "$pids"); do
    kill -0 "$pid" 2>/dev/null && fail "$step: process $pid ($(tr '\0' ' ' </proc/$pid/cmdline 2>/dev/null)) left"
  done
  [[ $(wc -l <"$pids") -gt 0 ]] || fail "$step: no process was started"
  work=$(ls -d /tmp/qfdemo-$run-* 2>/dev/null)
  [[ -z $work ]] || fail "$step: work folder left: $work"
  ((failures == before)) && echo "ok: interrupted at $step, $(wc -l <"$pids") processes started, nothing left"
  rm -f "$pids" "$pids.log"
done
echo "failures: $failures"
((failures == 0))
