#!/usr/bin/env bash
# Builds the benchmarks (Release, -DZEP_BENCH=ON, in build-bench/), generates their inputs
# in a temporary folder, runs every case and prints the figures.
#
#   bench/run.sh
#
# Environment:
#   BENCH_RUNS=3       runs per measurement; times are the best run, memory the highest peak
#   BENCH_DIR=path     keep inputs there and reuse them on the next call (default: a fresh
#                      temporary folder, removed at the end)
#   BENCH_ONLY=list    run only some groups: any of "convert extract cat install ui" (default: all)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-bench
RUNS=${BENCH_RUNS:-3}
ONLY=${BENCH_ONLY:-convert extract cat install ui}

if [[ -n ${BENCH_DIR:-} ]]; then
    WORK=$BENCH_DIR
    mkdir -p "$WORK"
else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/zepbench.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi

echo "== Building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEP_BENCH=ON \
    -DZEP_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target ZEPConvert zepbench_gen zepbench_baseline zepbench_lib \
    zepbench_measure zepbench_ui >/dev/null

CONVERT=$BUILD/ZEPConvert
GEN=$BUILD/bench/zepbench_gen
BASE=$BUILD/bench/zepbench_baseline
LIB=$BUILD/bench/zepbench_lib
MEASURE=$BUILD/bench/zepbench_measure

# Writes an input unless BENCH_DIR already holds it.
generate() {  # generate FILE GEN-ARGS...
    local file=$1
    shift
    if [[ ! -s $file ]]; then
        echo "   generating $(basename "$file")"
        "$GEN" "$@"
    fi
}

# Sets RESULT to "best-seconds peak-KiB best-cpu-seconds all-runs"; stops the script when a run fails.
measure() {  # measure RUNS SETUP STATUS CMD...
    local runs=$1 setup=$2 status=$3
    shift 3
    RESULT=$("$MEASURE" -n "$runs" -s "${setup:-true}" -e "$status" -- "$@") || {
        echo "measurement failed: $*" >&2
        exit 1
    }
}

