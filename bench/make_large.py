#!/usr/bin/env python3
"""Large-genome read sets for the strongest mode's benchmark.

A synthetic eukaryote-like genome (several chromosomes, GC content varying by
region, 20-30 % of it made of copies of 400 repeat families, each copy 2-15 %
diverged from its family by substitutions and small indels), then reads by
ART (`art_illumina`, Debian's art-nextgen-simulation-tools) from each
chromosome at once. ART lays a chromosome's reads at random places, so the
chromosomes' outputs merged in random order (a pair's two ends together) give
reads in the order of a sequencer's run, not in the genome's.

    bench/make_large.py se60    # 60 Mb, HiSeq 2500 single-end 100 bp at 8x (1.07 GB)
    bench/make_large.py pe80    # 80 Mb, HiSeq X TruSeq 150 bp pairs at 6x (2 x 0.5 GB)
    bench/make_large.py se200   # 200 Mb, HiSeq 2500 single-end 100 bp at 9x (4.0 GB)
    bench/make_large.py --list

Each set lands in WORK/large_<name>/ (WORK is bench/work unless --work says
otherwise): reads.fq (single-end) or reads_1.fq and reads_2.fq (paired), and
`complete` once the set is whole; a complete set is not made again. The
genome itself is removed after ART unless --keep-genome. Everything is drawn
from fixed seeds, so the same command gives the same bytes.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

# name: genome bases, chromosomes, ART system, read length, coverage, paired,
#       fragment mean and deviation, repeat share of the genome, seed
SETS = {
    "se60": dict(bases=60_000_000, chromosomes=4, system="HS25", length=100, coverage=8,
                 paired=False, repeats=0.25, seed=60),
    "pe80": dict(bases=80_000_000, chromosomes=5, system="HSXt", length=150, coverage=6,
                 paired=True, fragment=(400, 60), repeats=0.27, seed=80),
    "se200": dict(bases=200_000_000, chromosomes=8, system="HS25", length=100, coverage=9,
                  paired=False, repeats=0.23, seed=200),
    # A small set for trying the script and the codec quickly.
    "tiny": dict(bases=4_000_000, chromosomes=2, system="HS25", length=100, coverage=8,
                 paired=False, repeats=0.25, seed=4),
}

FAMILIES = 400
COMPLEMENT = bytes.maketrans(b"ACGT", b"TGCA")


def log(text):
    sys.stderr.write("[make_large %s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


def base_table(gc):
    """A table of 256 bases for bytes.translate: a uniform byte becomes G or C
    with probability gc, A or T otherwise."""
    strong = round(256 * gc / 2)
    weak = 128 - strong
    table = b"G" * strong + b"C" * strong + b"A" * weak + b"T" * weak
    return table


def random_bases(rng, count, gc):
    return rng.randbytes(count).translate(base_table(gc))


def unique_sequence(rng, count):
    """Sequence of no repeat family, in regions of 20 to 300 kb whose GC content
    runs from 35 to 50 %, as a genome's isochores do."""
    out = bytearray()
    while len(out) < count:
        size = min(count - len(out), rng.randint(20_000, 300_000))
        out += random_bases(rng, size, rng.uniform(0.35, 0.50))
    return out


def make_families(rng):
    """400 consensus sequences: short interspersed ones (100-500 bp), long
    ones (2-7 kb), and between (500-2000 bp), with weights of a steep law so
    that a few families hold most copies, as in a real genome."""
    families = []
    for index in range(FAMILIES):
        kind = rng.random()
        if kind < 0.5:
            size = rng.randint(100, 500)
        elif kind < 0.8:
            size = rng.randint(500, 2000)
        else:
            size = rng.randint(2000, 7000)
        weight = 1.0 / (index + 1) ** 0.9
        families.append((random_bases(rng, size, rng.uniform(0.38, 0.55)), weight))
    return families


