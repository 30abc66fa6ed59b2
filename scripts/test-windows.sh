#!/usr/bin/env bash
# Builds the Windows programs and the test suite with scripts/build-windows.sh and runs the
# suite under Wine (through the toolchain's CMAKE_CROSSCOMPILING_EMULATOR), printing the
# output of every test that fails. The tests list their cases when ctest starts, so the
# build itself never starts Wine.
#
# Environment: as scripts/build-windows.sh (ZEP_WINDOWS_BUILD, ZEP_WINDOWS_DEPS, JOBS);
# CTEST_JOBS (parallel tests, default nproc). Extra arguments go to ctest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZEP_WINDOWS_BUILD:-$root/build-windows}
jobs=${CTEST_JOBS:-$(nproc)}

start=$SECONDS
"$root/scripts/build-windows.sh" -DZEP_TESTS=ON
built=$((SECONDS - start))

echo "== Running the tests under Wine ($(date -u +%T))"
start=$SECONDS
status=0
ctest --test-dir "$out" -j "$jobs" --output-on-failure "$@" || status=$?
echo "== Windows build ${built} s, tests under Wine $((SECONDS - start)) s, status $status"
exit $status
