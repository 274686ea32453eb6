#!/usr/bin/env python3
"""Long-read development sets: a synthetic genome, HiFi-like reads drawn from it by pbsim
(Debian's package) and nanopore-like reads drawn by this script, each about 16x of the genome.

    python3 bench/longreads.py OUTDIR [--genome-bases 500000] [--depth 16.9] [--seed 27]

writes OUTDIR/genome.fa, OUTDIR/hifi.fq and OUTDIR/nanopore.fq.

The nanopore-like reads follow the error profile of that platform: about 8 % errors of which
most are insertions and deletions (longer in homopolymers), substitutions the rest; qualities
in its range (Phred 2 to 50 around a per-read mean of 10 to 20, moving smoothly along the read
and dipping where an error was made); read lengths log-normal with a long tail; names in the
platform's style (an identifier, then key=value fields). Half of the reads come from the
reverse strand.
"""

import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import uuid

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def make_genome(bases, rng):
    """Random bases with a few repeats and low-complexity stretches, as genomes have."""
    parts = []
    made = 0
    while made < bases:
        roll = rng.random()
        if roll < 0.02 and made > 10000:
            # A repeat of an earlier stretch (an insertion element, a duplicated gene).
            size = rng.randint(500, 3000)
            start = rng.randint(0, made - size - 1)
            joined = "".join(parts)
            piece = joined[start:start + size]
            parts = [joined]
        elif roll < 0.05:
            piece = rng.choice("ACGT") * rng.randint(4, 12)
        else:
            piece = "".join(rng.choice("ACGT") for _ in range(rng.randint(200, 2000)))
        parts.append(piece)
        made += len(piece)
    return "".join(parts)[:bases]


def nanopore_read(genome, rng, length):
    start = rng.randint(0, len(genome) - length)
    truth = genome[start:start + length]
    if rng.random() < 0.5:
        truth = truth.translate(COMPLEMENT)[::-1]
    mean_q = rng.uniform(10.0, 20.0)
    error = min(0.25, 10 ** (-mean_q / 10.0) * 2.2)
    bases = []
    quals = []
    level = mean_q
    i = 0
    n = len(truth)
    while i < n:
        level += (mean_q - level) * 0.08 + rng.gauss(0.0, 1.6)
        c = truth[i]
        homopolymer = (i > 0 and truth[i - 1] == c) or (i + 1 < n and truth[i + 1] == c)
        rate = error * (1.8 if homopolymer else 1.0)
        roll = rng.random()
        if roll < rate * 0.40:
            # Deletion: the base is skipped.
            i += 1
            if quals:
                quals[-1] = max(2, quals[-1] - rng.randint(2, 6))
            continue
        if roll < rate * 0.75:
            # Insertion: a base that is not in the genome (often the neighbour repeated).
            bases.append(c if rng.random() < 0.5 else rng.choice("ACGT"))
            quals.append(max(2, int(level) - rng.randint(3, 9)))
            continue
        if roll < rate:
            bases.append(rng.choice([b for b in "ACGT" if b != c]))
            quals.append(max(2, int(level) - rng.randint(2, 8)))
        else:
            bases.append(c)
            quals.append(int(level + rng.gauss(0.0, 2.5)))
        i += 1
    text = "".join(bases)
    qual = "".join(chr(33 + min(50, max(2, q))) for q in quals)
    return text, qual


def write_nanopore(genome, path, depth, rng):
    run_id = uuid.UUID(int=rng.getrandbits(128)).hex
    flow_cell = "FAV%05d" % rng.randint(0, 99999)
    target = depth * len(genome)
    made = 0
    number = 0
    with open(path, "w") as out:
        while made < target:
            length = int(math.exp(rng.gauss(math.log(7000), 0.75)))
            length = max(150, min(25000, length, len(genome) - 1))
            bases, qual = nanopore_read(genome, rng, length)
            number += 1
            read_id = uuid.UUID(int=rng.getrandbits(128))
            seconds = 3600 + number * 7 + rng.randint(0, 6)
            out.write(
                "@%s runid=%s read=%d ch=%d start_time=2026-11-02T%02d:%02d:%02dZ "
                "flow_cell_id=%s protocol_group_id=lr_dev sample_id=synthetic\n"
                % (read_id, run_id, rng.randint(10, 60000), rng.randint(1, 512),
                   seconds // 3600 % 24, seconds // 60 % 60, seconds % 60, flow_cell))
            out.write(bases + "\n+\n" + qual + "\n")
            made += len(bases)
    return number


def write_hifi(genome_path, path, depth, seed):
    if shutil.which("pbsim") is None:
        sys.exit("pbsim is missing: apt-get install pbsim")
    work = tempfile.mkdtemp(prefix="pbsim_")
    try:
        subprocess.run(
            ["pbsim", "--data-type", "CCS", "--depth", str(depth), "--length-mean", "2400",
             "--length-sd", "1000", "--length-min", "300", "--length-max", "5000",
             "--model_qc", "/usr/share/pbsim/models/model_qc_ccs", "--seed", str(seed),
             "--prefix", os.path.join(work, "sd"), genome_path],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.move(os.path.join(work, "sd_0001.fastq"), path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("--genome-bases", type=int, default=500000)
    parser.add_argument("--depth", type=float, default=16.9)
    parser.add_argument("--seed", type=int, default=27)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = random.Random(args.seed)
    genome = make_genome(args.genome_bases, rng)
    genome_path = os.path.join(args.outdir, "genome.fa")
    with open(genome_path, "w") as out:
        out.write(">synthetic\n")
        for i in range(0, len(genome), 70):
            out.write(genome[i:i + 70] + "\n")
    write_hifi(genome_path, os.path.join(args.outdir, "hifi.fq"), args.depth, args.seed)
    reads = write_nanopore(genome, os.path.join(args.outdir, "nanopore.fq"), args.depth, rng)
    print("%s: genome %d bases, %d nanopore-like reads" % (args.outdir, len(genome), reads))


if __name__ == "__main__":
    main()
