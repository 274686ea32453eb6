#!/usr/bin/env bash
# Strongest mode, file by file: sizes of the max container against zstd -19 and xz -9 of the
# same uncompressed bytes, and the whole-run times of the max and default modes.
#   bench/max_codec.sh [FASTQ] [THREADS]
# FASTQ defaults to the 40x single-end input of bench/run.sh; dorvik is $DORVIK, else
# build/src/cli/dorvik.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
input="${1:-$here/work/input_cov40/reads_1.fq}"
threads="${2:-$(($(nproc) - 1))}"
dorvik="${DORVIK:-$here/../build/src/cli/dorvik}"
work="$(mktemp -d /tmp/dorvik_max_bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

timed() {  # timed LABEL COMMAND...: runs the command, prints wall seconds and peak memory
  local label="$1"
  shift
  /usr/bin/time -f "$label %e s, peak %M KiB" "$@" >/dev/null 2>"$work/time.log" \
    || { cat "$work/time.log" >&2; exit 1; }
  tail -1 "$work/time.log"
}

input_bytes=$(stat -c %s "$input")
echo "input $input: $input_bytes bytes, $threads threads"
timed "default mode compression" "$dorvik" -T "$threads" -t "$work/t1" -o "$work/gz" "$input"
timed "uncompressed archive" "$dorvik" -c no -T 1 -t "$work/t2" -o "$work/no" "$input"
timed "max mode compression" "$dorvik" -c max -T "$threads" -t "$work/t3" -o "$work/max" "$input"
timed "max mode decompression" "$dorvik" -d -T "$threads" -o "$work/back" "$work/max.00_1.dorvikr.max"

printf '%-6s %12s %12s %12s %12s\n' kind raw zstd-19 xz-9 max
total=0
for kind in r q n; do
  raw="$work/no.00_1.dorvik$kind"
  zs=$(zstd -19 -T"$threads" -c "$raw" | wc -c)
  xzs=$(xz -9 -T"$threads" -c "$raw" | wc -c)
  mx=$(stat -c %s "$work/max.00_1.dorvik$kind.max")
  total=$((total + mx))
  printf '%-6s %12d %12d %12d %12d\n' "$kind" "$(stat -c %s "$raw")" "$zs" "$xzs" "$mx"
done
echo "max archive $total bytes, $(python3 -c "print(round($total / $input_bytes, 4))") of the input"
