#!/usr/bin/env bash
# With -d, --run adds the measured cost of run() to each report. The number
# differs from run to run, so the report is compared with debug.out byte for
# byte after the number is replaced by N (and the fixture folder by a name); without -d the line never appears
# (every other --run case shows that). A child of --jobs hands the cost over
# like the rest of its record, and the JSON report has it too.
#
# usage: debug.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
here=$(dirname "$0")
actual=$(LV2_PATH=$lv2dir "$vetter" -q --run -d -I "$fixtures/run_clean.lv2" -I "$fixtures/run_faults.lv2" \
  http://example.org/vetter/run_clean http://example.org/vetter/run_faults#nan 2>&1)
status=$?
# The cost as N, and the fixture folder (in the command line that reproduces
# a finding) as @FIXTURES@.
normalise() {
  sed -E -e 's/^    run\(\) cost: [0-9]+\.[0-9] ns per sample$/    run() cost: N ns per sample/' -e "s|$fixtures|@FIXTURES@|g"
}
normalised=$(printf '%s\n' "$actual" | normalise)
if [ "${VETTER_UPDATE:-0}" = 1 ]; then
  printf '%s\n' "$normalised" > "$here/debug.out"
  exit 0
fi
fail=0
if [ "$status" != 1 ]; then
  echo "exit status $status, expected 1"
  fail=1
fi
if ! diff -u "$here/debug.out" <(printf '%s\n' "$normalised"); then
  echo "report differs (expected $here/debug.out, the cost as N)"
  fail=1
fi
# The same report from a child process.
jobs=$(LV2_PATH=$lv2dir "$vetter" -q --run -d --jobs=1 -I "$fixtures/run_clean.lv2" -I "$fixtures/run_faults.lv2" \
  http://example.org/vetter/run_clean http://example.org/vetter/run_faults#nan 2>&1 | normalise)
if [ "$jobs" != "$normalised" ]; then
  echo "--jobs=1 report differs from the one-process report:"
  diff <(printf '%s\n' "$normalised") <(printf '%s\n' "$jobs")
  fail=1
fi
# In JSON, one cost per plugin that ran, on its run subject, in one process
# and from a child; none without -d.
for mode in "" --jobs=1; do
  json=$(LV2_PATH=$lv2dir "$vetter" -q --run -d $mode --format=json -I "$fixtures/run_clean.lv2" \
    -I "$fixtures/run_faults.lv2" http://example.org/vetter/run_clean http://example.org/vetter/run_faults#nan 2>/dev/null)
  costs=$(printf '%s\n' "$json" | grep -cE '^ +"cost_ns_per_sample": [0-9]+(\.[0-9])?,?$')
  if [ "$costs" != 2 ]; then
    echo "JSON ${mode:-in one process}: $costs run costs, expected 2"
    fail=1
  fi
done
plain=$(LV2_PATH=$lv2dir "$vetter" -q --run --format=json -I "$fixtures/run_clean.lv2" \
  http://example.org/vetter/run_clean 2>/dev/null | grep -c cost_ns_per_sample)
if [ "$plain" != 0 ]; then
  echo "JSON without -d has a run cost"
  fail=1
fi
exit $fail
