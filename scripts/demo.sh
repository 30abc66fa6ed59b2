#!/usr/bin/env bash
# Installs what is missing, builds ZEPConvert and converts the bundled example package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEP_TESTS=OFF
cmake --build build --target ZEPConvert
mkdir -p out
set +e
build/ZEPConvert examples/example.zep out/example.zep
status=$?
set -e
# ZEPConvert exits with 1 after a completed conversion.
[ "$status" -eq 1 ] && [ -s out/example.zep ] && echo "Written: out/example.zep"
