#!/usr/bin/env python3
"""Whole-run benchmark of dorvik against the general-purpose compressors and
CRAM that users would otherwise pick for FASTQ.

Simulates Illumina reads from a real bacterial genome, compresses and
decompresses the same FASTQ with every tool, checks that each one gives the
reads back, and reports sizes, wall times and peak memory as a table,
bench/work/results.tsv and bench/work/chart.png.

bench/run.sh installs the tools and calls this script; see bench/README.md.
"""

import argparse
import filecmp
import glob
import gzip
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)

# E. coli 536 complete genome (4,938,920 bp), shipped as example data by
# Debian's bowtie-examples package.
GENOME_PACKAGE = "bowtie-examples"
GENOME_PATH = "/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz"
GENOME_MEMBER = "./usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz"
GENOME_ID = "NC_008253.1"

# Real reads beside the simulated ones: 10,000 single-end 150 bp reads of an Illumina HiSeq X
# run (Phred+33), shipped as test data by Debian's seqkit-examples package.
REAL_PACKAGE = "seqkit-examples"
REAL_PATH = "/usr/share/doc/seqkit-examples/tests/Illimina1.8.fq.gz"
REAL_MEMBER = "./usr/share/doc/seqkit-examples/tests/Illimina1.8.fq.gz"
REAL_LABEL = "real"
REAL_NAME = "HiSeq X reads from seqkit-examples (10,000 x 150 bp)"

ART_SEED = 20160605
FRAGMENT_MEAN = 300
FRAGMENT_SDEV = 30
READ_LENGTH = 100

# --quick: the first megabase of the genome at 0.5x, a few thousand reads.
QUICK_GENOME_BASES = 1000000
QUICK_COVERAGE = 0.5

TEN_READS = 10
MIB = 1024 * 1024

# dorvik modes: label, extra compression options. Every mode but "gz" gets
# the benchmark's thread count, so the comparison with the threaded peers is
# made at the same parallelism.
DORVIK_MODES = [
    ("default", []),
    ("-c no", ["-c", "no"]),
    ("-c gz -T 1", ["-c", "gz"]),
    ("-c pigz", ["-c", "pigz"]),
    ("-c bz", ["-c", "bz"]),
    ("-c zstd", ["-c", "zstd"]),
    ("-c max", ["-c", "max"]),
    # Exact mode: every input file back byte for byte; compared with cmp, not as reads.
    ("-x", ["-x"]),
    ("-c max -x", ["-c", "max", "-x"]),
]


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- records


def read_records(path):
    """Yields (name line, bases, qualities) of every FASTQ record in path.

    Raises ValueError on a record that is not four lines of the FASTQ form,
    so a damaged output is reported rather than compared half-read."""
    with open(path, "rb") as f:
        number = 0
        while True:
            header = f.readline()
            if not header:
                return
            bases = f.readline()
            plus = f.readline()
            quals = f.readline()
            number += 1
            if not header.startswith(b"@") or not plus.startswith(b"+") or not quals:
                raise ValueError("%s: record %d is not a FASTQ record" % (path, number))
            bases = bases.rstrip(b"\r\n")
            quals = quals.rstrip(b"\r\n")
            if len(bases) != len(quals):
                raise ValueError("%s: record %d has %d bases but %d qualities"
                                 % (path, number, len(bases), len(quals)))
            yield header.rstrip(b"\r\n"), bases, quals


def normal_name(header):
    """The read name compared across tools: the text before the first space,
    without a trailing /1 or /2 (paired decompression and CRAM rewrite that
    mate suffix)."""
    name = header[1:].split(b" ", 1)[0]
    if len(name) >= 2 and name[-2:] in (b"/1", b"/2"):
        name = name[:-2]
    return name


def normal_quals(bases, quals):
    """Qualities with every 'N' position set to '!': dorvik stores an N
    without its quality and gives it back as the lowest value."""
    if b"N" not in bases:
        return quals
    out = bytearray(quals)
    for i, base in enumerate(bases):
        if base == 0x4E:
            out[i] = 0x21
    return bytes(out)


def normal_line(record):
    header, bases, quals = record
    return b"\t".join((normal_name(header), bases, normal_quals(bases, quals)))


