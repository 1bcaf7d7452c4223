#!/usr/bin/env bash
# Runs vetter over every plugin of a few packaged plugin collections, all URIs
# on one command line, twice. The run must survive every plugin (each plugin gets
# its report, vetter's own status is a count, not a signal), two runs must
# print the same bytes, and a few facts read off the plugins' Turtle files
# must appear in the reports.
#
# usage: run.sh VETTER LV2DIR OUTDIR [sanitizer]
# With "sanitizer", plugins whose own heap errors the sanitizer's allocator
# stops are left out (they are covered by the normal build).
set -u
vetter=$(realpath "$1") lv2dir=$(realpath "$2") outdir=$(realpath -m "$3") mode=${4:-normal}
packages=(lv2-examples swh-lv2 mda-lv2 fomp)

mkdir -p "$outdir/lv2"
rm -f "$outdir"/lv2/*.lv2
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "package $p is not installed (scripts/setup.sh installs it)"
    exit 1
  fi
  dpkg -L "$p" | grep '/manifest.ttl$' | while read -r m; do
    ln -sf "$(dirname "$m")" "$outdir/lv2/"
  done
done
export LV2_PATH="$lv2dir:$outdir/lv2"

mapfile -t uris < <(lv2ls | sort)
# Lists of plugins left out, each with its reasons: in the sanitizer build,
# those its allocator ends the process on or changes from run to run
# (sanitizer-skip.txt); and whatever list the caller names in
# VETTER_PACKAGED_SKIP.
skip_lists=()
[ "$mode" = sanitizer ] && skip_lists+=("$(dirname "$0")/sanitizer-skip.txt")
[ -n "${VETTER_PACKAGED_SKIP:-}" ] && skip_lists+=("$VETTER_PACKAGED_SKIP")
if [ "${#skip_lists[@]}" -gt 0 ]; then
  mapfile -t skip < <(cat "${skip_lists[@]}" | grep -v '^#')
  keep=()
  for u in "${uris[@]}"; do
    for s in "${skip[@]}"; do [ "$u" = "$s" ] && continue 2; done
    keep+=("$u")
  done
  uris=("${keep[@]}")
fi
echo "${#uris[@]} plugins"
if [ "${#uris[@]}" -lt 100 ]; then
  echo "expected the packaged plugins to hold over a hundred plugins"
  exit 1
fi
if [ "$mode" = sanitizer ]; then
  export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0"
fi

# run NAME [PERTURB]: one run, the heap perturbed with PERTURB (165 unless
# given; empty for none).
run() {
  # Without address randomisation the crashes of plugins that read garbage
  # pointers are the same on every run.
  local perturb=(MALLOC_PERTURB_="${2-165}")
  [ -z "${2-165}" ] && perturb=()
  env "${perturb[@]}" setarch "$(uname -m)" -R "$vetter" -q -S all "${uris[@]}" >"$outdir/$1.out" 2>"$outdir/$1.err"
  echo $? >"$outdir/$1.status"
}
fail=0
run first
run second
# What a child's plugin finds in fresh memory is the same whatever the
# environment perturbs the heap with, or without it: the same reports. (The
# sanitizer's allocator does not perturb.)
if [ "$mode" != sanitizer ]; then
  for p in 42 ""; do
    run perturbed "$p"
    if ! cmp -s "$outdir/first.out" "$outdir/perturbed.out"; then
      echo "the reports differ with MALLOC_PERTURB_=${p:-(unset)}"
      diff "$outdir/first.out" "$outdir/perturbed.out" | head -20
      fail=1
    fi
  done
fi
# The same plugins one child at a time: the same reports. (Standard error and
# the status may differ: a plugin that reads garbage in cleanup may crash in
# one heap and not in another.)
MALLOC_PERTURB_=165 setarch "$(uname -m)" -R "$vetter" --jobs=1 -q -S all "${uris[@]}" >"$outdir/jobs.out" 2>/dev/null
if ! cmp -s "$outdir/first.out" "$outdir/jobs.out"; then
  echo "the reports differ with --jobs=1"
  diff "$outdir/first.out" "$outdir/jobs.out" | head -20
  fail=1
fi

status=$(cat "$outdir/first.status")
if [ "$status" -gt 255 ] || ! [ "$status" -le "${#uris[@]}" ]; then
  echo "exit status $status is not a failure count"
  fail=1
fi
headers=$(grep -c '^<' "$outdir/first.out")
if [ "$headers" != "${#uris[@]}" ]; then
  echo "$headers plugin reports for ${#uris[@]} plugins"
  tail -5 "$outdir/first.err"
  fail=1
fi
# Gtk's own warnings about what a Gtk UI (eg-sampler's, opened by --run)
# does with its widgets depend on when the X server's events come, so their
# number differs between runs under load; they are left out of the
# comparison of standard error.
for f in out status; do
  if ! cmp -s "$outdir/first.$f" "$outdir/second.$f"; then
    echo "two runs differ in $f"
    diff "$outdir/first.$f" "$outdir/second.$f" | head -20
    fail=1
  fi
done
gtk_log='^(Gtk|Gdk|GLib|GLib-GObject)-(WARNING|CRITICAL|Message) \*\*: '
if ! diff <(grep -Ev "$gtk_log" "$outdir/first.err") <(grep -Ev "$gtk_log" "$outdir/second.err") >"$outdir/err.diff"; then
  echo "two runs differ in err"
  head -20 "$outdir/err.diff"
  fail=1
fi

# report_has URI TEXT: the block of URI holds a line equal to TEXT.
report_has() {
  awk -v uri="<$1>" -v want="$2" '
    /^</ { inside = ($0 == uri) }
    inside && $0 == want { found = 1 }
    END { exit !found }' "$outdir/first.out"
}
expect() {
  if ! report_has "$1" "$2"; then
    echo "report of <$1> lacks: $2"
    fail=1
  fi
}
stderr_has() {
  if ! grep -q -E "$1" "$outdir/first.err"; then
    echo "standard error lacks: $1"
    fail=1
  fi
}

# swh's amp lists ":pluginProperty :hardRtCapable", not the lv2:hardRTCapable
# feature, and writes its gain bounds as integers on a float port.
swh=http://plugin.org.uk/swh-plugins
expect $swh/amp "    [WARN]  Plugin Hard RT Capable"
expect $swh/amp "              number not a float for <http://lv2plug.in/ns/lv2core#minimum>"
expect $swh/amp "  {0 : gain}"
# eg-amp lists lv2:hardRTCapable as an optional feature and has no version.
expect http://lv2plug.in/plugins/eg-amp "    [PASS]  Plugin Hard RT Capable"
expect http://lv2plug.in/plugins/eg-amp "              lv2:minorVersion not found"
# mda's plugins describe no port groups.
expect http://drobilla.net/plugins/mda/Combo "              pg:group not found"
if [ "$mode" != sanitizer ]; then
  # swh's allpass frees in cleanup what only activate allocates; with the
  # perturbed heap that crashes, and the run goes on.
  stderr_has "^Plugin <$swh/allpass_c> crashed with SIG[A-Z]+ in cleanup; it is not called again$"
fi
exit $fail
