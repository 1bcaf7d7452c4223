#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP to vetter while two children wait forever, one
# URI done but not yet printed and one not started: every child is killed and
# reaped, and vetter ends with the conventional status. The report, in every
# format, still lists every URI in order: those done with their results, the
# others as not checked; the documents say the run was interrupted, and by
# which signal, with the same status. A reader that goes away ends the run
# quietly, and no child is left.
#
# usage: signals.sh VETTER FIXTURES LV2DIR SARIF_SCHEMA
set -u
vetter=$1 fixtures=$2 lv2dir=$3 sarif_schema=$4
here=$(cd "$(dirname "$0")" && pwd)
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
clean=http://example.org/vetter/clean waits=http://example.org/vetter/child_ends#waits
# With two children at a time, the second clean URI is done before the second
# waiting one starts, and the last is never started.
uris=("$clean" "$waits" "$clean" "$waits" "$clean")
states=("$clean:checked" "$waits:not_checked" "$clean:checked" "$waits:not_checked" "$clean:not_checked")
# interrupt SIGNAL STATUS FORMAT: one run stopped by the signal once both
# waiting children have begun to wait.
interrupt() {
  local sig=$1 want=$2 format=$3 ready=$out/ready status children
  rm -rf "$ready" && mkdir "$ready"
  VETTER_FIXTURE_READY=$ready "$vetter" -q --jobs=2 --format="$format" -I "$fixtures/clean.lv2" \
    -I "$fixtures/child_ends.lv2" "${uris[@]}" >"$out/out" 2>"$out/err" &
  local pid=$!
  for _ in $(seq 200); do
    [ "$(find "$ready" -type f | wc -l)" -ge 2 ] && break
    sleep 0.05
  done
  children=$(descendants "$pid" | tr '\n' ' ')
  kill -s "$sig" "$pid"
  wait "$pid"
  status=$?
  if [ "$status" != "$want" ]; then
    echo "SIG$sig ($format): exit status $status, expected $want"
    fail=1
  fi
  if [ "$(find "$ready" -type f | wc -l)" -lt 2 ]; then
    echo "SIG$sig ($format): the waiting children were not seen: $children"
    fail=1
  fi
  for c in $children; do
    if kill -0 "$c" 2>/dev/null; then
      echo "SIG$sig ($format): child $c still runs"
      fail=1
    fi
  done
  if ! python3 "$here/interrupted.py" "$format" "$out/out" "$status" "SIG$sig" "$here/../fixtures/formats/junit.xsd" \
    "$sarif_schema" "${states[@]}"; then
    echo "SIG$sig ($format): the report of the interrupted run is wrong:"
    head -40 "$out/out"
    fail=1
  fi
}
for pair in INT:130 TERM:143 HUP:129; do
  interrupt "${pair%:*}" "${pair#*:}" text
done
interrupt INT 130 json
interrupt TERM 143 sarif
interrupt HUP 129 junit
many=()
for _ in $(seq 50); do many+=("$clean"); done
# A URI of this run's own, to find its processes by.
marker=urn:vetter:signals:$$
"$vetter" -q -I "$fixtures/clean.lv2" -I "$fixtures/hang.lv2" "${many[@]}" http://example.org/vetter/hang "$marker" \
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