def normal_lines(layout, paths):
    """One normalised line per read (single) or per read pair (paired).

    layout "single": paths = [fastq]; "pairs": paths = [end 1, end 2] read in
    step; "interleaved": paths = [fastq] whose records alternate end 1, end 2.
    A pair line keeps both ends' names, so a pair that lost its partner or
    was joined with another read's mate does not match."""
    if layout == "single":
        for record in read_records(paths[0]):
            yield normal_line(record)
    elif layout == "pairs":
        first = read_records(paths[0])
        second = read_records(paths[1])
        try:
            for a in first:
                b = next(second, None)
                if b is None:
                    raise ValueError("%s has more records than %s" % (paths[0], paths[1]))
                yield normal_line(a) + b"\t" + normal_line(b)
            if next(second, None) is not None:
                raise ValueError("%s has more records than %s" % (paths[1], paths[0]))
        finally:
            first.close()
            second.close()
    elif layout == "interleaved":
        records = read_records(paths[0])
        for a in records:
            b = next(records, None)
            if b is None:
                raise ValueError("%s has an odd number of records" % paths[0])
            yield normal_line(a) + b"\t" + normal_line(b)
    else:
        raise ValueError("unknown layout " + layout)


def multiset_digest(lines, tmp_dir, threads):
    """(count, SHA-256) of the sorted lines: equal for two sources exactly
    when they hold the same multiset of lines."""
    env = dict(os.environ, LC_ALL="C")
    sorter = subprocess.Popen(
        ["sort", "-S", "1G", "--parallel=%d" % max(1, min(threads, 8)), "-T", tmp_dir],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    digest = hashlib.sha256()
    count = 0
    # Feed the sorter from this thread; sort reads all input before it
    # writes, so nothing blocks as long as the input side is closed first.
    try:
        for line in lines:
            sorter.stdin.write(line + b"\n")
            count += 1
    except BaseException:
        sorter.kill()
        try:
            sorter.stdin.close()
        except OSError:
            pass
        sorter.stdout.close()
        sorter.wait()
        raise
    sorter.stdin.close()
    for chunk in iter(lambda: sorter.stdout.read(1 << 20), b""):
        digest.update(chunk)
    if sorter.wait() != 0:
        raise RuntimeError("sort failed with status %d" % sorter.returncode)
    return count, digest.hexdigest()


# ---------------------------------------------------------------- running


class Measure:
    """Outcome of one command: wall seconds, peak resident MiB, status."""

    def __init__(self, seconds, peak_mib, status, message):
        self.seconds = seconds
        self.peak_mib = peak_mib
        self.status = status
        self.message = message

    @property
    def ok(self):
        return self.status == 0


def peak_rss_mib(time_report):
    with open(time_report, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("Maximum resident set size (kbytes):"):
                return int(line.rsplit(":", 1)[1]) / 1024.0
    return None


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return ""
    return lines[-1] if lines else ""


def measure(argv, cwd, stdout_path, log_path, timeout, cpus=None):
    """Runs argv under GNU time in cwd, its stdout into stdout_path (or
    /dev/null) and its stderr into log_path. Wall time is taken here, around
    the child, at sub-millisecond resolution; peak memory comes from time -v.
    A run past the timeout is killed (its whole process group, which this
    function created) and reported as failed. With cpus (a taskset list such
    as "0,1"), the command and all its children run on those processors only;
    taskset replaces itself with the command, so time -v still measures it."""
    report = log_path + ".time"
    pinned = ["taskset", "-c", cpus] + argv if cpus else argv
    command = ["/usr/bin/time", "-v", "-o", report] + pinned
    with open(stdout_path or os.devnull, "wb") as out, open(log_path, "wb") as err:
        start = time.monotonic()
        child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, start_new_session=True)
        try:
            status = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            return Measure(time.monotonic() - start, None, -1,
                           "timed out after %d s" % timeout)
        seconds = time.monotonic() - start
    peak = peak_rss_mib(report) if os.path.exists(report) else None
    message = ""
    if status != 0:
        message = "exit %d: %s" % (status, last_line(log_path)[:120])
    return Measure(seconds, peak, status, message)


class Row:
    def __init__(self, tool, mode, input_label, input_bytes):
        self.tool = tool
        self.mode = mode
        self.input = input_label
        self.input_bytes = input_bytes
        self.bytes = None
        self.comp = None
        self.decomp = None
        self.test = None  # dorvik --test of the whole run
        self.status = "ok"

    def fail(self, why):
        if self.status == "ok":
            self.status = "FAILED: " + why
        log("    FAILED: " + why)


# ---------------------------------------------------------------- inputs


def find_packaged(work, package, installed, member):
    """Path of a data file of a Debian package: the installed package's file,
    or the same file unpacked from the downloaded package when the system
    leaves documentation files out."""
    if os.path.exists(installed):
        return installed
    unpacked = os.path.join(work, package + "_pkg")
    path = os.path.join(unpacked, member)
    if os.path.exists(path):
        return path
    os.makedirs(unpacked, exist_ok=True)
    subprocess.run(["apt-get", "download", package], cwd=unpacked, check=True)
    debs = glob.glob(os.path.join(unpacked, package + "_*.deb"))
    if not debs:
        sys.exit("bench: cannot get the package %s" % package)
    subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True)
    if not os.path.exists(path):
        sys.exit("bench: %s holds no %s" % (package, member))
    return path


