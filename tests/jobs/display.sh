#!/usr/bin/env bash
# --open-ui without an X server: vetter starts Xvfb for the run and stops it
# at the end, after a run that ends as usual and after SIGINT or SIGTERM.
#
# usage: display.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
if ! command -v Xvfb >/dev/null; then
  echo "skipped: Xvfb is not installed (scripts/setup.sh installs it)"
  exit 77
fi
export LV2_PATH=$lv2dir
unset DISPLAY
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0

# The Xvfb that vetter (pid $1) started, once it runs.
xvfb_of() {
  for _ in $(seq 500); do
    x=$(pgrep -x -P "$1" Xvfb) && { echo "$x"; return 0; }
    sleep 0.01
  done
  return 1
}

# One run as usual, and one of a UI that hangs in idle, stopped by a signal.
for how in end INT:130 TERM:143; do
  if [ "$how" = end ]; then
    args=(-I "$fixtures/ui_run.lv2" http://example.org/vetter/ui_run/clean)
    want=0
  else
    args=(--timeout=60 -I "$fixtures/ui_run.lv2" http://example.org/vetter/ui_run/hang)
    want=${how#*:}
  fi
  "$vetter" -q --open-ui "${args[@]}" >"$out/out" 2>"$out/err" &
  pid=$!
  if ! xvfb=$(xvfb_of "$pid"); then
    echo "$how: vetter started no Xvfb"
    fail=1
    wait "$pid"
    continue
  fi
  if [ "$how" != end ]; then
    # Let the UI reach its idle.
    sleep 1
    kill -s "${how%:*}" "$pid"
  fi
  wait "$pid"
  status=$?
  if [ "$status" != "$want" ]; then
    echo "$how: exit status $status, expected $want"
    cat "$out/err"
    fail=1
  fi
  if kill -0 "$xvfb" 2>/dev/null; then
    echo "$how: Xvfb $xvfb still runs"
    kill "$xvfb"
    fail=1
  fi
done
exit $fail
