#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when one is missing. Given package
# names, installs those instead (scripts/build-windows.sh does).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev clang-format zlib1g-dev liblzma-dev libdeflate-dev libgtest-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev xz-utils gzip ca-certificates
          help2man pkg-config make man-db groff-base
          libcpp-httplib-dev chromium chromium-driver python3-selenium)
if [ $# -gt 0 ]; then packages=("$@"); fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
