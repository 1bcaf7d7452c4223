#!/usr/bin/env bash
# Limits of the machine: with too few descriptors for --jobs=4, fewer
# children run at a time and the report is the one of an unlimited run;
# temporary files are made in TMPDIR, and a TMPDIR where none can be made, or
# whose disk is full, ends the run with one line that says so and status 255;
# with standard error closed, nothing but the report reaches --output.
#
# usage: limits.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
export LV2_PATH=$lv2dir
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail=0
clean=http://example.org/vetter/clean
# Two libraries of several plugins, each loaded once by a server of its own.
crash=http://example.org/vetter/crash preload=http://example.org/vetter/preload
args=(-q --jobs=4 -I "$fixtures/clean.lv2" -I "$fixtures/crash.lv2" -I "$fixtures/preload.lv2" "$clean" "$crash#cleanup"
  "$preload#a" "$preload#b" "$clean" "$preload#c" "$crash#restore" "$clean" "$crash#instantiate")

"$vetter" "${args[@]}" >"$out/free.out" 2>"$out/free.err"
echo $? >"$out/free.status"
# Room for a dozen descriptors more than this shell holds (16 when it holds
# the standard three and one more): too few for four children at a time.
held=(/proc/$$/fd/*)
few=$((${#held[@]} + 12))
(ulimit -n "$few" && "$vetter" "${args[@]}" >"$out/few.out" 2>"$out/few.err"; echo $? >"$out/few.status")
for part in out err status; do
  if ! cmp -s "$out/free.$part" "$out/few.$part"; then
    echo "$few descriptors: the $part differs from the run without a limit"
    diff "$out/free.$part" "$out/few.$part" | head -20
    fail=1
  fi
done

# vetter raises its own soft limit for the files of its children; a plugin
# meets the limit the run was started with, as in a host.
hard=$(ulimit -H -n)
if [ "$hard" = unlimited ] || [ "$hard" -gt 64 ]; then
  shown=$( (ulimit -S -n 64 && HOSTILE_SHOW_LIMIT=1 "$vetter" -q -I "$fixtures/hostile.lv2" \
    http://example.org/vetter/hostile#quiet 2>&1 >/dev/null))
  if [ "$shown" != "descriptor limit 64" ]; then
    echo "a plugin met another descriptor limit than the run's 64: $shown"
    fail=1
  fi
fi

# expect_end NAME STATUS_FILE ERR_FILE LINE: the run ended with status 255
# and LINE alone on standard error.
expect_end() {
  local name=$1 status=$2 err=$3 line=$4
  if [ "$(cat "$status")" != 255 ] || [ "$(cat "$err")" != "$line" ]; then
    echo "$name: status $(cat "$status"), standard error:"
    cat "$err"
    echo "expected status 255 and: $line"
    fail=1
  fi
}
TMPDIR=$out/none "$vetter" -q -I "$fixtures/clean.lv2" "$clean" "$clean" >"$out/none.out" 2>"$out/none.err"
echo $? >"$out/none.status"
expect_end "no TMPDIR" "$out/none.status" "$out/none.err" \
  "Unable to make a temporary file in \`$out/none': No such file or directory"

# The document of such a run still lists every URI asked for, none checked.
TMPDIR=$out/none "$vetter" -q --format=json -I "$fixtures/clean.lv2" "$clean" "$clean" >"$out/none.json" 2>/dev/null
if ! python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
assert [p["state"] for p in d["plugins"]] == ["not_checked"] * 2, d["plugins"]
assert d["summary"]["exit_status"] == 255, d["summary"]' "$out/none.json"; then
  echo "no TMPDIR: the JSON document does not list both URIs as not checked with status 255"
  fail=1
fi

# A full disk needs a small file system of its own, which only a mount
# namespace of our own (in a user namespace, where one may be made) gives
# without touching the machine's.
full=$out/full
mkdir "$full"
unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs "$1" 2>/dev/null || exit 0
  dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null
  TMPDIR=$1 "$2" -q -I "$3/clean.lv2" "$4" "$4" >"$5/full.out" 2>"$5/full.err"
  echo $? >"$5/full.status"' sh "$full" "$vetter" "$fixtures" "$clean" "$out" 2>/dev/null
if [ -f "$out/full.status" ]; then
  expect_end "full TMPDIR" "$out/full.status" "$out/full.err" \
    "Unable to write the results of a check to a file in \`$full': No space left on device"
else
  echo "skipped the full disk: no file system of our own can be mounted here"
fi

# lilv complains about the bundle of a plugin whose data it cannot read;
# with standard error closed that must not land in the report file.
"$vetter" -q --format=json --output="$out/closed.json" -I "$fixtures/turtle_errors.lv2" \
  http://example.org/vetter/turtle_errors#missing >/dev/null 2>&-
if ! python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$out/closed.json" 2>/dev/null; then
  echo "standard error closed: the JSON report is not JSON:"
  head -5 "$out/closed.json"
  fail=1
fi
exit "$fail"
