#!/usr/bin/env python3
"""Compares the sizes of the files the built program writes with the size table, tests/sizes.csv.

Each row of the table names an input (a FASTQ path from the repository's root; with -r the
program finds the second end beside it) and the options of one compression run, then the bytes
the run's output files take, summed over its parts and ends, per file kind: bases (.dorvikr),
qualities (.dorvikq), names (.dorvikn) and exact (.dorvikx, 0 without -x). The run description
(.dorvik) is left out: it holds a random run id.

    python3 tools/sizes.py BINARY            # check: names every row whose sizes differ
    python3 tools/sizes.py BINARY --write    # write the sizes this build gives into the table

A change to what a writer writes (tuning, other choices among existing methods) changes no
format version: it rewrites the table with --write in the same commit, so that the change of
every size is in the diff. To add a row, add its input and options with empty sizes and --write.
The sizes are those of the Debian packages that tools/packages.txt installs (zlib, bzip2, pigz,
zstd, xz, htscodecs).
"""
import argparse
import concurrent.futures
import csv
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TABLE = os.path.join(ROOT, "tests", "sizes.csv")
KINDS = [("bases", "r"), ("qualities", "q"), ("names", "n"), ("exact", "x")]
COLUMNS = ["input", "options"] + [name for name, _ in KINDS]
OUTPUT = re.compile(r"^out\.\d+_[12]\.dorvik([a-z])(\.[a-z0-9]+)?$")


def run_sizes(binary, row):
    """The sizes per kind of the files that the row's run writes, as strings."""
    with tempfile.TemporaryDirectory(prefix="dorvik-sizes-") as work:
        command = [binary, "-q", "-t", os.path.join(work, "temp")] + row["options"].split()
        command += ["-o", os.path.join(work, "out"), os.path.join(ROOT, row["input"])]
        done = subprocess.run(command, cwd=work, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{done.stderr}")
        sums = {letter: 0 for _, letter in KINDS}
        for name in os.listdir(work):
            match = OUTPUT.match(name)
            if match and match.group(1) in sums:
                sums[match.group(1)] += os.path.getsize(os.path.join(work, name))
        return {kind: str(sums[letter]) for kind, letter in KINDS}


def read_table():
    with open(TABLE, newline="") as table:
        rows = list(csv.DictReader(table))
    for number, row in enumerate(rows, start=2):
        if list(row.keys()) != COLUMNS:
            sys.exit(f"{TABLE}:{number}: the columns must be {','.join(COLUMNS)}")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", help="the built program (build/src/cli/dorvik)")
    parser.add_argument("--write", action="store_true", help="write the sizes into the table")
    parser.add_argument("--jobs", type=int, default=4, help="runs at once (default 4)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    rows = read_table()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        measured = list(pool.map(lambda row: run_sizes(binary, row), rows))
    if args.write:
        with open(TABLE, "w", newline="") as table:
            writer = csv.DictWriter(table, fieldnames=COLUMNS, lineterminator="\n")
            writer.writeheader()
            for row, sizes in zip(rows, measured):
                writer.writerow({**row, **sizes})
        print(f"sizes: {len(rows)} rows written to {os.path.relpath(TABLE, ROOT)}")
        return 0
    differ = 0
    for number, (row, sizes) in enumerate(zip(rows, measured), start=2):
        changes = [f"{kind} {row[kind] or '(none)'} -> {sizes[kind]}" for kind, _ in KINDS
                   if row[kind] != sizes[kind]]
        if changes:
            differ += 1
            print(f"sizes.csv:{number}: {row['input']} {row['options']}: {', '.join(changes)}")
    if differ:
        print(f"sizes: {differ} of {len(rows)} rows differ. A writer that changes what it writes "
              "updates the table in the same commit: python3 tools/sizes.py BINARY --write")
        return 1
    print(f"sizes: the {len(rows)} rows of the size table hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
