#!/usr/bin/env bash
# The packaged-plugins test (tests/packaged/run.sh) with --run: every
# packaged plugin is run as well as checked, twice, with the same report both
# times, and vetter survives every one. Each plugin URI runs in its own child
# (--jobs): a plugin that corrupts the heap while it runs can end only its
# own child, which the report names. Then every plugin that instantiated must
# show the runtime table.
#
# usage: packaged.sh VETTER LV2DIR OUTDIR [sanitizer]
set -u
vetter=$1 lv2dir=$2 outdir=$3 mode=${4:-normal}
here=$(dirname "$0")

mkdir -p "$outdir"
wrapper=$outdir/vetter-run
printf '#!/bin/sh\nexec "%s" --run --jobs 0 "$@"\n' "$vetter" > "$wrapper"
chmod +x "$wrapper"
# Plugins whose runs read memory they never wrote, where what they find
# depends on more than vetter's input, are left out (run-skip.txt says why).
VETTER_PACKAGED_SKIP=$here/run-skip.txt "$here/../packaged/run.sh" "$wrapper" "$lv2dir" "$outdir" "$mode" || exit 1

# run.sh shows passes (-S all): a plugin that instantiated lists the runtime
# table right after its plugin table, unless its child ended with a signal
# (fomp's choruses corrupt the heap at 96000 Hz in blocks of 64 samples or
# more), which stderr names.
ended=$(sed -n 's/^Checking <\(.*\)> ended with SIG.*/<\1>/p' "$outdir/first.err")
[ -n "$ended" ] && printf 'ended by a signal:\n%s\n' "$ended"
missing=$(awk -v ended="$ended" '
  BEGIN { n = split(ended, e, "\n"); for (i = 1; i <= n; i++) skip[e[i]] = 1 }
  function judge() { if (inst && !ran && !(uri in skip)) print uri }
  /^</ { judge(); uri = $0; inst = 0; ran = 0 }
  /^    \[PASS\]  Plugin Instantiation$/ { inst = 1 }
  /^    \[[A-Z]+\]  Run Instantiation$/ { ran = 1 }
  END { judge() }' "$outdir/first.out")
if [ -n "$missing" ]; then
  echo "instantiated plugins without the runtime table:"
  echo "$missing"
  exit 1
fi
ran=$(grep -c '^    \[[A-Z]*\]  Run Instantiation$' "$outdir/first.out")
echo "$ran plugins ran"
[ "$ran" -gt 0 ]