def find_genome(work):
    return find_packaged(work, GENOME_PACKAGE, GENOME_PATH, GENOME_MEMBER)


def write_real_reads(work, target):
    """The real read set as plain FASTQ."""
    source = find_packaged(work, REAL_PACKAGE, REAL_PATH, REAL_MEMBER)
    with gzip.open(source, "rb") as f, open(target, "wb") as out:
        shutil.copyfileobj(f, out)


def write_genome(source, target, max_bases):
    """Writes the genome as plain FASTA under the header of its accession
    (ART names reads after the first word of the header), cut to max_bases
    bases when that is given."""
    with gzip.open(source, "rt") as f:
        lines = f.read().split("\n")
    if not lines or not lines[0].startswith(">"):
        sys.exit("bench: %s is not FASTA" % source)
    sequence = "".join(line.strip() for line in lines[1:] if not line.startswith(">"))
    if max_bases:
        sequence = sequence[:max_bases]
    with open(target, "w") as f:
        f.write(">%s Escherichia coli 536, complete genome\n" % GENOME_ID)
        for i in range(0, len(sequence), 70):
            f.write(sequence[i:i + 70] + "\n")
    return len(sequence)


def interleave(first, second, target):
    with open(first, "rb") as a, open(second, "rb") as b, open(target, "wb") as out:
        while True:
            ra = [a.readline() for _ in range(4)]
            rb = [b.readline() for _ in range(4)]
            if not ra[0] and not rb[0]:
                return
            if not ra[3] or not rb[3]:
                sys.exit("bench: %s and %s differ in length" % (first, second))
            out.writelines(ra + rb)


def head_records(source, target, count):
    with open(source, "rb") as f, open(target, "wb") as out:
        for _ in range(4 * count):
            out.write(f.readline())


def prepare_inputs(args):
    """Simulates the reads once per coverage and genome size; later runs with
    the same settings reuse them."""
    tag = "quick" if args.quick else "cov%g" % args.coverage
    directory = os.path.join(args.work, "input_" + tag)
    names = {
        "first": os.path.join(directory, "reads_1.fq"),
        "second": os.path.join(directory, "reads_2.fq"),
        "interleaved": os.path.join(directory, "reads_il.fq"),
        "ten": os.path.join(directory, "ten_1.fq"),
        REAL_LABEL: os.path.join(args.work, "input_real", "real.fq"),
    }
    if not os.path.exists(names[REAL_LABEL]):
        os.makedirs(os.path.dirname(names[REAL_LABEL]), exist_ok=True)
        write_real_reads(args.work, names[REAL_LABEL] + ".part")
        os.rename(names[REAL_LABEL] + ".part", names[REAL_LABEL])
    stamp = os.path.join(directory, "complete")
    if os.path.exists(stamp):
        log("Reusing simulated reads in " + directory)
        return names
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    os.makedirs(directory)
    genome = os.path.join(directory, "genome.fa")
    bases = write_genome(find_genome(args.work), genome,
                         QUICK_GENOME_BASES if args.quick else 0)
    coverage = QUICK_COVERAGE if args.quick else args.coverage
    log("Simulating %gx paired %d bp HiSeq 2500 reads from %d bp of %s ..."
        % (coverage, READ_LENGTH, bases, GENOME_ID))
    art = ["art_illumina", "-ss", "HS25", "-i", genome, "-l", str(READ_LENGTH),
           "-f", str(coverage), "-p", "-m", str(FRAGMENT_MEAN), "-s", str(FRAGMENT_SDEV),
           "-rs", str(ART_SEED), "-na", "-q", "-o", os.path.join(directory, "reads_")]
    with open(os.path.join(directory, "art.log"), "wb") as art_log:
        subprocess.run(art, check=True, stdout=art_log, stderr=subprocess.STDOUT)
    interleave(names["first"], names["second"], names["interleaved"])
    head_records(names["first"], names["ten"], TEN_READS)
    os.remove(genome)
    open(stamp, "w").close()
    return names


# ---------------------------------------------------------------- peers


