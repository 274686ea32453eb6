#!/usr/bin/env python3
"""Writes the shipped paired-end FASTQ sample: simulated Illumina reads of a random genome.

Read pairs are drawn from a random 20 kb genome as fragments of about 300 bp, read 100 bp from
each end (the second read on the opposite strand), with Illumina 1.8 qualities (Phred + 33)
that fall along the read, substitution errors at the rate the quality states, and an occasional
N with quality '#'. The seed is fixed, so the output is the same on every run.

    python3 tools/make_sample.py [--pairs N] [--out-dir DIR]
"""
import argparse
import os
import random

SEED = 20240611
GENOME_LENGTH = 20000
READ_LENGTH = 100
FRAGMENT_MEAN = 300
FRAGMENT_SD = 30
N_RATE = 0.001

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def reverse_complement(bases):
    return bases.translate(COMPLEMENT)[::-1]


def quality_values(rng, length):
    """Phred scores of one read: a per-read level, a decline toward the 3' end, noise, and now
    and then a drop to 2 for the rest of the read (the Illumina low-quality tail)."""
    level = rng.gauss(36.0, 2.5)
    tail_start = length
    if rng.random() < 0.04:
        tail_start = rng.randrange(length // 2, length)
    values = []
    for position in range(length):
        if position >= tail_start:
            values.append(2)
            continue
        mean = level - 6.0 * (position / length) ** 2 - (3.0 if position < 3 else 0.0)
        score = round(rng.gauss(mean, 2.0))
        if rng.random() < 0.02:
            score -= rng.randrange(5, 25)
        values.append(max(2, min(41, score)))
    return values


def sequence_read(rng, template):
    """Bases and quality string of one read of `template`, with errors and Ns."""
    scores = quality_values(rng, len(template))
    bases = []
    for base, score in zip(template, scores):
        if score == 2 or rng.random() < N_RATE:
            bases.append("N")
            continue
        if rng.random() < 10 ** (-score / 10):
            base = rng.choice([b for b in "ACGT" if b != base])
        bases.append(base)
    quality = "".join(chr(33 + (2 if b == "N" else s)) for b, s in zip(bases, scores))
    return "".join(bases), quality


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=2000)
    parser.add_argument("--out-dir", default=os.path.join(os.path.dirname(__file__), "..", "data", "sample"))
    args = parser.parse_args()

    rng = random.Random(SEED)
    genome = "".join(rng.choice("ACGT") for _ in range(GENOME_LENGTH))
    os.makedirs(args.out_dir, exist_ok=True)
    first = open(os.path.join(args.out_dir, "sample_1.fastq"), "w", newline="\n")
    second = open(os.path.join(args.out_dir, "sample_2.fastq"), "w", newline="\n")
    y = 1000
    with first, second:
        for _ in range(args.pairs):
            size = max(READ_LENGTH, min(GENOME_LENGTH, round(rng.gauss(FRAGMENT_MEAN, FRAGMENT_SD))))
            start = rng.randrange(GENOME_LENGTH - size + 1)
            fragment = genome[start:start + size]
            if rng.random() < 0.5:
                fragment = reverse_complement(fragment)
            # Clusters are reported tile by tile in rising y.
            y += rng.randrange(1, 40)
            x = rng.randrange(1000, 30000)
            name = "SIM:1:FCX:1:1101:%d:%d" % (x, y)
            for out, end, template in ((first, 1, fragment[:READ_LENGTH]),
                                       (second, 2, reverse_complement(fragment)[:READ_LENGTH])):
                bases, quality = sequence_read(rng, template)
                out.write("@%s %d:N:0:1\n%s\n+\n%s\n" % (name, end, bases, quality))


if __name__ == "__main__":
    main()
