#!/usr/bin/env bash
# Installs libzep as another project gets it and builds the two outside projects of
# tests/consumer/ against nothing but the installed tree: one through find_package(zep),
# one through pkg-config. Both write a package with the library and read it back.
#   static: a full install of an existing build (default build-test, made by
#           scripts/test.sh): library, headers, package files, programs, manual pages
#   shared: libzep alone, built here as a shared library in build-shared
# Usage: scripts/consumer-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-test}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "consumer-test: $*" >&2
    exit 1
}

# Every installed header compiles on its own with only the prefix on the include path:
# none of them needs a header that is not installed.
check_headers() {
    local prefix=$1 header
    for header in "$prefix"/include/zep/*.h; do
        echo "#include <zep/${header##*/}>" |
            g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -x c++ - -I"$prefix/include" ||
            fail "installed header ${header##*/} does not compile on its own"
    done
}

# The manual page renders without a warning and names its program.
check_manpage() {
    local page=$1 program=$2
    [ -f "$page" ] || fail "missing manual page $page"
    MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" >"$work/man.out" 2>"$work/man.err" ||
        fail "man cannot render $page"
    [ ! -s "$work/man.err" ] || fail "$page renders with warnings: $(cat "$work/man.err")"
    grep -q "^NAME" "$work/man.out" && grep -q "$program" "$work/man.out" ||
        fail "$page has no NAME section for $program"
}

# Builds both consumer projects from a copy outside the source tree against `prefix`
# and runs them; `kind` names the build folders.
check_consumers() {
    local prefix=$1 kind=$2
    local src=$work/consumer-$kind
    cp -r tests/consumer "$src"

    cmake -S "$src/cmake" -B "$src/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
    cmake --build "$src/cmake-build"
    ! grep -qF "$root" "$src/cmake-build/build.ninja" ||
        fail "find_package consumer ($kind) reaches into the source tree"
    "$src/cmake-build/consumer" "$work/cmake-$kind.zep"

    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$src/pkgconfig" OUT="$src/pkgconfig" \
        >"$work/make.log" 2>&1 || fail "pkg-config consumer ($kind) does not build: $(cat "$work/make.log")"
    # With a shared libzep the program finds it through the loader's path.
    LD_LIBRARY_PATH="$prefix/lib" "$src/pkgconfig/consumer" "$work/pkgconfig-$kind.zep"

    if [ "$kind" = shared ]; then
        local program
        for program in "$src/cmake-build/consumer" "$src/pkgconfig/consumer"; do
            LD_LIBRARY_PATH="$prefix/lib" ldd "$program" | grep -qF "$prefix/lib/$soname" ||
                fail "$program does not load the installed $soname"
        done
    fi
}

echo "== consumer test: static library, full install of $build"
[ -f "$build/CMakeCache.txt" ] || fail "no build in $build"
static=$work/static
cmake --install "$build" --prefix "$static" >/dev/null
for f in bin/ZEPConvert bin/zeptool lib/libzep.a lib/cmake/zep/zepConfig.cmake \
         lib/cmake/zep/zepConfigVersion.cmake lib/pkgconfig/zep.pc share/doc/zep/README.md; do
    [ -f "$static/$f" ] || fail "missing $f"
done
check_headers "$static"
check_manpage "$static/share/man/man1/ZEPConvert.1" ZEPConvert
check_manpage "$static/share/man/man1/zeptool.1" zeptool
version=$(PKG_CONFIG_PATH="$static/lib/pkgconfig" pkg-config --modversion zep)
[ "$("$static/bin/zeptool" --version)" = "zeptool $version" ] ||
    fail "zeptool --version does not say $version"
"$static/bin/ZEPConvert" >"$work/usage.out" && fail "ZEPConvert without arguments exits 0"
grep -q "^Syntax, " "$work/usage.out" || fail "installed ZEPConvert prints no usage"
check_consumers "$static" static

echo "== consumer test: shared library, in build-shared"
cmake -S . -B build-shared -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_WERROR=ON \
      -DBUILD_SHARED_LIBS=ON -DZEP_TESTS=OFF >/dev/null
cmake --build build-shared -j "$jobs" --target zep
shared=$work/shared
for component in runtime development; do
    cmake --install build-shared --prefix "$shared" --component "$component" >/dev/null
done
soname=libzep.so.${version%%.*}
[ -f "$shared/lib/libzep.so.$version" ] || fail "missing lib/libzep.so.$version"
[ "$(readlink "$shared/lib/libzep.so")" = "$soname" ] || fail "libzep.so does not lead to $soname"
readelf -d "$shared/lib/libzep.so.$version" | grep -qF "Library soname: [$soname]" ||
    fail "libzep.so.$version has no SONAME $soname"
check_consumers "$shared" shared

echo "Consumer tests passed."
