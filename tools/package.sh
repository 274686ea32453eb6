#!/usr/bin/env bash
# Builds the Debian package build/dorvik_<version>_<arch>.deb: the program, its manual page and
# bash completion, with its run-time dependencies (pigz and the shared libraries it links)
# declared. Install it with: apt-get install ./build/dorvik_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target dorvik man_page
(cd build && cpack -G DEB)
ls build/dorvik_*.deb
