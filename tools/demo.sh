#!/usr/bin/env bash
# Sets up and builds (tools/setup.sh), then compresses the shipped paired-end sample, decompresses
# it again, checks that every read pair came back, and prints the file sizes.
# Work files go to build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/setup.sh

dorvik="$root/build/src/cli/dorvik"
input_1="$root/data/sample/sample_1.fastq"
input_2="$root/data/sample/sample_2.fastq"
work="$root/build/demo"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

echo
echo "== Compressing the sample (paired-end, -r)"
if ! "$dorvik" -r -t temp -o sample "$input_1"; then
    echo "demo: compression failed; see the messages above" >&2
    exit 1
fi
shopt -s nullglob
outputs=(sample.*.dorvik*)
if ((${#outputs[@]} == 0)); then
    echo "demo: compression reported success but wrote no output files" >&2
    exit 1
fi

echo
echo "== Checking the whole run without writing anything, and listing what it holds"
if ! "$dorvik" --test sample.dorvik || ! "$dorvik" -l sample.dorvik; then
    echo "demo: the run does not check out; see the messages above" >&2
    exit 1
fi

echo
echo "== Decompressing"
first_end=(sample.00_1.dorvikr*)
if ((${#first_end[@]} != 1)); then
    echo "demo: expected one sample.00_1.dorvikr file, found ${#first_end[@]}" >&2
    exit 1
fi
if ! "$dorvik" -d -r -o restored "${first_end[0]}"; then
    echo "demo: decompression failed; see the messages above" >&2
    exit 1
fi

echo
echo "== Checking the reads"
# The reads come back in the stored (reordered) order, with the name cut at its first space and
# the quality of an N set to the lowest value; compare the pairs as multisets on that basis.
python3 - "$input_1" "$input_2" restored_1.fastq restored_2.fastq <<'PY'
import collections
import sys


def records(path):
    with open(path) as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) % 4:
        sys.exit("demo: %s does not hold whole FASTQ records" % path)
    for i in range(0, len(lines), 4):
        name, bases, quality = lines[i].split(" ")[0], lines[i + 1], lines[i + 3]
        quality = "".join("!" if b == "N" else q for b, q in zip(bases, quality))
        yield name, bases, quality


def pairs(first, second):
    return collections.Counter(zip(records(first), records(second)))


original = pairs(sys.argv[1], sys.argv[2])
restored = pairs(sys.argv[3], sys.argv[4])
if original != restored:
    lost = sum((original - restored).values())
    extra = sum((restored - original).values())
    sys.exit("demo: FAILED: %d read pairs lost or changed, %d unexpected" % (lost, extra))
print("all %d read pairs came back" % sum(original.values()))
PY

echo
echo "== Sizes (bytes)"
size() { stat -c %s "$1"; }
input_total=$(($(size "$input_1") + $(size "$input_2")))
output_total=0
for file in "${outputs[@]}"; do
    output_total=$((output_total + $(size "$file")))
done
gzip_total=$(($(gzip -c "$input_1" | wc -c) + $(gzip -c "$input_2" | wc -c)))
printf '%-28s %10d\n' "sample_1.fastq" "$(size "$input_1")" "sample_2.fastq" "$(size "$input_2")"
for file in "${outputs[@]}"; do printf '%-28s %10d\n' "$file" "$(size "$file")"; done
printf '%-28s %10d\n' "input total" "$input_total" "dorvik output total" "$output_total" \
    "gzip of the inputs" "$gzip_total"
awk -v i="$input_total" -v o="$output_total" 'BEGIN { printf "compression factor: %.2f\n", i / o }'
echo "Work files are in $work"