def peer_specs(threads):
    """(tool, mode, suffix, compress argv, decompress argv) of the stream
    compressors; each reads the file named last and writes to stdout."""
    t = str(threads)
    return [
        ("gzip", "-6", ".gz", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
        ("pigz", "-6 -p " + t, ".gz", ["pigz", "-6", "-p", t, "-c"],
         ["pigz", "-d", "-p", t, "-c"]),
        ("bzip2", "-9", ".bz2", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"]),
        ("zstd", "-19 -T" + t, ".zst", ["zstd", "-19", "-T" + t, "-q", "-c"],
         ["zstd", "-d", "-q", "-c"]),
        ("xz", "-T" + t, ".xz", ["xz", "-T" + t, "-c"], ["xz", "-d", "-T" + t, "-c"]),
    ]


class Bench:
    def __init__(self, args, inputs):
        self.args = args
        self.inputs = inputs
        self.rows = []
        self.digests = {}
        self.tsv = os.path.join(args.work, "results.tsv")
        self.runs = os.path.join(args.work, "runs")
        self.tmp = os.path.join(args.work, "tmp")
        for d in (self.runs, self.tmp):
            os.makedirs(d, exist_ok=True)

    def measure(self, argv, cwd, stdout_path, log_path):
        """measure() with the benchmark's timeout and processors."""
        return measure(argv, cwd, stdout_path, log_path, self.args.timeout, self.args.cpus)

    def save(self):
        """Rewrites results.tsv after every run, so an interrupted benchmark
        keeps what it measured."""
        write_tsv(figures(self.rows), self.tsv)

    def run_dir(self, name):
        directory = os.path.join(self.runs, name)
        if os.path.isdir(directory):
            shutil.rmtree(directory)
        os.makedirs(directory)
        return directory

    def expected_digest(self, input_label):
        """Digest of the original reads of an input, computed once."""
        if input_label not in self.digests:
            if input_label == "paired":
                lines = normal_lines("pairs", [self.inputs["first"], self.inputs["second"]])
            elif input_label == "single":
                lines = normal_lines("single", [self.inputs["first"]])
            elif input_label == REAL_LABEL:
                lines = normal_lines("single", [self.inputs[REAL_LABEL]])
            else:
                lines = normal_lines("single", [self.inputs["ten"]])
            self.digests[input_label] = multiset_digest(lines, self.tmp, self.args.threads)
        return self.digests[input_label]

    def check_reads(self, row, layout, paths):
        try:
            got = multiset_digest(normal_lines(layout, paths), self.tmp, self.args.threads)
        except (ValueError, OSError) as error:
            row.fail("decompressed reads unreadable: %s" % error)
            return
        want = self.expected_digest(row.input)
        if got != want:
            row.fail("decompressed reads differ (%d records back, %d expected)"
                     % (got[0], want[0]))

    def input_bytes(self, label):
        if label == "single":
            return os.path.getsize(self.inputs["first"])
        if label == "paired":
            return os.path.getsize(self.inputs["first"]) + os.path.getsize(self.inputs["second"])
        if label == REAL_LABEL:
            return os.path.getsize(self.inputs[REAL_LABEL])
        return os.path.getsize(self.inputs["ten"])

    def stream_peer(self, peer_command, input_label, source):
        tool, mode, suffix, compress, decompress = peer_command
        row = Row(tool, mode, input_label, self.input_bytes(input_label))
        self.rows.append(row)
        log("  %s %s on %s" % (tool, mode, input_label))
        directory = self.run_dir("%s_%s" % (tool, input_label))
        packed = os.path.join(directory, "out" + suffix)
        row.comp = self.measure(compress + [source], directory, packed,
                           os.path.join(directory, "compress.log"))
        if not row.comp.ok:
            row.fail("compress " + row.comp.message)
            return
        row.bytes = os.path.getsize(packed)
        unpacked = os.path.join(directory, "back.fq")
        row.decomp = self.measure(decompress + [packed], directory, unpacked,
                             os.path.join(directory, "decompress.log"))
        if not row.decomp.ok:
            row.fail("decompress " + row.decomp.message)
        elif subprocess.run(["cmp", "-s", source, unpacked]).returncode != 0:
            row.fail("decompressed file differs from the input")
        os.remove(unpacked)

    def cram_peer(self, archive, input_label):
        fmt = "cram,version=3.1" + (",archive" if archive else "")
        mode = "3.1" + (" archive" if archive else "")
        row = Row("samtools CRAM", mode, input_label, self.input_bytes(input_label))
        self.rows.append(row)
        log("  samtools CRAM %s on %s" % (mode, input_label))
        directory = self.run_dir("cram%s_%s" % ("_archive" if archive else "", input_label))
        packed = os.path.join(directory, "out.cram")
        t = str(self.args.threads)
        if input_label == "paired":
            sources = ["-1", self.inputs["first"], "-2", self.inputs["second"]]
        elif input_label == REAL_LABEL:
            sources = ["-0", self.inputs[REAL_LABEL]]
        else:
            sources = ["-0", self.inputs["first"]]
        row.comp = self.measure(["samtools", "import", "-@", t] + sources
                           + ["--output-fmt", fmt, "-o", packed], directory, None,
                           os.path.join(directory, "compress.log"))
        if not row.comp.ok:
            row.fail("compress " + row.comp.message)
            return
        row.bytes = os.path.getsize(packed)
        unpacked = os.path.join(directory, "back.fq")
        row.decomp = self.measure(["samtools", "fastq", "-@", t, packed], directory, unpacked,
                             os.path.join(directory, "decompress.log"))
        if not row.decomp.ok:
            row.fail("decompress " + row.decomp.message)
        else:
            layout = "interleaved" if input_label == "paired" else "single"
            self.check_reads(row, layout, [unpacked])
        os.remove(unpacked)

    def run_peers(self):
        log("Peers, %d threads:" % self.args.threads)
        peer_commands = peer_specs(self.args.threads)
        for input_label, source in (("single", self.inputs["first"]),
                                    ("paired", self.inputs["interleaved"]),
                                    (REAL_LABEL, self.inputs[REAL_LABEL])):
            for peer_command in peer_commands:
                self.stream_peer(peer_command, input_label, source)
                self.save()
            for archive in (False, True):
                self.cram_peer(archive, input_label)
                self.save()

    # ------------------------------------------------------------ dorvik

    def dorvik(self, mode, options, input_label, layout):
        """One compression and decompression run of dorvik. layout: "single"
        (one file), "pairs" (-r on the _1 file) or "interleaved" (-i)."""
        label = {"single": "single", "pairs": "paired", "interleaved": "paired",
                 "ten": "10 reads", REAL_LABEL: REAL_LABEL}[layout]
        shown_mode = mode + (" -i" if layout == "interleaved" else "")
        row = Row("dorvik", shown_mode, label, self.input_bytes(input_label))
        self.rows.append(row)
        log("  dorvik %s on %s" % (shown_mode, label))
        if not self.args.dorvik or not os.access(self.args.dorvik, os.X_OK):
            row.fail("no dorvik executable at %s" % self.args.dorvik)
            return
        directory = self.run_dir("dorvik_%s_%s" % (mode.replace(" ", "").replace("-", "_"),
                                                   layout))
        threads = "1" if "gz" in options else str(self.args.threads)
        argv = [self.args.dorvik, "-T", threads, "-t", "tmp", "-o", "out"] + options
        ends = []
        if layout == "single":
            source = self.inputs["first"]
        elif layout == "ten":
            source = self.inputs["ten"]
        elif layout == REAL_LABEL:
            source = self.inputs[REAL_LABEL]
        elif layout == "pairs":
            argv.append("-r")
            source = self.inputs["first"]
        else:
            argv.append("-i")
            source = self.inputs["interleaved"]
        row.comp = self.measure(argv + [source], directory, None,
                           os.path.join(directory, "compress.log"))
        if not row.comp.ok:
            row.fail("compress " + row.comp.message)
            return
        outputs = [p for p in glob.glob(os.path.join(directory, "out.*"))
                   if ".dorvik" in os.path.basename(p)]
        if not outputs:
            row.fail("compress wrote no output files")
            return
        row.bytes = sum(os.path.getsize(p) for p in outputs)
        first = sorted(glob.glob(os.path.join(directory, "out.00_1.dorvikr*")))
        if not first:
            row.fail("no out.00_1.dorvikr file")
            return
        # Decompression and --test otherwise take dorvik's default thread count, which counts
        # the machine's processors, not those the command may run on: with --cpus they get the
        # benchmark's thread count, as compression does.
        pinned_threads = ["-T", str(self.args.threads)] if self.args.cpus else []
        dec = [self.args.dorvik, "-d", "-o", "back"] + pinned_threads
        if layout == "pairs":
            dec.append("-r")
            ends = ["back_1.fastq", "back_2.fastq"]
        elif layout == "interleaved":
            dec.append("-i")
            ends = ["back_1.fastq"]
        else:
            ends = ["back_1.fastq"]
        row.decomp = self.measure(dec + [first[0]], directory, None,
                             os.path.join(directory, "decompress.log"))
        paths = [os.path.join(directory, e) for e in ends]
        if not row.decomp.ok:
            row.fail("decompress " + row.decomp.message)
        elif not all(os.path.exists(p) for p in paths):
            row.fail("decompress wrote no %s" % " ".join(ends))
        elif "-x" in options:
            originals = {"pairs": [self.inputs["first"], self.inputs["second"]],
                         "interleaved": [self.inputs["interleaved"]]}.get(layout, [source])
            for back, original in zip(paths, originals):
                if not filecmp.cmp(back, original, shallow=False):
                    row.fail("exact mode: %s differs from %s" % (os.path.basename(back), original))
        else:
            self.check_reads(row, "single" if layout in ("ten", REAL_LABEL) else layout, paths)
        for p in paths:
            if os.path.exists(p):
                os.remove(p)
        # The whole run checked without writing anything; held to decompression's time.
        row.test = self.measure([self.args.dorvik] + pinned_threads + ["--test", "out.dorvik"],
                                directory, None, os.path.join(directory, "test.log"))
        if not row.test.ok:
            row.fail("--test " + row.test.message)

    def run_dorvik(self):
        log("dorvik (%s), %d threads:" % (self.args.dorvik, self.args.threads))
        for input_label, layout in (("single", "single"), ("paired", "pairs"),
                                    (REAL_LABEL, REAL_LABEL)):
            for mode, options in DORVIK_MODES:
                self.dorvik(mode, options, input_label, layout)
                self.save()
        self.dorvik("default", [], "paired", "interleaved")
        self.save()
        self.dorvik("default", [], "ten", "ten")
        self.save()


# ---------------------------------------------------------------- report

COLUMNS = ["tool", "mode", "input", "input_bytes", "bytes", "ratio_input", "ratio_gzip6",
           "compress_s", "decompress_s", "compress_peak_mib", "decompress_peak_mib", "test_s",
           "status"]


def gzip_bytes(rows, input_label):
    for row in rows:
        if row.tool == "gzip" and row.input == input_label and row.bytes:
            return row.bytes
    return None


def figures(rows):
    """One dict of report values per row; None where a value is unknown."""
    table = []
    for row in rows:
        base = gzip_bytes(rows, row.input)
        have = row.bytes is not None
        table.append({
            "tool": row.tool, "mode": row.mode, "input": row.input,
            "input_bytes": row.input_bytes,
            "bytes": row.bytes,
            "ratio_input": row.bytes / row.input_bytes if have else None,
            "ratio_gzip6": row.bytes / base if have and base else None,
            "compress_s": row.comp.seconds if row.comp and row.comp.ok else None,
            "decompress_s": row.decomp.seconds if row.decomp and row.decomp.ok else None,
            "compress_peak_mib": row.comp.peak_mib if row.comp else None,
            "decompress_peak_mib": row.decomp.peak_mib if row.decomp else None,
            "test_s": row.test.seconds if row.test and row.test.ok else None,
            "status": row.status,
        })
    return table


def shown(value, digits):
    if value is None:
        return "-"
    if isinstance(value, int):
        return str(value)
    return "%.*f" % (digits, value)


def print_table(table, out):
    heads = ["tool", "mode", "input", "bytes", "/input", "/gzip-6", "comp s", "decomp s",
             "MiB comp", "MiB dec", "test s", "check"]
    lines = []
    for r in table:
        status = r["status"]
        lines.append([r["tool"], r["mode"], r["input"], shown(r["bytes"], 0),
                      shown(r["ratio_input"], 4), shown(r["ratio_gzip6"], 3),
                      shown(r["compress_s"], 2), shown(r["decompress_s"], 2),
                      shown(r["compress_peak_mib"], 0), shown(r["decompress_peak_mib"], 0),
                      shown(r["test_s"], 2), status])
    widths = [max(len(h), *(len(line[i]) for line in lines)) if lines else len(h)
              for i, h in enumerate(heads[:-1])]
    numeric = set(range(3, 11))

    def fmt(cells):
        parts = []
        for i, cell in enumerate(cells[:-1]):
            parts.append(cell.rjust(widths[i]) if i in numeric else cell.ljust(widths[i]))
        return "  ".join(parts) + "  " + cells[-1]

    out.write(fmt(heads) + "\n")
    out.write("  ".join("-" * w for w in widths) + "  -----\n")
    for line in lines:
        out.write(fmt(line) + "\n")


def find(table, tool, input_label, mode=None):
    for r in table:
        if r["tool"] == tool and r["input"] == input_label and (mode is None or r["mode"] == mode):
            return r
    return None


def ratio(a, b):
    return a / b if a is not None and b else None


def print_comparison(table, out):
    """dorvik's default against every peer of the same input and run, and
    the targets it is held to."""
    out.write("\ndorvik default / peer (below 1 means dorvik is smaller or faster):\n")
    out.write("  %-27s %-7s %8s %8s %8s\n" % ("peer", "input", "size", "comp", "decomp"))
    for input_label in ("single", "paired"):
        mine = find(table, "dorvik", input_label, "default")
        if mine is None or mine["status"] != "ok":
            out.write("  %-27s %-7s dorvik default FAILED: no ratios\n" % ("all", input_label))
            continue
        for r in table:
            if r["input"] != input_label or r["tool"] == "dorvik":
                continue
            out.write("  %-27s %-7s %8s %8s %8s\n" % (
                r["tool"] + " " + r["mode"], input_label,
                shown(ratio(mine["bytes"], r["bytes"]), 3),
                shown(ratio(mine["compress_s"], r["compress_s"]), 2),
                shown(ratio(mine["decompress_s"], r["decompress_s"]), 2)))

    out.write("\nTargets:\n")

    def verdict(value, limit):
        if value is None:
            return "FAILED (no measurement)"
        return ("met" if value <= limit else "MISSED")

    for input_label in ("single", "paired"):
        mine = find(table, "dorvik", input_label, "default")
        ok = mine is not None and mine["status"] == "ok"
        gz = find(table, "gzip", input_label)
        pz = find(table, "pigz", input_label)
        size = ratio(mine["bytes"], gz["bytes"]) if ok and gz else None
        comp = ratio(mine["compress_s"], pz["compress_s"]) if ok and pz else None
        dec = ratio(mine["decompress_s"], pz["decompress_s"]) if ok and pz else None
        out.write("  %-7s size / gzip -6     %7s  (<= 0.70) %s\n"
                  % (input_label, shown(size, 3), verdict(size, 0.70)))
        out.write("  %-7s compress / pigz    %7s  (<= 2.00) %s\n"
                  % (input_label, shown(comp, 2), verdict(comp, 2.0)))
        out.write("  %-7s decompress / pigz  %7s  (<= 2.00) %s\n"
                  % (input_label, shown(dec, 2), verdict(dec, 2.0)))
    for r in table:
        if r["tool"] != "dorvik" or r["input"] not in ("single", "paired"):
            continue
        test = ratio(r["test_s"], r["decompress_s"]) if r["status"] == "ok" else None
        out.write("  %-7s %-13s --test / -d %5s  (<= 1.00) %s\n"
                  % (r["input"], r["mode"], shown(test, 2), verdict(test, 1.0)))
    ten = find(table, "dorvik", "10 reads")
    ok = ten is not None and ten["status"] == "ok"
    seconds = ten["compress_s"] if ok else None
    peak = ten["compress_peak_mib"] if ok else None
    out.write("  10 reads compress seconds      %7s  (<  1.50) %s\n"
              % (shown(seconds, 2), verdict(seconds, 1.4999)))
    out.write("  10 reads compress peak MiB     %7s  (< 800)   %s\n"
              % (shown(peak, 0), verdict(peak, 799.999)))


def write_tsv(table, path):
    with open(path, "w") as f:
        f.write("\t".join(COLUMNS) + "\n")
        for r in table:
            cells = []
            for c in COLUMNS:
                v = r[c]
                if v is None:
                    cells.append("")
                elif isinstance(v, float):
                    cells.append("%.6g" % v)
                else:
                    cells.append(str(v))
            f.write("\t".join(cells) + "\n")


def write_chart(table, work, threads, heading, simulated, quick):
    """Writes the chart's data files (points per input, memory of the paired
    input) and renders chart.png with bench/chart.gp."""
    def speed(r):
        if r["compress_s"] is None or r["status"] != "ok":
            return None
        return r["input_bytes"] / 1e6 / r["compress_s"]

    def label(r):
        return (r["tool"] + " " + r["mode"]).strip()

    for input_label in ("paired", REAL_LABEL):
        with open(os.path.join(work, "points_%s.dat" % input_label), "w") as f:
            for r in table:
                if r["input"] != input_label or speed(r) is None or not r["bytes"]:
                    continue
                f.write("%s\t%.4f\t%.4f\t%d\n" % (
                    label(r), r["input_bytes"] / r["bytes"], speed(r),
                    0 if r["tool"] == "dorvik" else 1))
    bars = 0
    with open(os.path.join(work, "memory.dat"), "w") as f:
        for r in table:
            if r["input"] != "paired":
                continue
            peak = [r[k] if r[k] is not None else "NaN"
                    for k in ("compress_peak_mib", "decompress_peak_mib")]
            f.write("\"%s\"\t%s\t%s\t%d\n" % (
                label(r) + ("" if r["status"] == "ok" else " (FAILED)"), peak[0], peak[1],
                0 if r["tool"] == "dorvik" else 1))
            bars += 1
    png = os.path.join(work, "chart.png")
    real_bytes = next((r["input_bytes"] for r in table if r["input"] == REAL_LABEL), 0)
    real = "Real %s: %.1f MB" % (REAL_NAME, real_bytes / 1e6)

    def quoted(text):
        return text.replace("\\", "\\\\").replace("'", "\\'")

    settings = ("outfile='%s'; dir='%s'; heading='%s'; simulated='%s'; real='%s'; "
                "quick=%d; bars=%d" % (png, work, quoted(heading), quoted(simulated),
                                       quoted(real), 1 if quick else 0, max(bars, 1)))
    result = subprocess.run(["gnuplot", "-e", settings, os.path.join(BENCH_DIR, "chart.gp")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        log("bench: gnuplot failed: " + result.stderr.strip())
        return None
    return png


# ---------------------------------------------------------------- main


def default_dorvik():
    env = os.environ.get("DORVIK")
    if env:
        return os.path.abspath(env)
    return os.path.join(REPO_DIR, "build", "src", "cli", "dorvik")


def cpu_list(text):
    """The set of processors of a taskset list ("0,1", "2-5,8"); ValueError
    when it is not one."""
    chosen = set()
    for item in text.split(","):
        first, dash, last = item.partition("-")
        if not first.isdigit() or (dash and not last.isdigit()):
            raise ValueError(text)
        low, high = int(first), int(last) if dash else int(first)
        if high < low:
            raise ValueError(text)
        chosen.update(range(low, high + 1))
    return chosen


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--coverage", type=float, default=40.0,
                        help="fold coverage of the simulated reads (default 40)")
    parser.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                        help="threads for dorvik and the threaded peers "
                             "(default: processors - 1, dorvik's own default)")
    parser.add_argument("--quick", action="store_true",
                        help="smoke test: 0.5x of the first megabase of the genome")
    parser.add_argument("--dorvik", default=default_dorvik(),
                        help="dorvik executable (default $DORVIK or build/src/cli/dorvik)")
    parser.add_argument("--work", default=os.path.join(BENCH_DIR, "work"),
                        help="directory for inputs, runs and results (default bench/work)")
    parser.add_argument("--timeout", type=int, default=None,
                        help="seconds after which one command is killed and its run "
                             "reported as failed (default 3600, 60 with --quick)")
    parser.add_argument("--no-dorvik", action="store_true", help="run the peers only")
    parser.add_argument("--large", default=None,
                        help="instead of the 40x table, the large-genome rows of the strongest "
                             "mode beside pigz -6 on the sets of bench/make_large.py, e.g. "
                             "--large se60,pe80,se200 (made first when missing)")
    parser.add_argument("--cpus", default=None,
                        help="run every measured command (dorvik and the peers) under "
                             "taskset -c CPUS, e.g. --cpus 0,1 --threads 2 for a two-core "
                             "machine (default: every processor)")
    args = parser.parse_args(argv)
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    if args.coverage <= 0:
        parser.error("--coverage must be positive")
    if args.timeout is None:
        args.timeout = 60 if args.quick else 3600
    if args.cpus is not None:
        try:
            chosen = cpu_list(args.cpus)
        except ValueError:
            parser.error("--cpus takes a list of processors such as 0,1 or 2-5, not %r"
                         % args.cpus)
        missing = chosen - set(range(os.cpu_count() or 1))
        if missing:
            parser.error("--cpus names processors this machine does not have: %s"
                         % ",".join(str(c) for c in sorted(missing)))
    args.work = os.path.abspath(args.work)
    args.dorvik = os.path.abspath(args.dorvik)
    return args


def main(argv):
    args = parse_args(argv)
    os.makedirs(args.work, exist_ok=True)
    if args.large:
        import large
        return large.main(args, [name for name in args.large.split(",") if name])
    inputs = prepare_inputs(args)
    bench = Bench(args, inputs)
    bench.run_peers()
    if not args.no_dorvik:
        bench.run_dorvik()
    table = figures(bench.rows)
    tsv = bench.tsv
    write_tsv(table, tsv)
    out = sys.stdout
    on_cpus = "" if args.cpus is None else " on processors %s" % args.cpus
    out.write("\nInput: %s, %s; %d threads%s\n" % (
        "quick (0.5x of 1 Mb)" if args.quick else "%gx" % args.coverage,
        "E. coli 536 %s, ART HS25 %d bp paired" % (GENOME_ID, READ_LENGTH), args.threads,
        on_cpus))
    out.write("  single: %d bytes (reads_1.fq); paired: %d bytes (reads_1.fq + reads_2.fq)\n"
              % (bench.input_bytes("single"), bench.input_bytes("paired")))
    out.write("  real: %d bytes, %s\n\n" % (bench.input_bytes(REAL_LABEL), REAL_NAME))
    print_table(table, out)
    if not args.no_dorvik:
        print_comparison(table, out)
    simulated = "Simulated E. coli 536 reads, ART HS25 100 bp paired, %s: %.1f MB" % (
        "quick (0.5x of 1 Mb)" if args.quick else "%gx" % args.coverage,
        bench.input_bytes("paired") / 1e6)
    heading = "FASTQ compression, %d threads%s: size against speed, and memory" % (
        args.threads, on_cpus)
    png = write_chart(table, args.work, args.threads, heading,
                      simulated, args.quick)
    out.write("\nWrote %s%s\n" % (tsv, " and " + png if png else ""))
    failed = [r for r in table if r["status"] != "ok" and r["tool"] != "dorvik"]
    # A failing peer means the benchmark itself is broken; a failing dorvik
    # row is a result, shown in the table.
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
