#!/usr/bin/env bash
# The fixtures' plugins on one command line give the same report, the same
# standard error and the same exit status whether their children run one at a
# time, four at once or one per CPU; and, but for the plugins that crash, the
# same as in vetter's own process.
#
# usage: run.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
# Every fixture bundle but those whose children hang, wait out a time limit
# or end outside any step.
bundles=$(mktemp -d)
for b in "$fixtures"/*.lv2; do
  case $(basename "$b") in hang.lv2 | slow_steps.lv2 | child_ends.lv2) ;; *) ln -s "$b" "$bundles/" ;; esac
done
export LV2_PATH=$lv2dir:$bundles
# The crash fixtures leave lilv's half-done work behind, and the Gtk UI's
# library Gtk's constructors' (sanitizer builds).
here=$(cd "$(dirname "$0")" && pwd)
suppressions=$(mktemp)
cat "$here/../fixtures/crash/lsan.supp" "$here/../fixtures/ui_run_gtk/lsan.supp" >"$suppressions"
export LSAN_OPTIONS="suppressions=$suppressions:fast_unwind_on_malloc=0:print_suppressions=0"
args=(-q -S all)
# Less the one whose default state never ends, which only the time limit stops.
mapfile -t uris < <(lv2ls | sort | grep -v 'crash#state_loop')
uris+=(urn:vetter:unknown)
echo "${#uris[@]} plugin URIs"

out=$(mktemp -d)
trap 'rm -rf "$out" "$bundles" "$suppressions"' EXIT
run() {
  local name=$1
  shift
  "$vetter" "$@" "${args[@]}" "${uris[@]}" >"$out/$name.out" 2>"$out/$name.err"
  echo $? >"$out/$name.status"
}
run single
run jobs1 --jobs=1
run jobs4 --jobs=4
# Plugins whose code does not crash give the same report when checked in
# vetter's own process; not the one whose data makes lilv complain with
# control characters, which a child's standard error escapes on its way
# through the parent and vetter's own process leaves as lilv writes it; nor
# the one that prints what its fresh memory holds, which only children fill;
# nor those that signal, trace or write into the process that forked them,
# which in vetter's own process is this script's, and no fence stands between.
uris_all=("${uris[@]}")
mapfile -t uris < <(printf '%s\n' "${uris_all[@]}" |
  grep -v -e '/crash#' -e '/run_crash' -e '/run_steps#' -e '/hostile_text$' -e '/host/fresh$' -e '/hostile#' -e '/hostile_')
run calm --jobs=4
run in_process --in-process
uris=("${uris_all[@]}")

fail=0
# same BASE OTHER: the two runs printed the same bytes and ended alike.
same() {
  for f in out err status; do
    if ! cmp -s "$out/$1.$f" "$out/$2.$f"; then
      echo "the $2 run differs from the $1 run in $f:"
      diff "$out/$1.$f" "$out/$2.$f" | head -20
      fail=1
    fi
  done
}
same calm in_process
same single jobs1
same single jobs4
headers=$(grep -c '^<' "$out/single.out")
if [ "$headers" -lt 20 ]; then
  echo "only $headers plugin reports"
  fail=1
fi
exit $fail
