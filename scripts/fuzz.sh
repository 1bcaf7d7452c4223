#!/usr/bin/env bash
# Builds the fuzz target with Clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over all of vetter) and runs it on one CPU for
# SECONDS (default 60), from the fixture bundles' seeds, the inputs kept under
# tests/fuzz/regressions/ and what earlier runs of this build found; then
# runs every kept input once more on its own. An input that crashes is left
# in build-fuzz/crashes/ and the script fails: fix the fault, and keep the
# input under tests/fuzz/regressions/.
#   scripts/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVETTER_FUZZ=ON -DVETTER_TESTS=OFF -DVETTER_BENCH=OFF -DVETTER_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vetter_fuzz
fuzzer=$build/tests/fuzz/vetter_fuzz
corpus=$build/corpus
mkdir -p "$corpus" "$build/crashes" tests/fuzz/regressions
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks inside the libraries below vetter, listed with the reason for each.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0}
# The checks' own lines and lilv's complaints about broken Turtle would
# drown libFuzzer's: the target's standard output and error are closed
# (sanitizer reports still come through).
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=16384 -close_fd_mask=3 \
  -print_final_stats=1 -artifact_prefix="$build/crashes/" "$corpus" "$build/fuzz_seeds" tests/fuzz/regressions
mapfile -t kept < <(find tests/fuzz/regressions -type f | sort)
if [ ${#kept[@]} -gt 0 ]; then
  "$fuzzer" -close_fd_mask=3 "${kept[@]}"
fi
