#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: once with g++ (with
# the page in headless Chromium), once with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer; runs the threaded tests under ThreadSanitizer; fuzzes every
# parser for a short while; then cross-builds for Windows and runs the suite under Wine.
# README.md (Contributing) says what each stage checks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# Layout first: every source and header as .clang-format says.
scripts/format-check.sh

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_WERROR=ON \
      -DCMAKE_CXX_COMPILER=g++
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"
scripts/consumer-test.sh build-test   # install it, build outside projects against it

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEP_WERROR=ON \
      -DCMAKE_CXX_COMPILER=clang++ -DZEP_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# The crash explorer (label crash) runs in the g++ stage only: it repairs thousands of
# game folders, and its code paths are the ones the other game-folder tests run here.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE crash

# The threaded paths (the worker pool, conversion, reading) under ThreadSanitizer.
tsan_tests=(workerpool_test e2e_test converter_test reader_test multireader_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_WERROR=ON \
      -DCMAKE_CXX_COMPILER=clang++ -DZEP_TSAN=ON
cmake --build build-tsan -j "$jobs" --target ZEPConvert "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/$t"
done

# Every parser fuzzed a little (about 30 s per harness) on each run.
scripts/fuzz.sh 30

# Windows: the cross build with mingw-w64 (its import check and the zip), every test
# under Wine, and the same conversions on both systems.
scripts/test-windows.sh
echo "All tests passed."
