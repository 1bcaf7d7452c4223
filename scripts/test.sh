#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: a normal build, and one
# with AddressSanitizer, UndefinedBehaviorSanitizer and leak detection.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETTER_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVETTER_SANITIZE=ON -DVETTER_BENCH=OFF -DVETTER_WERROR=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
