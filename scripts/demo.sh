#!/usr/bin/env bash
# Sets up, builds and runs vetter on the LV2 example plugins.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
mapfile -t uris < <(lv2ls | grep '^http://lv2plug.in/plugins/eg-')
status=0
./build/vetter "${uris[@]}" || status=$?
echo "vetter exit status: $status (the number of plugins that failed)"