def diverged_copy(rng, family):
    """A copy of a family: often a fragment of it (long families mostly lose
    their start), either strand, 2-15 % of its bases changed, about one change
    in eight a small insertion or deletion."""
    size = len(family)
    if size > 1500 and rng.random() < 0.7:
        start = rng.randint(0, size - 300)
        piece = bytearray(family[start:])
    elif rng.random() < 0.3:
        start = rng.randint(0, size // 2)
        end = rng.randint(start + max(50, size // 4), size)
        piece = bytearray(family[start:end])
    else:
        piece = bytearray(family)
    divergence = rng.uniform(0.02, 0.15)
    changes = int(len(piece) * divergence)
    places = sorted(rng.sample(range(len(piece)), min(changes, len(piece))), reverse=True)
    for place in places:
        what = rng.random()
        if what < 0.875:
            old = piece[place]
            piece[place] = rng.choice([b for b in b"ACGT" if b != old])
        elif what < 0.94:
            del piece[place:place + rng.randint(1, 3)]
        else:
            piece[place:place] = random_bases(rng, rng.randint(1, 3), 0.45)
    if rng.random() < 0.5:
        piece = bytearray(bytes(piece).translate(COMPLEMENT)[::-1])
    return piece


def chromosome(rng, size, families, share):
    """One chromosome of about `size` bases: unique sequence cut at random
    places, a repeat copy in each cut, until copies make `share` of it."""
    weights = [w for _, w in families]
    copies = []
    repeat_bases = 0
    target = int(size * share)
    while repeat_bases < target:
        family = rng.choices(families, weights)[0][0]
        piece = diverged_copy(rng, family)
        copies.append(piece)
        repeat_bases += len(piece)
    unique = unique_sequence(rng, max(0, size - repeat_bases))
    cuts = sorted(rng.randint(0, len(unique)) for _ in copies)
    out = bytearray()
    last = 0
    for cut, piece in zip(cuts, copies):
        out += unique[last:cut]
        out += piece
        last = cut
    out += unique[last:]
    return out, repeat_bases


def write_fasta(path, name, sequence):
    with open(path, "wb") as out:
        out.write(b">" + name.encode() + b"\n")
        for start in range(0, len(sequence), 60):
            out.write(sequence[start:start + 60])
            out.write(b"\n")


def run_art(shape, fasta, prefix, seed):
    art = ["art_illumina", "-ss", shape["system"], "-i", fasta, "-l", str(shape["length"]),
           "-f", str(shape["coverage"]), "-rs", str(seed), "-na", "-q", "-o", prefix]
    if shape["paired"]:
        mean, sdev = shape["fragment"]
        art[art.index("-o"):art.index("-o")] = ["-p", "-m", str(mean), "-s", str(sdev)]
    with open(prefix + "art.log", "wb") as art_log:
        subprocess.run(art, check=True, stdout=art_log, stderr=subprocess.STDOUT)


def read_record(stream):
    lines = [stream.readline() for _ in range(4)]
    if not lines[0]:
        return None
    if not lines[3]:
        raise SystemExit("make_large: cut record in ART's output")
    return b"".join(lines)


def merge(rng, sources, targets, counts):
    """Writes the records of each source chromosome in random order among the
    chromosomes: each next record comes from a chromosome drawn in proportion
    to the records it has left, which keeps every chromosome's own (random)
    order and makes the whole a uniformly random interleaving."""
    streams = [[open(path, "rb") for path in ends] for ends in sources]
    outs = [open(path, "wb") for path in targets]
    left = list(counts)
    total = sum(left)
    while total:
        pick = rng.randrange(total)
        index = 0
        while pick >= left[index]:
            pick -= left[index]
            index += 1
        for stream, out in zip(streams[index], outs):
            record = read_record(stream)
            if record is None:
                raise SystemExit("make_large: ART wrote fewer records than counted")
            out.write(record)
        left[index] -= 1
        total -= 1
    for ends in streams:
        for stream in ends:
            if stream.read(1):
                raise SystemExit("make_large: ART wrote more records than counted")
            stream.close()
    for out in outs:
        out.close()


def count_records(path):
    lines = 0
    with open(path, "rb") as stream:
        while True:
            chunk = stream.read(1 << 24)
            if not chunk:
                break
            lines += chunk.count(b"\n")
    return lines // 4


def make_set(name, work, jobs, keep_genome):
    shape = SETS[name]
    directory = os.path.join(work, "large_" + name)
    stamp = os.path.join(directory, "complete")
    if os.path.exists(stamp):
        log("%s is complete in %s" % (name, directory))
        return directory
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    parts = os.path.join(directory, "parts")
    os.makedirs(parts)
    rng = random.Random(shape["seed"])
    families = make_families(rng)
    sizes = []
    left = shape["bases"]
    for index in range(shape["chromosomes"]):
        share = left // (shape["chromosomes"] - index)
        if index + 1 < shape["chromosomes"]:
            share = int(share * rng.uniform(0.7, 1.3))
        sizes.append(share)
        left -= share
    fastas = []
    repeat_total = 0
    genome_total = 0
    for index, size in enumerate(sizes):
        chrom_name = "chr%d" % (index + 1)
        log("%s: %s of %d bases" % (name, chrom_name, size))
        sequence, repeat_bases = chromosome(random.Random(rng.getrandbits(64)), size,
                                            families, shape["repeats"])
        repeat_total += repeat_bases
        genome_total += len(sequence)
        fasta = os.path.join(parts, chrom_name + ".fa")
        write_fasta(fasta, chrom_name, sequence)
        fastas.append((chrom_name, fasta))
    log("%s: genome %d bases, %.1f %% repeat copies; ART on %d chromosomes"
        % (name, genome_total, 100.0 * repeat_total / genome_total, len(fastas)))
    seeds = [shape["seed"] * 1000 + index for index in range(len(fastas))]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(lambda job: run_art(shape, job[0][1],
                                          os.path.join(parts, job[0][0] + "_"), job[1]),
                      zip(fastas, seeds)))
    if shape["paired"]:
        sources = [[os.path.join(parts, c + "_1.fq"), os.path.join(parts, c + "_2.fq")]
                   for c, _ in fastas]
        targets = [os.path.join(directory, "reads_1.fq"), os.path.join(directory, "reads_2.fq")]
    else:
        sources = [[os.path.join(parts, c + "_.fq")] for c, _ in fastas]
        targets = [os.path.join(directory, "reads.fq")]
    counts = [count_records(ends[0]) for ends in sources]
    log("%s: merging %d records in random order" % (name, sum(counts)))
    merge(rng, sources, targets, counts)
    with open(os.path.join(directory, "genome.txt"), "w") as info:
        info.write("set %s\ngenome_bases %d\nrepeat_share %.4f\nchromosomes %d\nrecords %d\n"
                   "art %s -l %d -f %g%s\n"
                   % (name, genome_total, repeat_total / genome_total, len(fastas),
                      sum(counts), shape["system"], shape["length"], shape["coverage"],
                      " -p -m %d -s %d" % shape["fragment"] if shape["paired"] else ""))
    if keep_genome:
        with open(os.path.join(directory, "genome.fa"), "wb") as out:
            for _, fasta in fastas:
                with open(fasta, "rb") as part:
                    shutil.copyfileobj(part, out)
    shutil.rmtree(parts)
    open(stamp, "w").close()
    log("%s: done in %s" % (name, directory))
    return directory


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sets", nargs="*", help="sets to make: " + ", ".join(SETS))
    parser.add_argument("--work", default=os.path.join(BENCH_DIR, "work"))
    parser.add_argument("--jobs", type=int, default=4, help="ART runs at once (default 4)")
    parser.add_argument("--keep-genome", action="store_true")
    parser.add_argument("--list", action="store_true", help="list the sets and stop")
    args = parser.parse_args(argv)
    if args.list or not args.sets:
        for name, shape in SETS.items():
            print("%-6s %4d Mb %s %d bp %gx%s" % (
                name, shape["bases"] // 1_000_000, shape["system"], shape["length"],
                shape["coverage"], " paired" if shape["paired"] else ""))
        return 0
    for name in args.sets:
        if name not in SETS:
            parser.error("unknown set %s" % name)
    if shutil.which("art_illumina") is None:
        raise SystemExit("make_large: art_illumina not found "
                         "(Debian package art-nextgen-simulation-tools)")
    for name in args.sets:
        make_set(name, args.work, args.jobs, args.keep_genome)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
