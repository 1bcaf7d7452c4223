#!/usr/bin/env bash
# With -d every runtime finding is followed by the command line that plays
# only its run. Each such line of the fault fixtures is run as a shell would
# run it (with this build's binary) and must report the same finding, word
# for word; the JSON report names the same rate, block length, seed and
# phase. --repeat names the seed each finding was seen with, and two runs of
# one seed give the same bytes.
#
# usage: reproduce.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
export LV2_PATH=$lv2dir
fail=0
faults=(nan overrun denormal unwritten input in_place malloc mutex rates state_changed state_lost state_gained
  state_unsaved state_refused)
uris=()
for f in "${faults[@]}"; do uris+=("http://example.org/vetter/run_faults#$f"); done
# The replays: output that differs between instances, after activate() and on
# two threads.
for f in uninit uninit_voice kept shared; do uris+=("http://example.org/vetter/run_replays#$f"); done

# Every plugin of the runtime fixtures, the bundles given as arguments (so
# that the command lines must name them with -I), a crash in run() among them.
bundles=("$fixtures"/run_*.lv2)
report=$("$vetter" -q --run -d "${bundles[@]}" 2>/dev/null)
lines=$(grep -c '^              reproduce: vetter ' <<<"$report")
if [ "$lines" -lt 20 ]; then
  echo "$lines command lines to reproduce a finding, expected at least 20 over the runtime fixtures"
  fail=1
fi
# Each runtime finding has one.
bare=$(awk '
  function judge() { if (runtime && !line) print entry }
  /^    \[/ { judge(); entry = $0; runtime = ($0 ~ /\]  Run / && $0 !~ /PASS/); line = 0 }
  /^              reproduce: / { line = 1 }
  END { judge() }' <<<"$report")
if [ -n "$bare" ]; then
  echo "runtime findings without a command line to reproduce them:"
  echo "$bare"
  fail=1
fi
if ! grep -qF 'crashed with SIGSEGV in run (44100 Hz, block of 1, noise, seed 0)' <<<"$report"; then
  echo "the crash does not name its place in the runs:"
  echo "$report"
  fail=1
fi

# Each finding's message is the line after the entry's head. How many calls
# run() made in all depends on how much was run, so "N calls" is not compared.
calls() { sed -E 's/: [0-9]+ calls?, the first/: N calls, the first/'; }
message=
while IFS= read -r line; do
  case $line in
  "              reproduce: vetter "*)
    command=${line#"              reproduce: vetter "}
    again=$(eval "\"\$vetter\" -q $command" 2>/dev/null | calls)
    if ! grep -qxF -- "$message" <<<"$again"; then
      echo "\`vetter $command' does not report:"
      echo "$message"
      echo "but:"
      echo "$again"
      fail=1
    fi
    ;;
  "    ["*) message= ;;
  "              "[!\ ]*) [ -z "$message" ] && message=$(calls <<<"$line") ;;
  esac
done <<<"$report"

# JSON: the place of every runtime finding, and the command line with -d.
json=$("$vetter" -q --run -d --format=json -I "$fixtures/run_faults.lv2" \
  http://example.org/vetter/run_faults#denormal http://example.org/vetter/run_faults#state_changed 2>/dev/null)
for want in '"rate": 44100' '"block_length": 1' '"phase": "silence"' '"rate": 48000' '"phase": "state"' \
  '"seed": 0' '"reproduce": "vetter --run -I '; do
  if ! grep -qF -- "$want" <<<"$json"; then
    echo "the JSON report has no $want"
    fail=1
  fi
done
if "$vetter" -q --run --format=json -I "$fixtures/run_faults.lv2" http://example.org/vetter/run_faults#nan 2>/dev/null |
  grep -q '"reproduce"'; then
  echo "the JSON report without -d has a command line to reproduce"
  fail=1
fi

# --repeat plays seeds in turn from --seed; a finding that every seed shows
# is the first seed's, and a run of one seed gives the same bytes twice.
repeated=$("$vetter" -q --run --seed=41 --repeat=3 -I "$fixtures/run_faults.lv2" \
  http://example.org/vetter/run_faults#nan 2>/dev/null)
if ! grep -q 'noise, seed 41$' <<<"$repeated"; then
  echo "--seed=41 --repeat=3 does not name seed 41:"
  echo "$repeated"
  fail=1
fi
first=$("$vetter" -q --run --seed=7 -I "$fixtures/run_faults.lv2" "${uris[@]}" 2>&1)
second=$("$vetter" -q --run --seed=7 -I "$fixtures/run_faults.lv2" "${uris[@]}" 2>&1)
if [ "$first" != "$second" ]; then
  echo "two runs with --seed=7 differ:"
  diff <(printf '%s\n' "$first") <(printf '%s\n' "$second")
  fail=1
fi
# Another seed changes the runtime findings alone: without the entries of
# the "Run ..." tests the reports of two seeds are the same bytes.
without_runs() {
  awk '/^    \[[A-Z]+\]  / { skipping = ($2 == "Run") } /^[^ ]|^  [^ ]/ { skipping = 0 } !skipping'
}
one=$("$vetter" -q --run -S all --seed=1 -I "$fixtures/run_faults.lv2" "${uris[@]}" 2>&1)
two=$("$vetter" -q --run -S all --seed=2 -I "$fixtures/run_faults.lv2" "${uris[@]}" 2>&1)
if [ "$one" = "$two" ]; then
  echo "--seed=1 and --seed=2 give the same report"
  fail=1
fi
if [ "$(without_runs <<<"$one")" != "$(without_runs <<<"$two")" ]; then
  echo "--seed=1 and --seed=2 differ outside the runtime findings:"
  diff <(without_runs <<<"$one") <(without_runs <<<"$two")
  fail=1
fi
exit $fail
