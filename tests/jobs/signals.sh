#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP to vetter while a child hangs: every child is
# killed and reaped, the reports completed by then are printed, and vetter ends
# with the conventional status. A reader that goes away ends the run quietly,
# and no child is left.
#
# usage: signals.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
export LV2_PATH=$lv2dir
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0
# descendants PID: every process below PID.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
for pair in INT:130 TERM:143 HUP:129; do
  sig=${pair%:*} want=${pair#*:}
  "$vetter" -q --jobs=2 -I "$fixtures/clean.lv2" -I "$fixtures/hang.lv2" http://example.org/vetter/clean \
    http://example.org/vetter/hang http://example.org/vetter/hang >"$out/out" 2>"$out/err" &
  pid=$!
  # Wait until both hanging children are running: forked from the one that
  # loaded their library, itself vetter's child.
  for _ in $(seq 100); do
    [ "$(descendants "$pid" | wc -l)" -ge 3 ] && break
    sleep 0.05
  done
  children=$(descendants "$pid" | tr '\n' ' ')
  kill -s "$sig" "$pid"
  wait "$pid"
  status=$?
  if [ "$status" != "$want" ]; then
    echo "SIG$sig: exit status $status, expected $want"
    fail=1
  fi
  if [ "$(echo $children | wc -w)" -lt 3 ]; then
    echo "SIG$sig: the hanging children were not seen: $children"
    fail=1
  fi
  for c in $children; do
    if kill -0 "$c" 2>/dev/null; then
      echo "SIG$sig: child $c still runs"
      fail=1
    fi
  done
  if [ "$(head -1 "$out/out")" != "<http://example.org/vetter/clean>" ]; then
    echo "SIG$sig: the report done before the signal is missing"
    fail=1
  fi
done
clean=()
for _ in $(seq 50); do clean+=(http://example.org/vetter/clean); done
# A URI of this run's own, to find its processes by.
marker=urn:vetter:signals:$$
"$vetter" -q -I "$fixtures/clean.lv2" -I "$fixtures/hang.lv2" "${clean[@]}" http://example.org/vetter/hang "$marker" \
  2>"$out/err" | head -1 >/dev/null
status=${PIPESTATUS[0]}
if [ "$status" != 141 ] || [ -s "$out/err" ]; then
  echo "closed pipe: exit status $status (expected 141), standard error:"
  head -5 "$out/err"
  fail=1
fi
sleep 0.2
if pgrep -f -- "$marker" >/dev/null; then
  echo "closed pipe: a child is left"
  fail=1
fi
exit $fail