# Builds TARGETs of the Windows build (Release, in build-bench-windows/, named by
# win_build) when the Windows dependencies (scripts/build-windows.sh) and Wine are here;
# false when they are not.
windows_build() {  # windows_build TARGET...
    local deps=${ZEP_WINDOWS_DEPS:-$ROOT/build-windows/deps}
    [[ -d $deps/lib ]] && command -v wine >/dev/null || return 1
    win_build=$ROOT/build-bench-windows
    echo "== Building $* for Windows (Release) in $win_build"
    ZEP_WINDOWS_DEPS=$deps cmake -S "$ROOT" -B "$win_build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DZEP_TESTS=OFF -DZEP_BENCH=ON >/dev/null 2>&1
    cmake --build "$win_build" --target "$@" >/dev/null
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
bytes_mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
decoded_of() { awk '/^decoded/ { print $2 }' "$1.manifest"; }

echo "== Machine: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg); runs: $RUNS"
echo "== Inputs in $WORK"

if [[ " $ONLY " == *" convert "* ]]; then
    echo "== Generating old-format inputs"
    generate "$WORK/mixed.zep" old-mixed "$WORK/mixed.zep" 50
    generate "$WORK/scripts20k.zep" old-scripts "$WORK/scripts20k.zep" 20000
    generate "$WORK/scripts40k.zep" old-scripts "$WORK/scripts40k.zep" 40000
    generate "$WORK/multi20.zep" old-multi "$WORK/multi20.zep" 20

    echo
    echo "Conversion: ZEPConvert vs decode alone (read + LZMA decode) and vs the serial zlib baseline"
    echo "(decode LZMA + zlib-6 compress of each carried file, one thread + write)"
    fmt='%-11s %7s %6s | %7s %6s %6s | %6s %6s | %6s %6s | %6s %6s %6s %6s\n'
    printf "$fmt" case decoded input conv_s cpu_s MiB dec_s cpu_s base_s cpu_s "x dec" "x base" "size x" "peak/d"
    printf "$fmt" "" MiB MiB "" "" "" "" "" "" "" "" "" "" ""
    declare -A CONV_TIME
    for name in mixed scripts20k scripts40k multi20; do
        in=$WORK/$name.zep
        measure "$RUNS" "rm -f '$WORK/out.zep'" 1 "$CONVERT" "$in" "$WORK/out.zep"
        read -r ct cr cc _ <<<"$RESULT"
        measure "$RUNS" "" 0 "$BASE" decode "$in"
        read -r dt _ dc _ <<<"$RESULT"
        measure "$RUNS" "rm -f '$WORK/base.out'" 0 "$BASE" convert "$in" "$WORK/base.out"
        read -r bt br bc _ <<<"$RESULT"
        # The data blocks' bytes against zlib-6 of the same files (the package adds its
        # values and files sections and a four-byte length per block; those are not
        # compression and are left out).
        osize=$("$LIB" blocks "$WORK/out.zep")
        bsize=$(stat -c %s "$WORK/base.out")
        rm -f "$WORK/out.zep" "$WORK/base.out"
        dec=$(decoded_of "$in")
        CONV_TIME[$name]=$ct
        printf "$fmt" "$name" "$(bytes_mib "$dec")" "$(bytes_mib "$(stat -c %s "$in")")" \
            "$ct" "$cc" "$(mib "$cr")" "$dt" "$dc" "$bt" "$bc" "$(ratio "$ct" "$dt")" \
            "$(ratio "$ct" "$bt")" "$(ratio "$osize" "$bsize")" "$(ratio "$((cr * 1024))" "$dec")"
    done
    echo "Targets: x dec <= 1.25 (mixed), 1.4 (scripts), 1.3 (multi20); x base <= 0.55 (mixed);"
    echo "         size x <= 1.01; peak/d <= 2.5"
    echo "Scaling: 40,000 vs 20,000 scripts: time x $(ratio "${CONV_TIME[scripts40k]}" "${CONV_TIME[scripts20k]}") (target <= 2.2)"
    echo "(time: best wall seconds of $RUNS runs; cpu: best user+system seconds; MiB: peak resident memory)"

    # The same conversion by the Windows build under Wine, when the Windows dependencies
    # (scripts/build-windows.sh) and Wine are here: a Release build like the one above.
    if windows_build ZEPConvert; then
        winpath() { echo "Z:${1//\//\\}"; }
        export WINEPREFIX=$win_build/wineprefix WINEDEBUG=-all
        in=$WORK/mixed.zep
        # One Wine server for every run, and the prefix made by a first run that is not
        # measured, so that no run pays for either.
        mkdir -p "$WINEPREFIX"
        wineserver -p </dev/null >/dev/null 2>&1
        wine "$win_build/ZEPConvert.exe" "$(winpath "$in")" "$(winpath "$WORK/out.zep")" >/dev/null 2>&1 || true
        measure "$RUNS" "rm -f '$WORK/out.zep'" 1 wine "$win_build/ZEPConvert.exe" \
            "$(winpath "$in")" "$(winpath "$WORK/out.zep")"
        read -r wt _ wc _ <<<"$RESULT"
        "$CONVERT" "$in" "$WORK/linux.zep" >/dev/null || true
        same=$(cmp -s "$WORK/out.zep" "$WORK/linux.zep" && echo "the same bytes" || echo "DIFFERENT bytes")
        rm -f "$WORK/out.zep" "$WORK/linux.zep"
        wineserver -k
        echo "Under Wine: mixed in $wt s (cpu $wc s), x linux $(ratio "$wt" "${CONV_TIME[mixed]}") (target <= 1.3); $same as on Linux"
    else
        echo "(no Windows build: scripts/build-windows.sh makes one, then this prints the Wine row)"
    fi
fi

if [[ " $ONLY " == *" extract "* ]]; then
    echo
    echo "== Generating the new-format package"
    generate "$WORK/new.zep" new "$WORK/new.zep" 200
    largest=$(awk '/^block/ { if ($3 > m) m = $3 } END { print m + 0 }' "$WORK/new.zep.manifest")
    entries=$(grep -c '^block' "$WORK/new.zep.manifest")
    echo "Extraction: ReadFile(path, 1) + ExtractAll(dir, true) vs the serial zlib baseline (read, inflate, write each block)"
    echo "   package $(bytes_mib "$(stat -c %s "$WORK/new.zep")") MiB, $entries entries, largest entry $(bytes_mib "$largest") MiB plain"
    if "$LIB" extract "$WORK/new.zep" "$WORK/x" 2>/dev/null; then
        measure "$RUNS" "rm -rf '$WORK/x'" 0 "$LIB" extract "$WORK/new.zep" "$WORK/x"
        read -r et er ec _ <<<"$RESULT"
        measure "$RUNS" "rm -rf '$WORK/y'" 0 "$BASE" extract "$WORK/new.zep" "$WORK/y"
        read -r bt br bc _ <<<"$RESULT"
        fmt='%-8s | %7s %6s %7s | %7s %6s %7s | %6s %6s %12s\n'
        printf "$fmt" case lib_s cpu_s MiB base_s cpu_s MiB "time x" "cpu x" "peak/largest"
        printf "$fmt" "" "" "" "" "" "" "" "(0.7)" "" ""
        printf "$fmt" extract "$et" "$ec" "$(mib "$er")" "$bt" "$bc" "$(mib "$br")" \
            "$(ratio "$et" "$bt")" "$(ratio "$ec" "$bc")" "$(ratio "$((er * 1024))" "$largest")"
    else
        echo "   ExtractAll is not available in this build (the library reported a failure): skipped"
    fi
    rm -rf "$WORK/x" "$WORK/y"
fi

if [[ " $ONLY " == *" cat "* ]]; then
    echo
    echo "== Generating the cat/dat archive"
    generate "$WORK/bench.dat" cat "$WORK/bench" 50 10
    dat=$(stat -c %s "$WORK/bench.dat")
    first=$((10 * 1048576))
    moved=$((dat - first))
    # Every setup ends with sync so that no run pays for the write-back of the one before.
    restore="cp --reflink=never '$WORK/bench.dat' '$WORK/work.dat' && cp '$WORK/bench.cat' '$WORK/work.cat' && sync"
    clean="rm -f '$WORK/copy.dat' && sync"
    measure "$RUNS" "$restore" 0 "$LIB" cat-remove "$WORK/work.cat"
    read -r rt rr _ <<<"$RESULT"
    measure "$RUNS" "$clean" 0 cp --reflink=never "$WORK/bench.dat" "$WORK/copy.dat"
    read -r ct cr _ <<<"$RESULT"
    measure "$RUNS" "$clean" 0 "$BASE" copy "$WORK/bench.dat" "$first" "$WORK/copy.dat"
    read -r pt pr _ <<<"$RESULT"
    # The same, until the written file is on disk (sync FILE flushes that file only).
    measure "$RUNS" "$restore" 0 sh -c "'$LIB' cat-remove '$WORK/work.cat' && sync '$WORK/work.dat'"
    read -r rst _ <<<"$RESULT"
    measure "$RUNS" "$clean" 0 sh -c "cp --reflink=never '$WORK/bench.dat' '$WORK/copy.dat' && sync '$WORK/copy.dat'"
    read -r cst _ <<<"$RESULT"
    rm -f "$WORK/work.dat" "$WORK/work.cat" "$WORK/copy.dat"
    mbs() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / 1048576 / t }'; }
    echo "Cat/dat: RemoveFile of the first 10 MiB entry of a $(bytes_mib "$dat") MiB data file"
    printf '%-34s %9s %9s %9s %9s\n' operation MiB_moved seconds "MiB/s" peak_MiB
    printf '%-34s %9s %9s %9s %9s\n' "RemoveFile (in place)" "$(bytes_mib "$moved")" "$rt" "$(mbs "$moved" "$rt")" "$(mib "$rr")"
    printf '%-34s %9s %9s %9s %9s\n' "cp of the whole .dat" "$(bytes_mib "$dat")" "$ct" "$(mbs "$dat" "$ct")" "$(mib "$cr")"
    printf '%-34s %9s %9s %9s %9s\n' "read+write copy of the tail" "$(bytes_mib "$moved")" "$pt" "$(mbs "$moved" "$pt")" "$(mib "$pr")"
    printf '%-34s %9s %9s %9s\n' "RemoveFile + sync of the .dat" "$(bytes_mib "$moved")" "$rst" "$(mbs "$moved" "$rst")"
    printf '%-34s %9s %9s %9s\n' "cp + sync of the copy" "$(bytes_mib "$dat")" "$cst" "$(mbs "$dat" "$cst")"
    echo "RemoveFile throughput / cp throughput: $(ratio "$(mbs "$moved" "$rt")" "$(mbs "$dat" "$ct")") (page cache), $(ratio "$(mbs "$moved" "$rst")" "$(mbs "$dat" "$cst")") (to disk); 1.0 = as fast as cp"
