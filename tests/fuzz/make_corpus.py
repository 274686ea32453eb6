#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from tiny FASTQ inputs.

Usage: make_corpus.py DORVIK_BINARY

Archives for fuzz_decompress are made by the real dorvik binary (plain, gzip and bzip2 output;
one end, -r, -i, -n and -S), then packed into that target's input layout: an options byte, a
buffer-size byte, five 16-bit lengths, then the files. Inputs for fuzz_compress are the FASTQ
texts behind a five-byte options header.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def fastq(records):
    return "".join("@%s\n%s\n+\n%s\n" % r for r in records).encode()


FIRST = [
    ("r1 lane=1", "ACGTACGTTTGA", "IIIIIHHHGG#!"),
    ("r2", "GATTACANNCAT", "ABCDEFGHIJKL"),
    ("r3/1", "TTTTAAAACCCC", "############"),
    ("r4", "CCCCCGGGGTAG", "~~~~~~~~~~~~"),
]
SECOND = [
    ("r1 lane=1", "TGCATGCA", "IIIIIIII"),
    ("r2", "NNNNACGT", "!!!!5555"),
    ("r3/2", "GTGTGTGT", "@@@@@@@@"),
    ("r4", "ACACACAC", "JJJJJJJJ"),
]
INTERLEAVED = []
for a, b in zip(FIRST, SECOND):
    INTERLEAVED += [(a[0].split()[0] + "/1", a[1], a[2]), (a[0].split()[0] + "/2", b[1], b[2])]


def run(binary, args, cwd):
    """Runs dorvik; False (with a note) when it refuses, e.g. a mode this build lacks."""
    result = subprocess.run([binary] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        print("make_corpus: skipped %s: %s" % (" ".join(args), result.stderr.decode().strip()),
              file=sys.stderr)
    return result.returncode == 0


def pack_decompress(options, buffer_byte, first, second):
    files = list(first) + list(second or [b"", b"", b""])
    header = bytes([options, buffer_byte]) + b"".join(struct.pack("<H", len(f)) for f in files[:5])
    return header + b"".join(files)


def part_files(directory, prefix, end, ending):
    out = []
    for kind in "rqn":
        with open(os.path.join(directory, "%s.00_%d.dorvik%s%s" % (prefix, end, kind, ending)),
                  "rb") as f:
            out.append(f.read())
    return out


def write_seed(target, name, data):
    directory = os.path.join(HERE, target, "corpus")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "s_1.fq"), "wb") as f:
            f.write(fastq(FIRST))
        with open(os.path.join(work, "s_2.fq"), "wb") as f:
            f.write(fastq(SECOND))
        with open(os.path.join(work, "i_1.fq"), "wb") as f:
            f.write(fastq(INTERLEAVED))

        # (seed name, compression arguments, input, decompress options byte, ending)
        cases = [
            ("single-plain", ["-c", "no"], "s_1.fq", 0x00, ""),
            ("single-gzip", ["-c", "gz"], "s_1.fq", 0x10, ".gz"),
            ("single-bzip2", ["-c", "bz"], "s_1.fq", 0x20, ".bz2"),
            ("single-zstd", ["-c", "zstd"], "s_1.fq", 0x00, ".zst"),
            ("single-strongest", ["-c", "max"], "s_1.fq", 0x00, ".max"),
            ("paired-strongest", ["-c", "max", "-r"], "s_1.fq", 0x01, ".max"),
            ("interleaved-zstd", ["-c", "zstd", "-i"], "i_1.fq", 0x02, ".zst"),
            ("paired-plain", ["-c", "no", "-r"], "s_1.fq", 0x01, ""),
            ("paired-gzip", ["-c", "gz", "-r"], "s_1.fq", 0x01, ".gz"),
            ("interleaved-plain", ["-c", "no", "-i"], "i_1.fq", 0x02, ""),
            ("names-made-up", ["-c", "no", "-n", "lib"], "s_1.fq", 0x00, ""),
            ("split-plain", ["-c", "no", "-S", "2"], "s_1.fq", 0x80, ""),
        ]
        for name, args, source, options, ending in cases:
            prefix = "o-" + name
            if not run(binary, ["-T", "1", "-t", "tmp-" + name, "-o", prefix] + args + [source],
                       work):
                continue
            first = part_files(work, prefix, 1, ending)
            second = part_files(work, prefix, 2, ending) if options & 3 else None
            write_seed("fuzz_decompress", name, pack_decompress(options, 0x07, first, second))
        # The first part of a split run with -S 2 decoded with -S 1.
        first = part_files(work, "o-split-plain", 1, "")
        write_seed("fuzz_decompress", "split-decoded-in-ones",
                   pack_decompress(0x40, 0x00, first, None))

    single = fastq(FIRST)
    crlf = single.replace(b"\n", b"\r\n")
    trailing_blank = single + b"\n\n"
    paired = fastq(FIRST[:1] + FIRST[1:]), fastq(SECOND)
    interleaved = fastq(INTERLEAVED)
    seeds = [
        # (name, byte 0, byte 1, byte 2, text, first file length with -r)
        ("single", 0x00, 0xE0, 0x00, single, 0),
        ("single-gzip-input", 0x08, 0xE0, 0x00, single, 0),
        ("single-crlf", 0x00, 0x20, 0x00, crlf, 0),
        ("single-trailing-blank-lines", 0x00, 0x00, 0x00, trailing_blank, 0),
        ("single-made-up-names-bzip2", 0x84, 0xE0, 0x00, single, 0),
        ("single-sets-merged-split", 0x50, 0x45, 0x00, single, 0),
        ("single-twice-lossy", 0x20, 0xE8, 0x10, single, 0),
        ("single-zstd", 0x00, 0xE0, 0x80, single, 0),
        ("single-strongest", 0x40, 0xE0, 0x80, single, 0),
        ("paired-strongest-sets", 0x52, 0x25, 0x80, paired[0] + paired[1], len(paired[0])),
        ("interleaved-strongest-split", 0x41, 0xE2, 0x80, interleaved, 0),
        ("interleaved", 0x01, 0xE0, 0x00, interleaved, 0),
        ("interleaved-sets-split", 0x11, 0x06, 0x00, interleaved, 0),
        ("paired", 0x02, 0xE0, 0x00, paired[0] + paired[1], len(paired[0])),
        ("paired-gzip-sets", 0x5A, 0x29, 0x00, paired[0] + paired[1], len(paired[0])),
        ("one-sample", 0x00, 0xF0, 0x00, single, 0),
    ]
    for name, b0, b1, b2, text, first_length in seeds:
        header = bytes([b0, b1, b2]) + struct.pack("<H", first_length)
        write_seed("fuzz_compress", name, header + text)


if __name__ == "__main__":
    main()
