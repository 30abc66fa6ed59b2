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
# The prefix (the tests' C: drive) is made or brought up to date once, and its start-up
# processes have ended, before any test runs. Then one Wine server serves every test,
# started here with no output of its own, and its services (which live as long as the
# server) are started here too, also with no output: a server or a service that a test's
# Windows process starts would hold that test's output pipe open, and ctest (or the
# listing of a test program's cases) would wait for it long after the test ended.
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
timeout 300 wineboot --init </dev/null >/dev/null 2>&1 || true
timeout 120 wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wineboot </dev/null >/dev/null 2>&1 || true
status=0
ctest --test-dir "$out" -j "$jobs" --output-on-failure "$@" || status=$?
tested=$((SECONDS - start))

# The same conversions on both systems: every input of the converter's end-to-end tests
# (kept by the Linux build's e2e_test) and the bundled example, converted by the Linux
# ZEPConvert and by ZEPConvert.exe under Wine, from one folder with relative paths. The
# written packages must be the same bytes, the exit statuses the same, and the console
# lines the same apart from the separators of the two paths printed.
same_bytes() {
    local host=${ZEP_HOST_BUILD:-$root/build-test} work input name n=0 bad=0
    if [ ! -x "$host/ZEPConvert" ] || [ ! -x "$host/e2e_test" ]; then
        cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build "$host" -j "${JOBS:-$(nproc)}" --target ZEPConvert e2e_test
    fi
    work=$(mktemp -d)
    mkdir -p "$work/in" "$work/linux" "$work/windows"
    ZEP_KEEP_INPUTS=$work/in "$host/e2e_test" --gtest_filter='ConvertTest.*' >/dev/null
    cp "$root/examples/example.zep" "$work/in/example.zep"
    for input in "$work"/in/*.zep; do
        name=${input##*/}
        n=$((n + 1))
        local ls=0 ws=0
        (cd "$work" && "$host/ZEPConvert" "in/$name" "linux/$name" >"linux/$name.out" 2>&1) || ls=$?
        (cd "$work" && wine "$out/ZEPConvert.exe" "in\\$name" "windows\\$name" \
            >"windows/$name.out" 2>&1) || ws=$?
        sed -i -e "s|in\\\\$name|in/$name|g" -e "s|windows\\\\$name|linux/$name|g" \
            "$work/windows/$name.out"
        if [ $ls -ne $ws ]; then
            echo "$name: exit status $ls on Linux, $ws under Wine"
            bad=1
        fi
        if ! cmp -s "$work/linux/$name.out" "$work/windows/$name.out"; then
            echo "$name: the console lines differ:"
            diff "$work/linux/$name.out" "$work/windows/$name.out" | head -20
            bad=1
        fi
        if [ -e "$work/linux/$name" ] || [ -e "$work/windows/$name" ]; then
            if ! cmp -s "$work/linux/$name" "$work/windows/$name"; then
                echo "$name: the written packages differ"
                bad=1
            fi
        fi
    done
    timeout 60 wineserver -k || true
    rm -rf "$work"
    echo "== Same conversions on both systems: $n inputs, $([ $bad -eq 0 ] && echo "all the same" || echo DIFFERENCES)"
    return $bad
}
same_bytes || status=1
echo "== Windows build ${built} s, tests under Wine ${tested} s, status $status"
exit $status
