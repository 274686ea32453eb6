#!/usr/bin/env python3
"""Long-read benchmark: dorvik's exact modes beside the general-purpose compressors and CRAM on
the sets of bench/longreads.py (or any FASTQ files given), in one run.

    python3 bench/longread_bench.py [--threads 14] [--work bench/work/long] [FASTQ...]

Every tool compresses and decompresses each file; every result is compared with `cmp`. Prints a
table of sizes, wall times and peak memory, and each dorvik size as a ratio to the smallest peer.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
DORVIK = os.path.join(REPO_DIR, "build", "src", "cli", "dorvik")


def timed(command, stdin=None, stdout=None):
    """Runs command under /usr/bin/time; returns (seconds, peak KiB)."""
    start = time.time()
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdin=stdin, stdout=stdout,
                            stderr=subprocess.PIPE, check=False)
    seconds = time.time() - start
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode(errors="replace"))
        raise RuntimeError("failed: %s" % " ".join(command))
    peak = int(result.stderr.decode().strip().splitlines()[-1])
    return seconds, peak


def pipe_tool(name, compress, decompress, source, work):
    packed = os.path.join(work, name.replace(" ", "_") + ".out")
    back = os.path.join(work, name.replace(" ", "_") + ".back")
    with open(source, "rb") as fin, open(packed, "wb") as fout:
        ct, cm = timed(compress, stdin=fin, stdout=fout)
    with open(packed, "rb") as fin, open(back, "wb") as fout:
        dt, dm = timed(decompress, stdin=fin, stdout=fout)
    same = subprocess.run(["cmp", "-s", source, back]).returncode == 0
    size = os.path.getsize(packed)
    os.remove(back)
    os.remove(packed)
    return size, ct, dt, max(cm, dm), same


def cram_tool(source, work, threads):
    if shutil.which("samtools") is None:
        return None
    packed = os.path.join(work, "reads.cram")
    back = os.path.join(work, "cram.back")
    ct, cm = timed(["samtools", "import", "-@", str(threads), "-0", source, "-O",
                    "cram,version=3.1", "-o", packed])
    with open(back, "wb") as fout:
        dt, dm = timed(["samtools", "fastq", "-@", str(threads), "-T", "*", packed], stdout=fout)
    # CRAM keeps names, bases and qualities but not the '+' line's text: compared by records.
    size = os.path.getsize(packed)
    same = records_equal(source, back)
    os.remove(back)
    os.remove(packed)
    return size, ct, dt, max(cm, dm), same


def records_equal(a, b):
    with open(a) as fa, open(b) as fb:
        left = [line.rstrip("\n") for i, line in enumerate(fa) if i % 4 != 2]
        right = [line.rstrip("\n") for i, line in enumerate(fb) if i % 4 != 2]
    left = [x.split()[0] if i % 3 == 0 else x for i, x in enumerate(left)]
    right = [x.split()[0] if i % 3 == 0 else x for i, x in enumerate(right)]
    return left == right


def dorvik_tool(label, options, source, work, threads):
    prefix = os.path.join(work, "dv")
    for name in os.listdir(work):
        if name.startswith("dv"):
            os.remove(os.path.join(work, name))
    ct, cm = timed([DORVIK, "-q", "-x", "-T", str(threads), "-t", work] + options +
                   ["-o", prefix, source])
    size = sum(os.path.getsize(os.path.join(work, n)) for n in os.listdir(work)
               if n.startswith("dv."))
    back = os.path.join(work, "back")
    dt, dm = timed([DORVIK, "-q", "-d", "-T", str(threads), "-o", back, prefix + ".dorvik"])
    restored = back + "_1.fastq"
    same = subprocess.run(["cmp", "-s", source, restored]).returncode == 0
    os.remove(restored)
    for name in os.listdir(work):
        if name.startswith("dv"):
            os.remove(os.path.join(work, name))
    return size, ct, dt, max(cm, dm), same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--threads", type=int, default=14)
    parser.add_argument("--work", default=os.path.join(BENCH_DIR, "work", "long"))
    parser.add_argument("--peers", action="store_true", default=True)
    parser.add_argument("--no-peers", dest="peers", action="store_false")
    parser.add_argument("--modes", default="max,gz")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    files = args.files
    if not files:
        sets = os.path.join(args.work, "sets")
        if not os.path.exists(os.path.join(sets, "nanopore.fq")):
            subprocess.run([sys.executable, os.path.join(BENCH_DIR, "longreads.py"), sets],
                           check=True)
        files = [os.path.join(sets, "nanopore.fq"), os.path.join(sets, "hifi.fq")]
    t = str(args.threads)
    rows = []
    for source in files:
        label = os.path.basename(source)
        results = []
        if args.peers:
            results.append(("gzip -6", pipe_tool("gzip", ["gzip", "-6"], ["gzip", "-d"], source,
                                                 args.work)))
            results.append(("zstd -19", pipe_tool("zstd", ["zstd", "-19", "-q", "-c"],
                                                   ["zstd", "-d", "-q", "-c"], source,
                                                   args.work)))
            results.append(("xz -9 -T%s" % t, pipe_tool("xz", ["xz", "-9", "-T" + t, "-c"],
                                                        ["xz", "-d", "-T" + t, "-c"], source,
                                                        args.work)))
            cram = cram_tool(source, args.work, args.threads)
            if cram is not None:
                results.append(("CRAM 3.1", cram))
        for mode in filter(None, args.modes.split(",")):
            results.append(("dorvik -c %s -x" % mode,
                            dorvik_tool(mode, ["-c", mode], source, args.work, args.threads)))
        peers = [r[1][0] for r in results if not r[0].startswith("dorvik")]
        smallest = min(peers) if peers else None
        xz = [r[1][1] for r in results if r[0].startswith("xz")]
        print("\n%s (%d bytes)" % (label, os.path.getsize(source)))
        print("%-18s %12s %8s %9s %9s %9s %s" % ("tool", "bytes", "ratio", "comp s", "decomp s",
                                                  "peak MiB", "round trip"))
        for name, (size, ct, dt, peak, same) in results:
            ratio = "%.3f" % (size / smallest) if smallest else "-"
            print("%-18s %12d %8s %9.2f %9.2f %9.0f %s" % (name, size, ratio, ct, dt,
                                                            peak / 1024.0,
                                                            "ok" if same else "DIFFERS"))
            rows.append((label, name, size, ct, dt, peak, same))
        for name, (size, ct, dt, peak, same) in results:
            if name.startswith("dorvik") and xz:
                print("%s: compression %.2fx the speed of xz, decompression %.1fx faster than "
                      "its compression" % (name, xz[0] / ct, ct / dt))
    with open(os.path.join(args.work, "results.tsv"), "w") as out:
        out.write("set\ttool\tbytes\tcompress_s\tdecompress_s\tpeak_kib\tround_trip\n")
        for row in rows:
            out.write("\t".join(str(x) for x in row) + "\n")
    if not all(row[6] for row in rows):
        sys.exit("a round trip differs")


if __name__ == "__main__":
    main()
