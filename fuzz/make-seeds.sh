#!/usr/bin/env bash
# Regenerates the committed seed corpora under fuzz/corpus/: the project's own writers
# (fuzz_seedgen) plus streams made by the real xz and gzip tools.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_CXX_COMPILER=clang++ -DZEP_FUZZ=ON -DZEP_SANITIZE=ON -DZEP_TESTS=OFF
fi
cmake --build "$build" --target fuzz_seedgen
seedgen="$build/fuzz/fuzz_seedgen"

rm -rf fuzz/corpus
"$seedgen" fuzz/corpus

cp examples/example.txt fuzz/corpus/oldformat/example
cp examples/example.zep fuzz/corpus/lzma/xz-example

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'Name: Tiny\n$$$Script: tiny.xml\n<script/>\n-- End of Script --\n' > "$tmp/tiny.txt"
xz --format=lzma --stdout "$tmp/tiny.txt" > fuzz/corpus/lzma/xz-tiny
xz --format=lzma --stdout -0 < /dev/null > fuzz/corpus/lzma/xz-empty
head -c 3000 /dev/zero | xz --format=lzma --stdout -9e > fuzz/corpus/lzma/xz-zeros
# Decodes to more than the decoder's first buffer, so that it has to grow.
head -c 6000000 /dev/zero | xz --format=lzma --stdout -9 > fuzz/corpus/lzma/xz-grows
{ head -c 5 fuzz/corpus/lzma/xz-grows; printf '\x80\x8d\x5b\x00\x00\x00\x00\x00'
  tail -c +14 fuzz/corpus/lzma/xz-grows; } > fuzz/corpus/lzma/xz-grows-known-size

printf '<script>\n  <version>9</version>\n</script>\n' > "$tmp/script.xml"
touch -d @1136073600 "$tmp/script.xml"                # a fixed time stamp in the member
gzip -9 -c "$tmp/script.xml" > "$tmp/named.gz"        # carries the file name
gzip -9 -n -c "$tmp/script.xml" > "$tmp/plain.gz"     # no name, no time
"$seedgen" scramble 51 "$tmp/named.gz" fuzz/corpus/pck/gzip-fname
"$seedgen" scramble 200 "$tmp/plain.gz" fuzz/corpus/pck/gzip-plain
"$seedgen" scramble 0 "$tmp/plain.gz" fuzz/corpus/textlines/gzip-script
echo "Seeds written to fuzz/corpus"
