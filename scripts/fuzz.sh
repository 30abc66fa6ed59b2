#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 60), one after another.
# Prints execs/s and total execs per harness; exits non-zero when a harness found a
# crash, a hang, a leak or an out-of-memory. The input that caused it is kept in
# <build>/fuzz-artifacts/; commit it under fuzz/regressions/<harness>/ with the fix.
#
#   scripts/fuzz.sh [seconds]        FUZZ_BUILD_DIR picks the build folder (build-fuzz)
#                                    FUZZ_TARGETS limits the harnesses (space-separated)
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(${FUZZ_TARGETS:-oldformat lzma zepfile multizep catfile pck textlines})

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_CXX_COMPILER=clang++ -DZEP_FUZZ=ON -DZEP_SANITIZE=ON -DZEP_TESTS=OFF || exit 2
fi
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}") || exit 2

# Files the harnesses write go to memory when it is available; removed at the end.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    scratch=$(mktemp -d /dev/shm/zepfuzz.XXXXXX)
else
    scratch=$(mktemp -d)
fi
trap 'rm -rf "$scratch"' EXIT

artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

failed=0
start=$(date +%s)
printf '%-10s %12s %10s %8s  %s\n' harness execs execs/s rss_mb result
for t in "${targets[@]}"; do
    # New inputs go to the first folder (kept in the build folder between runs); the
    # committed seeds are only read.
    corpus="$build/fuzz-corpus/$t"
    mkdir -p "$corpus" "$scratch/$t"
    log="$logs/$t.log"
    TMPDIR="$scratch/$t" \
    ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/fuzz/fuzz_$t" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
            -print_final_stats=1 -dict="fuzz/dict/$t.dict" -artifact_prefix="$artifacts/$t-" \
            "$corpus" "fuzz/corpus/$t" > "$log" 2>&1
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
    if [ "$rc" -eq 0 ]; then
        result=ok
    else
        result="FINDING (exit $rc, log $log)"
        failed=1
    fi
    printf '%-10s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${rss:-?}" "$result"
    if [ "$rc" -ne 0 ]; then
        grep -E '^==[0-9]+==ERROR|SUMMARY|runtime error|Test unit written|ALARM|out-of-memory' "$log" | head -8 | sed 's/^/    /'
    fi
done
echo "Fuzzed ${#targets[@]} harnesses for ${seconds}s each in $(( $(date +%s) - start ))s."
exit $failed
