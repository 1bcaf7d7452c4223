#!/usr/bin/env bash
# A plugin that writes a gibibyte to its standard output: vetter passes on the
# first mebibyte, says how much it dropped, reports every plugin, and its own
# memory (and its children's) stays small, as it never holds what it drops.
#
# usage: chatter.sh VETTER FIXTURES LV2DIR
set -u
vetter=$1 fixtures=$2 lv2dir=$3
export LV2_PATH=$lv2dir
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
uri=http://example.org/vetter/hang#chatter
# The peak resident size in KiB of vetter and every process it waited for.
peak=$(python3 - "$vetter" "$fixtures" "$uri" "$out" <<'PY'
import resource, subprocess, sys
vetter, fixtures, uri, out = sys.argv[1:]
with open(out + "/out", "wb") as o, open(out + "/err", "wb") as e:
    status = subprocess.call([vetter, "-q", "-I", fixtures + "/clean.lv2", "-I", fixtures + "/hang.lv2",
                              "http://example.org/vetter/clean", uri, "http://example.org/vetter/clean"],
                             stdout=o, stderr=e)
open(out + "/status", "w").write(str(status))
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
)
fail=0
if [ "$(cat "$out/status")" != 1 ]; then
  echo "exit status $(cat "$out/status"), expected 1"
  fail=1
fi
if [ "$(grep -c -e '^<http://example.org/vetter/clean>$' -e "^<$uri>\$" "$out/out")" != 3 ]; then
  echo "a plugin's report is missing"
  fail=1
fi
size=$(stat -c %s "$out/out")
if [ "$size" -lt 1048576 ] || [ "$size" -gt 1114112 ]; then
  echo "$size bytes on standard output, expected the first mebibyte of chatter and the reports"
  fail=1
fi
want="Dropped 1072693248 bytes that <$uri> wrote to standard output past the first 1048576"
if ! grep -qxF "$want" "$out/err"; then
  echo "standard error lacks: $want"
  cat "$out/err"
  fail=1
fi
# Far below the gibibyte, with room for sanitizer builds.
if [ "$peak" -gt 262144 ]; then
  echo "peak resident size $peak KiB"
  fail=1
fi
exit $fail
