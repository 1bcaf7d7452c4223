#!/usr/bin/env bash
# Wall time of vetter over every installed plugin: in one process, in one child at a time
# (--jobs=1) and one child per core (--jobs=0), and their ratio.
#
# usage: bench/jobs.sh [VETTER] [RUNS]
set -eu
vetter=${1:-build/vetter}
runs=${2:-3}
mapfile -t uris < <(lv2ls)
echo "${#uris[@]} plugins, $(nproc) cores, best of $runs runs"

best() {
  local best_ms=
  for _ in $(seq "$runs"); do
    local start end ms
    start=$(date +%s%N)
    "$vetter" -q "$@" "${uris[@]}" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  echo "$best_ms"
}

single=$(best)
one=$(best --jobs=1)
all=$(best --jobs=0)
echo "one process: ${single} ms"
echo "--jobs=1: ${one} ms"
echo "--jobs=0: ${all} ms"
awk -v a="$one" -v b="$all" 'BEGIN { if (b > 0) printf "ratio: %.2f\n", a / b }'
