#!/usr/bin/env bash
# Wall time of vetter over every installed plugin (-q, text) three ways: by
# default (each URI in a child of its own, one child per usable CPU), with
# --jobs=1 (one child at a time) and with --in-process (every URI in vetter's
# own process); on all CPUs and held to one (taskset -c 0). The six runs take
# turns, round after round, so that all see the same machine load; the script
# prints the median of each and the ratios to --in-process.
#
# usage: bench/jobs.sh [VETTER] [RUNS]
# VETTER_JOBS_EXCLUDE=FILE leaves out the URIs listed in FILE (default
# bench/corpus-exclude.txt: plugins that corrupt a shared process's heap,
# which can end or hang an --in-process run).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vetter=${1:-build/vetter}
runs=${2:-3}
exclude=${VETTER_JOBS_EXCLUDE:-$here/corpus-exclude.txt}
mapfile -t uris < <(lv2ls | sort | grep -vxF -f <(grep -v '^#' "$exclude" | grep -v '^$') || true)
echo "${#uris[@]} plugins, $(nproc) CPUs, medians of $runs runs taking turns"

modes=(default jobs1 in_process)
declare -A args=([default]="" [jobs1]="--jobs=1" [in_process]="--in-process")
declare -A pins=([all]="" [one]="taskset -c 0")
declare -A times=()

report=$(mktemp)
trap 'rm -f "$report"' EXIT

# time_ms MODE CPUS: the wall time of one run in milliseconds. A run that
# did not report every plugin (a plugin's crash ends an --in-process run) is
# said on stderr and run again.
time_ms() {
  local start end tries
  read -r -a extra <<<"${args[$1]}"
  read -r -a pin <<<"${pins[$2]}"
  for tries in 1 2 3; do
    start=$(date +%s%N)
    # The same addresses on every run, so that plugins reading garbage
    # pointers take the same path each time. The status counts failed plugins.
    "${pin[@]}" setarch "$(uname -m)" -R "$vetter" -q "${extra[@]}" "${uris[@]}" >"$report" 2>/dev/null </dev/null ||
      true
    end=$(date +%s%N)
    [ "$(grep -c '^<' "$report")" = "${#uris[@]}" ] && break
    echo "$1 on $2 CPUs: $(grep -c '^<' "$report") reports of ${#uris[@]}, run again" >&2
  done
  echo $(( (end - start) / 1000000 ))
}

# median VALUES...: the middle value (of milliseconds or of ratios)
median() {
  printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 }
    END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.10g", m }'
}

# One untimed run of each, so that none pays for a cold page cache.
for cpus in all one; do
  for m in "${modes[@]}"; do time_ms "$m" "$cpus" >/dev/null; done
done
for i in $(seq "$runs"); do
  for cpus in all one; do
    for m in "${modes[@]}"; do times[$m.$cpus]="${times[$m.$cpus]:-} $(time_ms "$m" "$cpus")"; done
  done
done

printf '%-12s %12s %12s   %s\n' run "all CPUs" "one CPU" "(each run, ms: all CPUs; one CPU)"
for m in "${modes[@]}"; do
  # shellcheck disable=SC2086
  printf '%-12s %10s ms %10s ms   (%s;%s)\n' "$m" "$(median ${times[$m.all]})" "$(median ${times[$m.one]})" \
    "${times[$m.all]}" "${times[$m.one]}"
done
# The ratios of the medians, and the median of each round's ratio, which a
# machine whose speed drifts from round to round moves less.
for cpus in all one; do
  # shellcheck disable=SC2086
  base=$(median ${times[in_process.$cpus]})
  for m in default jobs1; do
    # shellcheck disable=SC2086
    rounds=$(paste <(printf '%s\n' ${times[$m.$cpus]}) <(printf '%s\n' ${times[in_process.$cpus]}) |
      awk '{ printf "%.3f\n", $1 / $2 }')
    # shellcheck disable=SC2086
    awk -v a="$(median ${times[$m.$cpus]})" -v b="$base" -v m="$m" -v c="$cpus" \
      -v r="$(median $rounds)" \
      'BEGIN { printf "%s / in_process, %s CPUs: %.2f (median of the rounds: %.2f)\n", m, c, a / b, r }'
  done
done
