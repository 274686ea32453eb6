#!/usr/bin/env bash
# Whole-run benchmark: installs the peers and the read simulator from Debian,
# simulates reads from a real genome and compares dorvik with gzip, pigz,
# bzip2, zstd, xz and CRAM. Options go to bench/bench.py (--help lists them):
#   bench/run.sh                 40x, threads = processors - 1
#   bench/run.sh --quick         smoke test on a tiny input
#   bench/run.sh --coverage 30 --threads 8
# dorvik is taken from $DORVIK, else build/src/cli/dorvik.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

packages=()
while read -r name; do
  [[ -n "$name" && "$name" != \#* ]] && packages+=("$name")
done < "$here/packages.txt"

missing=()
for name in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$name")
done

if ((${#missing[@]})); then
  sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    sudo=(sudo)
  fi
  echo "bench: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

exec python3 "$here/bench.py" "$@"
