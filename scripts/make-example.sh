#!/usr/bin/env bash
# Regenerates examples/example.zep, the bundled old-format package, from the plain text
# beside it with the LZMA-alone encoder of xz-utils.
set -euo pipefail
cd "$(dirname "$0")/.."
xz --format=lzma --stdout examples/example.txt > examples/example.zep
echo "Written: examples/example.zep"