fi

if [[ " $ONLY " == *" install "* ]]; then
    echo
    echo "== Generating the package of 2,000 scripts to install"
    generate "$WORK/install-old.zep" old-scripts "$WORK/install-old.zep" 2000
    if [[ ! -s $WORK/install.zep ]]; then
        "$CONVERT" "$WORK/install-old.zep" "$WORK/install.zep" >/dev/null || true
    fi
    pkg=$WORK/install.zep
    game=$WORK/game
    # A game folder that already holds a file at each of the 2,000 places.
    rm -rf "$WORK/full"
    "$LIB" extract "$pkg" "$WORK/full"
    # Every setup ends with sync so that no run pays for the write-back of the one before.
    empty="rm -rf '$game' && mkdir '$game' && sync"
    full="rm -rf '$game' && cp -r '$WORK/full' '$game' && sync"
    measure "$RUNS" "$empty" 0 "$LIB" extract "$pkg" "$game"
    read -r et er ec _ <<<"$RESULT"
    measure "$RUNS" "$empty" 0 "$LIB" install "$pkg" "$game"
    read -r it ir ic _ <<<"$RESULT"
    measure "$RUNS" "$empty && '$LIB' install '$pkg' '$game' && sync" 0 "$LIB" uninstall "$pkg" "$game"
    read -r ut ur uc _ <<<"$RESULT"
    measure "$RUNS" "$full" 0 "$LIB" install "$pkg" "$game"
    read -r ft fr fc _ <<<"$RESULT"
    measure "$RUNS" "$full && '$LIB' install '$pkg' '$game' && sync" 0 "$LIB" uninstall "$pkg" "$game"
    read -r vt vr vc _ <<<"$RESULT"
    echo "Installing 2,000 scripts into a game folder, against extracting the same package"
    fmt='%-40s %8s %6s %6s | %-22s %6s %6s\n'
    printf "$fmt" case seconds cpu_s MiB "ratio to" time cpu
    printf "$fmt" "extract (no record, no journal)" "$et" "$ec" "$(mib "$er")" "" "" ""
    printf "$fmt" "install into an empty folder" "$it" "$ic" "$(mib "$ir")" "extract (<= 1.3)" \
        "$(ratio "$it" "$et")" "$(ratio "$ic" "$ec")"
    printf "$fmt" "uninstall it" "$ut" "$uc" "$(mib "$ur")" "that install (<= 0.5)" \
        "$(ratio "$ut" "$it")" "$(ratio "$uc" "$ic")"
    printf "$fmt" "install over 2,000 files (kept)" "$ft" "$fc" "$(mib "$fr")" "into empty (<= 1.3)" \
        "$(ratio "$ft" "$it")" "$(ratio "$fc" "$ic")"
    printf "$fmt" "uninstall it (originals put back)" "$vt" "$vc" "$(mib "$vr")" "that install (<= 0.5)" \
        "$(ratio "$vt" "$ft")" "$(ratio "$vc" "$fc")"
    echo "(seconds: best wall time of $RUNS runs, much of it waiting for the disk's syncs, which"
    echo " vary from run to run; cpu_s: best user+system seconds)"

    # What each asks of the system, counted by strace: syncs (fsync, fdatasync, syncfs) and
    # all calls.
    if command -v strace >/dev/null; then
        calls() {  # calls SETUP CMD... -> "syncs calls"
            local setup=$1 log=$WORK/strace.txt
            shift
            bash -c "$setup"
            strace -f -c -o "$log" "$@" >/dev/null
            awk '$NF ~ /^(fsync|fdatasync|syncfs)$/ { s += $4 }
                 $NF == "total" { t = $4 } END { print s + 0, t + 0 }' "$log"
        }
        printf '%-40s %6s %8s\n' "system calls (strace -c)" syncs calls
        installed="$full && '$LIB' install '$pkg' '$game'"
        for row in "extract|$empty|extract" "install into an empty folder|$empty|install" \
            "install over 2,000 files|$full|install" \
            "uninstall (originals put back)|$installed|uninstall"; do
            IFS='|' read -r label setup op <<<"$row"
            read -r syncs total <<<"$(calls "$setup" "$LIB" "$op" "$pkg" "$game")"
            printf '%-40s %6s %8s\n' "$label" "$syncs" "$total"
        done
    fi

    # The same install by the Windows build under Wine, timed inside the process (Wine's
    # start is not the library's), against the Linux build timed the same way.
    if windows_build zepbench_lib; then
        export WINEPREFIX=$win_build/wineprefix WINEDEBUG=-all
        mkdir -p "$WINEPREFIX"
        wineserver -p </dev/null >/dev/null 2>&1
        best() {  # best SETUP CMD... -> the least of RUNS in-process times
            local setup=$1 b="" t
            shift
            for ((r = 0; r < RUNS; r++)); do
                bash -c "$setup"
                t=$(cd "$WORK" && "$@" 2>/dev/null | tail -1)
                b=$(awk -v a="$t" -v b="$b" 'BEGIN { print (b == "" || a < b) ? a : b }')
            done
            echo "$b"
        }
        # A first run makes the prefix; it is not measured.
        (cd "$WORK" && wine "$win_build/bench/zepbench_lib.exe" time install install.zep game) \
            >/dev/null 2>&1 || true
        lt=$(best "$empty" "$LIB" time install install.zep game)
        wt=$(best "$empty" wine "$win_build/bench/zepbench_lib.exe" time install install.zep game)
        lu=$(best "$empty && '$LIB' install '$pkg' '$game' && sync" "$LIB" time uninstall install.zep game)
        wu=$(best "$empty && '$LIB' install '$pkg' '$game' && sync" \
            wine "$win_build/bench/zepbench_lib.exe" time uninstall install.zep game)
        wineserver -k || true
        printf '%-40s %8s %8s | %6s\n' "in-process seconds" Linux Wine "Wine x"
        printf '%-40s %8s %8s | %6s\n' "install into an empty folder" "$lt" "$wt" "$(ratio "$wt" "$lt")"
        printf '%-40s %8s %8s | %6s\n' "uninstall it" "$lu" "$wu" "$(ratio "$wu" "$lu")"
        echo "Target: Wine x <= 2"
    else
        echo "(no Windows build: scripts/build-windows.sh makes one, then this prints the Wine rows)"
    fi
    rm -rf "$game" "$WORK/full"
fi

if [[ " $ONLY " == *" ui "* ]]; then
    echo "== The page's server: the player's request while other connections are open"
    "$BUILD/bench/zepbench_ui"
fi
