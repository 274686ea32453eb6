"""Large-genome rows of the benchmark (bench.py --large SET,...): the strongest mode on the sets
of bench/make_large.py beside pigz -6 in the same run, one command at a time.

For each set: pigz -6 -p T of the FASTQ (both files of a pair, one after the other, as one
stream), then dorvik -c max and dorvik -x -c max, each decompressed again (-d) and checked (the
exact mode with cmp, the strongest mode by comparing its reads with those of the exact mode's
output as multisets of normalised records, as bench.py does). Sizes are given per file kind
(bases r, qualities q, names n), times as ratios to pigz's compression time, peaks from
/usr/bin/time -v. Spring's figures on sets made the same way (the issue's, not run here) are
printed beside them as ratios of size.
"""

import glob
import os
import shutil
import subprocess
import sys

import bench
import make_large

# Spring -r's whole archive on sets like these (60 Mb single-end 8x, 80 Mb paired 6x, 200 Mb
# 8x), from the issue that asked for these rows: not run here, stated for the size ratio only.
SPRING_R_BYTES = {"se60": 127590400, "pe80": 109240320, "se200": 428881920}


def log(text):
    bench.log(text)


def kind_bytes(directory):
    sizes = {"r": 0, "q": 0, "n": 0}
    for path in glob.glob(os.path.join(directory, "out.*")):
        name = os.path.basename(path)
        for kind in sizes:
            if ".dorvik" + kind in name:
                sizes[kind] += os.path.getsize(path)
    return sizes


def run_set(args, name, rows):
    shape = make_large.SETS[name]
    source = make_large.make_set(name, args.work, 4, False)
    if shape["paired"]:
        inputs = [os.path.join(source, "reads_1.fq"), os.path.join(source, "reads_2.fq")]
    else:
        inputs = [os.path.join(source, "reads.fq")]
    input_bytes = sum(os.path.getsize(p) for p in inputs)
    base = os.path.join(args.work, "large_runs", name)
    if os.path.isdir(base):
        shutil.rmtree(base)
    os.makedirs(base)
    threads = str(args.threads)
    # pigz: the same bytes as one stream.
    pigz_out = os.path.join(base, "pigz.gz")
    pigz = bench.measure(["sh", "-c", 'cat "$@" | pigz -6 -p %s' % threads, "cat"] + inputs,
                         base, pigz_out, os.path.join(base, "pigz.log"), args.timeout, args.cpus)
    pigz_bytes = os.path.getsize(pigz_out) if os.path.exists(pigz_out) else None
    os.remove(pigz_out)
    rows.append(dict(set=name, tool="pigz -6", input_bytes=input_bytes, bytes=pigz_bytes,
                     comp=pigz.seconds, comp_peak=pigz.peak_mib, decomp=None, decomp_peak=None,
                     kinds=None, status="ok" if pigz.ok else "FAILED: " + pigz.message))
    for mode, options in (("-x -c max", ["-x", "-c", "max"]), ("-c max", ["-c", "max"])):
        log("  %s: dorvik %s" % (name, mode))
        directory = os.path.join(base, mode.replace(" ", "").replace("-", "_"))
        os.makedirs(directory)
        argv = [args.dorvik, "-T", threads, "-q", "-t", ".", "-o", "out"] + options
        if shape["paired"]:
            argv.append("-r")
        comp = bench.measure(argv + inputs, directory, None,
                             os.path.join(directory, "compress.log"), args.timeout, args.cpus)
        row = dict(set=name, tool="dorvik " + mode, input_bytes=input_bytes, bytes=None,
                   comp=comp.seconds, comp_peak=comp.peak_mib, decomp=None, decomp_peak=None,
                   kinds=None, status="ok")
        rows.append(row)
        if not comp.ok:
            row["status"] = "FAILED: compress " + comp.message
            continue
        row["kinds"] = kind_bytes(directory)
        row["bytes"] = sum(os.path.getsize(p) for p in glob.glob(os.path.join(directory, "out.*"))
                           if ".dorvik" in os.path.basename(p))
        dec = [args.dorvik, "-d", "-q", "-T", threads, "-o", "back"]
        if shape["paired"]:
            dec.append("-r")
        decomp = bench.measure(dec + ["out.dorvik"], directory, None,
                               os.path.join(directory, "decompress.log"), args.timeout, args.cpus)
        row["decomp"], row["decomp_peak"] = decomp.seconds, decomp.peak_mib
        backs = [os.path.join(directory, "back_%d.fastq" % (k + 1)) for k in range(len(inputs))]
        if not decomp.ok or not all(os.path.exists(p) for p in backs):
            row["status"] = "FAILED: decompress " + decomp.message
            continue
        for back, original in zip(backs, inputs):
            if "-x" in options:
                same = subprocess.run(["cmp", "-s", back, original]).returncode == 0
            else:
                same = same_reads(back, original, base)
            if not same:
                row["status"] = "FAILED: the reads of %s differ from %s" % (back, original)
            os.remove(back)
    return rows


