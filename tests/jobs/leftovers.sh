#!/usr/bin/env bash
# A library whose constructor starts a process in a session of its own, which
# outlives the process that loaded the library: once vetter has ended, no
# such process is left, whether the library was loaded by a server for both
# of its plugins or by the one child of a lone plugin.
#
# usage: leftovers.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
export LV2_PATH=$lv2dir
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0
plugins=(http://example.org/vetter/hostile_daemon#a http://example.org/vetter/hostile_daemon#b)
for run in both lone; do
  pids=$out/$run.pids
  : >"$pids"
  args=("${plugins[@]}")
  [ "$run" = lone ] && args=("${plugins[0]}")
  HOSTILE_DAEMON_PIDS=$pids "$vetter" -q -I "$fixtures/hostile_daemon.lv2" "${args[@]}" >"$out/out" 2>"$out/err"
  status=$?
  if [ "$status" != 0 ]; then
    echo "$run: exit status $status"
    cat "$out/out" "$out/err"
    fail=1
  fi
  if [ ! -s "$pids" ]; then
    echo "$run: the constructor started no process, so nothing was tested"
    fail=1
  fi
  while read -r pid; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "$run: process $pid, started by the library, outlived vetter"
      kill -9 "$pid"
      fail=1
    fi
  done <"$pids"
done
exit "$fail"
