# Sourced: xvfb_start starts a private Xvfb ($xvfb_pid, its display name in
# $xvfb_display); false, with a FAIL line, when it did not come up within a
# minute. Xvfb gets a parent-death signal, so it ends with the shell that
# started it even when that is killed outright (a test's timeout), which
# xvfb-run's own clean-up misses.
xvfb_start() {
  local display_file
  display_file=$(mktemp)
  setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 600); do # up to a minute on a busy machine
    [[ -s $display_file ]] && break
    sleep 0.1
  done
  xvfb_display=
  [[ -s $display_file ]] && xvfb_display=":$(head -n 1 "$display_file")"
  rm -f "$display_file"
  if [[ -z $xvfb_display ]]; then
    echo "FAIL: Xvfb did not start"
    return 1
  fi
}
