#!/usr/bin/env bash
# Runs one end-to-end case: vetter with the arguments of CASE.args (one per
# line), LV2_PATH set to the specification bundles (CASE.env may add or
# override variables, one VAR=value per line). Compares stdout with CASE.out,
# stderr with CASE.err (empty when absent) and the exit status with
# CASE.status (0 when absent). @FIXTURES@, @LV2DIR@ and @VETTER@ stand for the
# built fixture folder, the LV2 bundle folder and the binary.
# CASE.needs names programs the case needs (one a line); without one of them
# on PATH the case is skipped (status 77), saying which.
# With VETTER_UPDATE=1 the expected files are rewritten from this run.
set -u
vetter=$1 fixtures=$2 lv2dir=$3 case=$4

if [ -f "$case.needs" ]; then
  while IFS= read -r program || [ -n "$program" ]; do
    if [ -n "$program" ] && ! command -v "$program" >/dev/null; then
      echo "skipped: $program is not installed (scripts/setup.sh installs it)"
      exit 77
    fi
  done < "$case.needs"
fi

subst() {
  local s=$1
  s=${s//@FIXTURES@/$fixtures}
  s=${s//@LV2DIR@/$lv2dir}
  s=${s//@CASEDIR@/$(dirname "$case")}
  printf '%s' "$s"
}

args=()
while IFS= read -r line || [ -n "$line" ]; do
  args+=("$(subst "$line")")
done < "$case.args"

envs=("LV2_PATH=$lv2dir")
if [ -f "$case.env" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$line" ] && envs+=("$(subst "$line")")
  done < "$case.env"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cwd=$tmp
[ -f "$case.cwd" ] && cwd=$(subst "$(cat "$case.cwd")")
( cd "$cwd" && env "${envs[@]}" "$vetter" "${args[@]}" >"$tmp/out" 2>"$tmp/err" )
status=$?

# Make paths of this build tree stable in the expected files.
for f in out err; do
  sed -i -e "s|$fixtures|@FIXTURES@|g" -e "s|$lv2dir|@LV2DIR@|g" -e "s|$vetter|@VETTER@|g" "$tmp/$f"
done

if [ "${VETTER_UPDATE:-0}" = 1 ]; then
  cp "$tmp/out" "$case.out"
  if [ -s "$tmp/err" ]; then cp "$tmp/err" "$case.err"; else rm -f "$case.err"; fi
  if [ "$status" != 0 ]; then echo "$status" > "$case.status"; else rm -f "$case.status"; fi
  echo "updated $case"
  exit 0
fi

fail=0
want_status=0
[ -f "$case.status" ] && want_status=$(cat "$case.status")
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"
  fail=1
fi
if ! diff -u "$case.out" "$tmp/out"; then
  echo "stdout differs (expected $case.out)"
  fail=1
fi
want_err=/dev/null
[ -f "$case.err" ] && want_err=$case.err
if ! diff -u "$want_err" "$tmp/err"; then
  echo "stderr differs"
  fail=1
fi
exit $fail
