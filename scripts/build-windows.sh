#!/usr/bin/env bash
# Cross-builds libzep, ZEPConvert and zeptool for 64-bit Windows on Debian 12, as root.
#
# Installs mingw-w64, Wine and the build tools with apt-get, builds the libraries the
# project links (liblzma and libdeflate from Debian's own sources, GoogleTest from the
# sources the googletest package installs) into build-windows/deps, then configures the
# project with cmake/mingw-w64.cmake into build-windows/ and builds it. A second run
# reuses what is already built. Extra arguments go to the project's cmake configure.
#
# Environment: JOBS (parallel jobs, default nproc), ZEP_DEBIAN_MIRROR (where Debian's
# sources come from), ZEP_WINDOWS_BUILD (the build folder, default build-windows),
# ZEP_WINDOWS_DEPS (the dependency prefix, default the build folder's deps/; one built
# before is used as it is).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZEP_WINDOWS_BUILD:-$root/build-windows}
deps=${ZEP_WINDOWS_DEPS:-$out/deps}
jobs=${JOBS:-$(nproc)}
mirror=${ZEP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
toolchain=$root/cmake/mingw-w64.cmake
triple=x86_64-w64-mingw32
export ZEP_WINDOWS_DEPS=$deps

step() {
    echo "== $* ($(date -u +%T))"
}

# What the cross build needs, installed when missing.
install_packages() {
    "$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine \
        dpkg-dev cmake ninja-build make xz-utils ca-certificates libcli11-dev nlohmann-json3-dev \
        googletest
}

# Debian's sources of a package, unpacked (with Debian's patches) into $out/src/NAME;
# fetched through a source list of the build's own, so the machine's apt setup is left
# as it is.
fetch_source() {
    local name=$1 apt=$out/apt
    [ -d "$out/src/$name" ] && return
    step "Fetching Debian's source of $name"
    local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/sources.list.d"
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    if [ ! -f "$apt/updated" ]; then
        mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
        cat >"$apt/sources.list.d/bookworm-src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
        apt-get "${opts[@]}" update
        touch "$apt/updated"
    fi
    mkdir -p "$out/download/$name"
    (cd "$out/download/$name" && apt-get "${opts[@]}" source --download-only "$name")
    rm -rf "$out/src/$name.tmp"
    dpkg-source -x "$out/download/$name"/*.dsc "$out/src/$name.tmp"
    mv "$out/src/$name.tmp" "$out/src/$name"
}

# A CMake project built with the toolchain and installed into the prefix: only `target`
# and the install `component` given (all of it for "all" and ""). Extra arguments go to
# its configure.
cmake_dependency() {
    local name=$1 src=$2 target=$3 component=$4
    shift 4
    cmake -S "$src" -B "$out/deps-build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$deps" "$@"
    cmake --build "$out/deps-build/$name" -j "$jobs" --target "$target"
    cmake --install "$out/deps-build/$name" ${component:+--component "$component"}
}

# liblzma alone: the xz programs are not needed.
build_liblzma() {
    [ -f "$deps/lib/liblzma.a" ] && return
    fetch_source xz-utils
    step "Building liblzma"
    cmake_dependency xz-utils "$out/src/xz-utils" liblzma liblzma_Development
}

build_libdeflate() {
    [ -f "$deps/lib/libdeflatestatic.lib" ] && return
    fetch_source libdeflate
    step "Building libdeflate"
    make -C "$out/src/libdeflate" -j "$jobs" CC=$triple-gcc-posix AR=$triple-ar libdeflatestatic.lib
    install -D -m 644 "$out/src/libdeflate/libdeflatestatic.lib" "$deps/lib/libdeflatestatic.lib"
    install -D -m 644 "$out/src/libdeflate/libdeflate.h" "$deps/include/libdeflate.h"
}

build_googletest() {
    [ -f "$deps/lib/libgtest.a" ] && return
    step "Building GoogleTest"
    cmake_dependency googletest /usr/src/googletest all "" -DBUILD_GMOCK=OFF
}

# cpp-httplib (the page's HTTP server) as its single header with the implementation in it:
# Debian's own package splits it into a header and a Linux shared library, its source
# keeps the header-only form.
build_httplib() {
    [ -f "$deps/include/httplib.h" ] && return
    fetch_source cpp-httplib
    install -D -m 644 "$out/src/cpp-httplib/httplib.h" "$deps/include/httplib.h"
}

# CLI11 and nlohmann-json are headers only: their headers and CMake files are copied into
# the prefix, whose find-root the toolchain keeps to. Their CMake files find the headers
# relative to themselves.
copy_header_only() {
    local pkg=$1 headers=$2
    [ -d "$deps/share/cmake/$pkg" ] && return
    mkdir -p "$deps/include" "$deps/share/cmake"
    cp -a "/usr/include/$headers" "$deps/include/"
    cp -a "/usr/share/cmake/$pkg" "$deps/share/cmake/"
}

install_packages
mkdir -p "$out/src"
start=$SECONDS
build_liblzma
build_libdeflate
build_googletest
build_httplib
copy_header_only nlohmann_json nlohmann
copy_header_only CLI11 CLI
step "Dependencies ready in $((SECONDS - start)) s"

if [ ! -f "$out/CMakeCache.txt" ]; then
    step "Configuring the project"
    cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_TESTS=OFF "$@"
elif [ $# -gt 0 ]; then
    cmake "$out" "$@"
fi
step "Building the project"
start=$SECONDS
status=0
cmake --build "$out" -j "$jobs" -- -k 0 || status=$?
step "Build finished in $((SECONDS - start)) s with status $status"
[ $status -eq 0 ] || exit $status

# The programs import only DLLs that every Windows has.
check_imports() {
    local exe=$1 dll bad=0
    for dll in $($triple-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
        case ${dll,,} in
        kernel32.dll | ntdll.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | shell32.dll | \
            user32.dll | bcrypt.dll | crypt32.dll) ;;
        *)
            echo "$exe imports $dll, which Windows does not have" >&2
            bad=1
            ;;
        esac
    done
    return $bad
}

# dist/zep-VERSION-win64.zip: both programs at the top, libzep.a with its headers and
# CMake package under lib/ and include/, the README and the licence texts of every
# library linked into the programs. Debugging symbols stay in the build folder.
make_zip() {
    local version name stage licences
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")
    name=zep-$version-win64
    stage=$out/dist/$name
    licences=$stage/licences
    rm -rf "$out/dist"
    # The licence texts come with the sources (fetched here when the libraries were
    # built elsewhere, as with a ZEP_WINDOWS_DEPS of an earlier build).
    fetch_source xz-utils
    fetch_source libdeflate
    fetch_source cpp-httplib
    cmake --install "$out" --prefix "$stage" --component development
    cmake --install "$out" --prefix "$stage" --component programs --strip
    $triple-strip --strip-debug "$stage/lib/libzep.a"
    mv "$stage"/bin/*.exe "$stage/"
    rmdir "$stage/bin"
    cp "$root/README.md" "$stage/"
    mkdir -p "$licences"
    cp "$out/src/xz-utils/debian/copyright" "$licences/liblzma.txt"
    cp "$out/src/libdeflate/COPYING" "$licences/libdeflate.txt"
    cp "$out/src/cpp-httplib/LICENSE" "$licences/cpp-httplib.txt"
    cp /usr/share/doc/libz-mingw-w64/copyright "$licences/zlib.txt"
    cp /usr/share/doc/libcli11-dev/copyright "$licences/CLI11.txt"
    cp /usr/share/doc/nlohmann-json3-dev/copyright "$licences/nlohmann-json.txt"
    cp /usr/share/doc/mingw-w64-common/copyright "$licences/mingw-w64-runtime.txt"
    cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$licences/gcc-runtime.txt"
    mkdir -p "$root/dist"
    rm -f "$root/dist/$name.zip"
    (cd "$out/dist" && cmake -E tar cf "$root/dist/$name.zip" --format=zip "$name")
    step "Wrote dist/$name.zip"
}

for exe in "$out/ZEPConvert.exe" "$out/tools/zeptool/zeptool.exe"; do
    check_imports "$exe"
done
make_zip
