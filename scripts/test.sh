#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice: a normal build, and one
# with AddressSanitizer, UndefinedBehaviorSanitizer and leak detection. Then
# builds as packagers do (Release, hardening flags, installed into a DESTDIR),
# and in Release with GCC and Clang and in Debug with Clang. Last, the fuzz
# target runs for a minute, and every input it once crashed on runs again.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETTER_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build -j"$jobs"
# An unformatted file or a clang-tidy warning fails the run before any test.
scripts/lint.sh build
ctest --test-dir build --output-on-failure -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVETTER_SANITIZE=ON -DVETTER_BENCH=OFF -DVETTER_WERROR=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

# A Debian package's build: Release with the distribution's hardening flags in
# place of CMake's -O3, and no test library found, as on a build machine
# without them. The binary gives its version, passes every end-to-end case on
# the first build's fixtures (crash recovery and the interposed allocator
# among them, which fortified longjmp and immediate binding could upset), and
# is installed and run from a DESTDIR.
hardening="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVETTER_WERROR=ON \
  -DCMAKE_C_FLAGS_RELEASE="$hardening -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$hardening -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build build-release -j"$jobs"
build-release/vetter -v
cases=(tests/fixtures/*/cases/*.args)
[ -f "${cases[0]}" ] || { echo "no end-to-end cases under tests/fixtures"; exit 1; }
failed=0
for c in "${cases[@]}"; do
  tests/run_case.sh "$PWD/build-release/vetter" "$PWD/build/fixtures" "$PWD/build/lv2spec" "${c%.args}" ||
    { echo "in ${c%.args}, with build-release/vetter"; failed=1; }
done
[ "$failed" = 0 ]
tests/install/installed.sh build-release

# Every file, tests and benchmarks included, builds without a warning with
# CMake's own Release flags (GCC's -O3 warns where -O2 does not) and with
# Clang, optimised and not.
for build in gcc:gcc:g++:Release clang:clang:clang++:Release clang:clang:clang++:Debug; do
  IFS=: read -r name cc cxx type <<<"$build"
  cmake -S . -B "build-$name-$type" -DCMAKE_BUILD_TYPE="$type" -DVETTER_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  cmake --build "build-$name-$type" -j"$jobs"
done

# Turtle that makes the checks crash, or puts a control character in the
# text report, fails the run (scripts/fuzz.sh says where the input is).
scripts/fuzz.sh 60