def same_reads(path, original, scratch):
    """Whether two FASTQ files hold the same records in any order, names and the quality of N
    bases normalised as bench.py does for the modes that keep neither order nor all of a name."""
    sorted_paths = []
    for k, p in enumerate((path, original)):
        target = os.path.join(scratch, "sorted_%d.txt" % k)
        with open(target + ".lines", "wb") as out:
            for record in bench.read_records(p):
                out.write(bench.normal_line(record) + b"\n")
        subprocess.run(["sort", "-S", "1G", "-o", target, target + ".lines"], check=True,
                       env=dict(os.environ, LC_ALL="C"))
        os.remove(target + ".lines")
        sorted_paths.append(target)
    same = subprocess.run(["cmp", "-s"] + sorted_paths).returncode == 0
    for p in sorted_paths:
        os.remove(p)
    return same


def shown(value, digits=2):
    return "-" if value is None else ("%.*f" % (digits, value))


def report(rows, out):
    out.write("\n| set | tool | bytes | bases r | qualities q | names n | x Spring -r | comp s "
              "| x pigz | decomp s | x pigz comp | peak MiB comp / dec | status |\n")
    out.write("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n")
    for row in rows:
        pigz = next((r for r in rows if r["set"] == row["set"] and r["tool"] == "pigz -6"), None)
        pigz_s = pigz["comp"] if pigz else None
        kinds = row["kinds"] or {}
        spring = SPRING_R_BYTES.get(row["set"])
        out.write("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s |\n" % (
            row["set"], row["tool"], "{:,}".format(row["bytes"]) if row["bytes"] else "-",
            "{:,}".format(kinds["r"]) if kinds else "", "{:,}".format(kinds["q"]) if kinds else "",
            "{:,}".format(kinds["n"]) if kinds else "",
            shown(row["bytes"] / spring, 3) if row["bytes"] and spring else "-",
            shown(row["comp"]), shown(row["comp"] / pigz_s if pigz_s and row["comp"] else None),
            shown(row["decomp"]),
            shown(row["decomp"] / pigz_s if pigz_s and row["decomp"] else None),
            shown(row["comp_peak"], 0), shown(row["decomp_peak"], 0), row["status"]))


def main(args, names):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    rows = []
    for name in names:
        if name not in make_large.SETS:
            sys.exit("bench: unknown large set %s (%s)" % (name, ", ".join(make_large.SETS)))
    for name in names:
        run_set(args, name, rows)
    out = sys.stdout
    out.write("\nLarge genomes (bench/make_large.py), %d threads; Spring -r's bytes are the "
              "issue's figures on sets made the same way, not run here\n" % args.threads)
    report(rows, out)
    return 1 if any(r["status"] != "ok" and r["tool"] == "pigz -6" for r in rows) else 0
