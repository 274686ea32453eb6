#!/bin/sh
# Rebuilds the core table generator, regenerates the table into a temporary file and compares it
# byte for byte with the committed data/cores.bin. Exit status 0 when they are identical.
# Takes about half a minute on two cores.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d /tmp/coretable-check.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
"${CXX:-g++}" -std=c++17 -O2 -fopenmp -Wall -Wextra -o "$work/gen_cores" "$here/gen_cores.cpp"
"$work/gen_cores" "$work/cores.bin"
if cmp "$work/cores.bin" "$root/data/cores.bin"; then
    echo "data/cores.bin matches the generator"
else
    echo "data/cores.bin differs from what the generator writes" >&2
    exit 1
fi
