#!/usr/bin/env bash
# Wall time of two vetter binaries over every installed plugin in one process
# (-q, text), runs of the two taking turns so that both see the same machine
# load, and the ratio of their medians.
#
# usage: bench/corpus.sh OLD_VETTER NEW_VETTER [RUNS]
# VETTER_CORPUS_EXCLUDE=FILE leaves out the URIs listed in FILE (one a line,
# lines starting with # ignored): plugins that corrupt the heap of a process
# they share with others can hang or end such a run.
set -eu
old=$1
new=$2
runs=${3:-5}
limit=${VETTER_CORPUS_TIMEOUT:-300}
mapfile -t uris < <(lv2ls | sort)
total=${#uris[@]}
if [ -n "${VETTER_CORPUS_EXCLUDE:-}" ]; then
  mapfile -t uris < <(printf '%s\n' "${uris[@]}" |
    grep -vxF -f <(grep -v '^#' "$VETTER_CORPUS_EXCLUDE" | grep -v '^$') || true)
fi
echo "${#uris[@]} plugins ($(( total - ${#uris[@]} )) left out), $(nproc) cores, $runs runs of each, taking turns"

# time_ms VETTER: wall time of one run in milliseconds
time_ms() {
  local start end status=0
  start=$(date +%s%N)
  # The same addresses on every run, so that plugins reading uninitialised
  # memory take the same path each time. The heap is not perturbed by default:
  # MALLOC_PERTURB_ makes every free a memset of the block, which turns one
  # packaged plugin's realloc loop in instantiate into a third of the run, by
  # an amount that depends on where the heap happens to put its buffer.
  # VETTER_CORPUS_PERTURB=1 turns it on.
  local perturb=()
  [ "${VETTER_CORPUS_PERTURB:-0}" = 1 ] && perturb=(MALLOC_PERTURB_=165)
  env "${perturb[@]}" timeout "$limit" setarch "$(uname -m)" -R \
    "$1" -q "${uris[@]}" >/dev/null 2>&1 </dev/null || status=$?
  end=$(date +%s%N)
  if [ "$status" = 124 ]; then
    echo "$1 took longer than $limit s" >&2
    exit 1
  fi
  echo $(( (end - start) / 1000000 ))
}

# median TIMES... and spread TIMES...: the middle value, and the lowest..highest
median() {
  printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 }
    END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%d", m }'
}
spread() {
  printf '%s\n' "$@" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%d..%d", lo, hi }'
}

# One run of each first, untimed, so that neither pays for a cold page cache.
time_ms "$old" >/dev/null
time_ms "$new" >/dev/null
old_ms=() new_ms=()
for i in $(seq "$runs"); do
  # Which binary goes first alternates too.
  if [ $((i % 2)) = 1 ]; then
    old_ms+=("$(time_ms "$old")")
    new_ms+=("$(time_ms "$new")")
  else
    new_ms+=("$(time_ms "$new")")
    old_ms+=("$(time_ms "$old")")
  fi
done
o=$(median "${old_ms[@]}")
n=$(median "${new_ms[@]}")
echo "old: median ${o} ms (range $(spread "${old_ms[@]}") ms: ${old_ms[*]})"
echo "new: median ${n} ms (range $(spread "${new_ms[@]}") ms: ${new_ms[*]})"
awk -v a="$n" -v b="$o" 'BEGIN { if (b > 0) printf "ratio new/old: %.2f\n", a / b }'
