#!/usr/bin/env bash
# Wall time of two vetter binaries over every installed plugin (-q, text, each
# URI in a child of its own as by default), runs of the two taking turns so
# that both see the same machine load, and the ratio of their medians.
#
# usage: bench/corpus.sh OLD_VETTER NEW_VETTER [RUNS]
# VETTER_CORPUS_ARGS="OPTIONS" passes options to both, e.g. --in-process for
# one process.
# VETTER_CORPUS_CPUS=LIST holds both to those CPUs (taskset -c LIST).
# VETTER_CORPUS_EXCLUDE=FILE leaves out the URIs listed in FILE (one a line,
# lines starting with # ignored): plugins that corrupt the heap of a process
# they share with others can hang or end such a run in one process.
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
read -r -a extra <<<"${VETTER_CORPUS_ARGS:-}"
pin=()
[ -n "${VETTER_CORPUS_CPUS:-}" ] && pin=(taskset -c "$VETTER_CORPUS_CPUS")
echo "${#uris[@]} plugins ($(( total - ${#uris[@]} )) left out), $(nproc) cores${VETTER_CORPUS_CPUS:+, on CPUs $VETTER_CORPUS_CPUS}, options: ${VETTER_CORPUS_ARGS:-none}, $runs runs of each, taking turns"

# time_ms VETTER: wall time and CPU time (user and system, of vetter and its
# children) of one run in milliseconds, as "WALL CPU". The CPU time counts only
# what vetter's processes ran, which machine load shared with others leaves
# nearly alone where it stretches the wall time.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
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
  env "${perturb[@]}" timeout "$limit" "${pin[@]}" /usr/bin/time -o "$cpu_file" -f '%U %S' \
    setarch "$(uname -m)" -R "$1" -q "${extra[@]}" "${uris[@]}" >/dev/null 2>&1 </dev/null || status=$?
  end=$(date +%s%N)
  if [ "$status" = 124 ]; then
    echo "$1 took longer than $limit s" >&2
    exit 1
  fi
  echo "$(( (end - start) / 1000000 )) $(tail -n 1 "$cpu_file" | awk '{ printf "%d", ($1 + $2) * 1000 }')"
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
old_ms=() new_ms=() old_cpu=() new_cpu=()
# run_one old|new: one timed run, its times added to that binary's lists
run_one() {
  local times
  if [ "$1" = old ]; then
    read -r -a times <<<"$(time_ms "$old")"
    old_ms+=("${times[0]}") old_cpu+=("${times[1]}")
  else
    read -r -a times <<<"$(time_ms "$new")"
    new_ms+=("${times[0]}") new_cpu+=("${times[1]}")
  fi
}
for i in $(seq "$runs"); do
  # Which binary goes first alternates too.
  if [ $((i % 2)) = 1 ]; then
    run_one old
    run_one new
  else
    run_one new
    run_one old
  fi
done
for kind in wall cpu; do
  if [ "$kind" = wall ]; then o_list=("${old_ms[@]}") n_list=("${new_ms[@]}"); else o_list=("${old_cpu[@]}") n_list=("${new_cpu[@]}"); fi
  o=$(median "${o_list[@]}")
  n=$(median "${n_list[@]}")
  echo "old $kind: median ${o} ms (range $(spread "${o_list[@]}") ms: ${o_list[*]})"
  echo "new $kind: median ${n} ms (range $(spread "${n_list[@]}") ms: ${n_list[*]})"
  awk -v a="$n" -v b="$o" -v k="$kind" 'BEGIN { if (b > 0) printf "ratio new/old (%s): %.3f\n", k, a / b }'
done
