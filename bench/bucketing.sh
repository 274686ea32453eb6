#!/usr/bin/env bash
# Main-pass throughput and bucket memory of a compression run.
#
#   bench/bucketing.sh                    # 8 million 100 bp reads, worker counts 1 2 4 8 14
#   READS=2000000 WORKERS="1 4" bench/bucketing.sh
#   DORVIK=/path/to/dorvik WORK=/big/disk bench/bucketing.sh
#
# The reads are simulated (no data is committed): 100 bp fragments of a random 5 Mb genome with
# 1% substitutions and Illumina-like quality strings, so cores repeat as in real sequencing.
# Throughput is reads / the "main pass" phase time that the run prints with DORVIK_PHASE_TIMES
# (reading, parallel encoding, core search, bucket appends and the dumps of temporary sets).
# Peak memory (maximum resident set size from /usr/bin/time) is compared for -B 256M and -B 4G,
# with stream buffers of MEMORY_BUFFER (default 16M) so that the buffers of the 20 temporary
# streams, which fill up to -b each, do not hide the bucket memory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
DORVIK=${DORVIK:-$here/../build/src/cli/dorvik}
READS=${READS:-8000000}
WORKERS=${WORKERS:-"1 2 4 8 14"}
MEMORY_WORKERS=${MEMORY_WORKERS:-8}
MEMORY_BUFFER=${MEMORY_BUFFER:-16M}
WORK=${WORK:-$here/work/bucketing}
mkdir -p "$WORK"
input=$WORK/reads_$READS.fq

if [[ ! -s $input ]]; then
    echo "Simulating $READS reads into $input" >&2
    python3 - "$READS" "$input" <<'EOF'
import random
import sys

count, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(20240601)
genome = "".join(rng.choice("ACGT") for _ in range(5_000_000))
# A pool of quality strings: a random walk over Phred 2..41 that drifts down along the read.
pool = []
for _ in range(4096):
    q, line = 38, []
    for i in range(100):
        if rng.random() < 0.3:
            q = max(2, min(41, q + rng.choice((-3, -1, 0, 1, 2)) - (i > 70)))
        line.append(chr(33 + q))
    pool.append("".join(line))
swap = {"A": "CGT", "C": "AGT", "G": "ACT", "T": "ACG"}
with open(path, "w") as out:
    chunk = []
    for n in range(count):
        start = rng.randrange(len(genome) - 100)
        read = list(genome[start:start + 100])
        for _ in range(rng.choice((0, 0, 0, 1, 1, 2))):
            i = rng.randrange(100)
            read[i] = rng.choice(swap[read[i]])
        chunk.append(f"@sim.{n} {start}\n{''.join(read)}\n+\n{rng.choice(pool)}\n")
        if len(chunk) == 100000:
            out.write("".join(chunk))
            chunk = []
    out.write("".join(chunk))
EOF
fi

run() {  # run LOG ARGS...: one compression run, its stderr into LOG, the output removed after
    local log=$1
    shift
    local out=$WORK/out
    DORVIK_PHASE_TIMES=1 /usr/bin/time -v "$DORVIK" -c no -t "$WORK/temp" -o "$out" "$@" \
        "$input" 2> "$log"
    rm -f "$out".*
}

phase() { sed -n "s/^\tPhase $1: \([0-9.]*\) s$/\1/p" "$2"; }
peak_mib() { awk '/Maximum resident set size/ { printf "%.0f", $NF / 1024 }' "$1"; }

echo "Input: $READS reads of 100 bp, $(du -m "$input" | cut -f1) MiB"
printf '%-8s %-14s %-16s %-10s\n' workers "main pass s" "reads per s" "peak MiB"
for workers in $WORKERS; do
    log=$WORK/throughput_$workers.log
    run "$log" -T "$workers"
    seconds=$(phase "main pass" "$log")
    printf '%-8s %-14s %-16.0f %-10s\n' "$workers" "$seconds" \
        "$(echo "$READS / $seconds" | bc -l)" "$(peak_mib "$log")"
done

# A perfectly parallel program on the same input in the same minute: on a shared machine its
# speed-up shows how many cores the runs above could actually get.
if command -v pigz > /dev/null; then
    most=$(echo $WORKERS | tr ' ' '\n' | sort -n | tail -1)
    least=$(echo $WORKERS | tr ' ' '\n' | sort -n | head -1)
    for p in "$least" "$most"; do
        /usr/bin/time -f "pigz -p $p on the same input: %e s" pigz -p "$p" -c "$input" > /dev/null
    done
fi

echo
printf '%-10s %-8s %-6s %-10s\n' "-B" workers sets "peak MiB (-b $MEMORY_BUFFER)"
for size in 256M 4G; do
    log=$WORK/memory_$size.log
    run "$log" -T "$MEMORY_WORKERS" -B "$size" -b "$MEMORY_BUFFER"
    sets=$(grep -c "Created temp file" "$log")
    printf '%-10s %-8s %-6s %-10s\n' "$size" "$MEMORY_WORKERS" "$sets" "$(peak_mib "$log")"
done
