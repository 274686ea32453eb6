#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt that are missing (through apt-get,
# as root or with sudo), then configures and builds dorvik and its tests into build/.
# When every package is already installed apt-get is not run at all, so this also works offline.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' tools/packages.txt | grep -v '^$')

if command -v dpkg-query >/dev/null 2>&1; then
    missing=()
    for package in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if ((${#missing[@]} > 0)); then
        echo "setup: installing ${missing[*]}"
        if [ "$(id -u)" -eq 0 ]; then
            as_root=()
        else
            as_root=(sudo)
        fi
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
else
    echo "setup: dpkg-query not found; make sure these are installed: ${packages[*]}" >&2
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
