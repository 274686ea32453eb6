#!/usr/bin/env python3
"""Runs the Snakemake workflow on the shipped sample cut into three samples (two pairs, one of
them gzip-compressed, and one single-end sample) and checks summary.tsv against the files; then
runs the wrapper's own test.

    check_workflow.py DORVIK SOURCE_DIR

Exits 77 (a skip for ctest) only when snakemake is not installed."""
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile

dorvik, source = sys.argv[1], sys.argv[2]
if shutil.which("snakemake") is None:
    print("SKIP: snakemake is not installed (apt-get install snakemake)")
    sys.exit(77)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


work = tempfile.mkdtemp(prefix="dorvik_workflow_")
try:
    sample = os.path.join(source, "data", "sample")
    first = open(os.path.join(sample, "sample_1.fastq")).read().splitlines(True)
    second = open(os.path.join(sample, "sample_2.fastq")).read().splitlines(True)
    pairs = len(first) // 4
    cuts = {"alpha": (0, 700), "beta": (700, 1400), "gamma": (1400, pairs)}
    inputs = {}
    for name, (a, b) in cuts.items():
        r1 = "".join(first[4 * a : 4 * b])
        r2 = "".join(second[4 * a : 4 * b])
        if name == "gamma":
            inputs[name] = [f"reads/{name}_R1.fq.gz", f"reads/{name}_R2.fq.gz"]
            os.makedirs(os.path.join(work, "reads"), exist_ok=True)
            with gzip.open(os.path.join(work, inputs[name][0]), "wt") as f:
                f.write(r1)
            with gzip.open(os.path.join(work, inputs[name][1]), "wt") as f:
                f.write(r2)
        else:
            inputs[name] = [f"reads/{name}.R1.fastq"] + ([f"reads/{name}.R2.fastq"] if name == "alpha" else [])
            os.makedirs(os.path.join(work, "reads"), exist_ok=True)
            open(os.path.join(work, inputs[name][0]), "w").write(r1)
            if name == "alpha":
                open(os.path.join(work, inputs[name][1]), "w").write(r2)
    with open(os.path.join(work, "samples.tsv"), "w") as sheet:
        sheet.write("sample\tr1\tr2\n")
        for name in cuts:
            files = inputs[name] + [""]
            sheet.write(f"{name}\t{files[0]}\t{files[1]}\n")

    # The README's command after a source build: no dorvik= and no dorvik on the PATH, the
    # program in build/ of the checkout (here a copy of the workflow beside a link to it).
    checkout = os.path.join(work, "checkout")
    shutil.copytree(os.path.join(source, "workflow"), os.path.join(checkout, "workflow"))
    os.makedirs(os.path.join(checkout, "build", "src", "cli"))
    os.symlink(os.path.abspath(dorvik), os.path.join(checkout, "build", "src", "cli", "dorvik"))
    snakemake = shutil.which("snakemake")
    bare_path = os.path.dirname(snakemake) + ":" + os.path.dirname(shutil.which("python3")) + ":/bin"
    environment = dict(os.environ, PATH=bare_path)
    check(shutil.which("dorvik", path=bare_path) is None, "dorvik is on the bare PATH")
    run = subprocess.run(
        [snakemake, "-s", os.path.join(checkout, "workflow", "Snakefile"), "--cores", "3",
         "--config", "samples=samples.tsv", "outdir=out", "threads=2"],
        cwd=work, capture_output=True, text=True, env=environment)
    check(run.returncode == 0, "snakemake ran the workflow:\n" + run.stdout + run.stderr)

    summary = open(os.path.join(work, "out", "summary.tsv")).read().splitlines()
    check(summary[0] == "sample\treads\tfastq_bytes\tinput_bytes\tarchive_bytes\tratio\tseconds",
          f"summary header: {summary[0]!r}")
    rows = [line.split("\t") for line in summary[1:]]
    check([r[0] for r in rows] == ["alpha", "beta", "gamma"], f"summary samples: {rows}")
    for row in rows:
        name = row[0]
        a, b = cuts[name]
        check(row[1] == str(b - a), f"{name}: reads {row[1]}, expected {b - a}")
        fastq_bytes = len("".join(first[4 * a : 4 * b])) + (
            len("".join(second[4 * a : 4 * b])) if name != "beta" else 0)
        check(row[2] == str(fastq_bytes), f"{name}: FASTQ bytes {row[2]}, expected {fastq_bytes}")
        input_bytes = sum(os.path.getsize(os.path.join(work, p)) for p in inputs[name])
        check(row[3] == str(input_bytes), f"{name}: input bytes {row[3]}, expected {input_bytes}")
        folder = os.path.join(work, "out", name)
        archive = [f for f in os.listdir(folder) if f.startswith(name + ".")]
        check(len(archive) == (7 if name != "beta" else 4), f"{name}: archive files {archive}")
        archive_bytes = sum(os.path.getsize(os.path.join(folder, f)) for f in archive)
        check(row[4] == str(archive_bytes),
              f"{name}: archive bytes {row[4]}, expected {archive_bytes}")
        # Against the text, not the files as given: gzip input has the same ratio as plain.
        check(row[5] == f"{fastq_bytes / archive_bytes:.3f}", f"{name}: ratio {row[5]}")
        check(float(row[6]) > 0, f"{name}: seconds {row[6]}")
        # The archive records the sheet's files.
        listing = subprocess.run([dorvik, "-q", "-l", "--json", os.path.join(folder, name + ".dorvik")],
                                 capture_output=True, text=True)
        recorded = [i["name"] for i in json.loads(listing.stdout)["runs"][0]["inputs"]]
        check(recorded == [os.path.join(work, p) for p in inputs[name]],
              f"{name}: recorded inputs {recorded}")
        test = open(os.path.join(folder, "test.txt")).read()
        check(test.endswith(": OK\n"), f"{name}: --test said {test!r}")
        check(not os.path.exists(os.path.join(folder, "work")), f"{name}: work folder left")
        # The archive gives back as many records as went in.
        ends = "-r" if name != "beta" else ""
        back = subprocess.run(
            [dorvik, "-d", "-q"] + ([ends] if ends else []) +
            ["-o", "-", os.path.join(folder, f"{name}.00_1.dorvikr.gz")],
            capture_output=True)
        expected = (b - a) * (2 if ends else 1) * 4
        lines = back.stdout.count(b"\n")
        check(back.returncode == 0 and lines == expected,
              f"{name}: decompressed {lines} lines, expected {expected}")

    # A re-run that fails removes what it made and what the run before left: no old archive or
    # old "OK" beside a missing description. The error names the sheet's file.
    open(os.path.join(work, inputs["beta"][0]), "w").write("this is no FASTQ\n")
    failed = subprocess.run(
        [snakemake, "-s", os.path.join(checkout, "workflow", "Snakefile"), "--cores", "1",
         "--config", "samples=samples.tsv", "outdir=out"],
        cwd=work, capture_output=True, text=True, env=environment)
    check(failed.returncode != 0, "the broken sample failed:\n" + failed.stdout + failed.stderr)
    left = sorted(os.listdir(os.path.join(work, "out", "beta")))
    check(all(not f.startswith("beta.") for f in left) and "test.txt" not in left,
          f"a failed re-run left {left}")
    log = open(os.path.join(work, "out", "beta", "compress.log")).read()
    check(os.path.join(work, inputs["beta"][0]) in log, f"the error names the sheet's file: {log!r}")

    # A sheet that cannot be read is refused before any job runs.
    with open(os.path.join(work, "bad.tsv"), "w") as sheet:
        sheet.write("sample\tread1\tr2\nx\ta.fq\t\n")
    bad = subprocess.run(
        ["snakemake", "-s", os.path.join(source, "workflow", "Snakefile"), "--cores", "1",
         "--config", "samples=bad.tsv", "outdir=bad", f"dorvik={dorvik}"],
        cwd=work, capture_output=True, text=True)
    check(bad.returncode != 0 and "lacks the column(s) r1" in bad.stdout + bad.stderr,
          "a sheet without r1 is refused:\n" + bad.stdout + bad.stderr)

    # The wrapper's test workflow.
    wrapper_dir = os.path.join(work, "wrapper")
    os.makedirs(wrapper_dir)
    wrapped = subprocess.run(
        ["snakemake", "-s",
         os.path.join(source, "workflow", "wrappers", "dorvik", "compress", "test", "Snakefile"),
         "--cores", "2", "--config", f"dorvik={dorvik}", f"reads={sample}"],
        cwd=wrapper_dir, capture_output=True, text=True)
    check(wrapped.returncode == 0, "the wrapper's test ran:\n" + wrapped.stdout + wrapped.stderr)
    tested = subprocess.run(
        [dorvik, "--test", "paired/sample.dorvik", "single/sample.dorvik"],
        cwd=wrapper_dir, capture_output=True, text=True)
    check(tested.stdout == "paired/sample.dorvik: OK\nsingle/sample.dorvik: OK\n",
          f"the wrapper's archives: {tested.stdout!r} {tested.stderr}")
finally:
    shutil.rmtree(work, ignore_errors=True)

print("workflow:", "ok" if not failures else f"{len(failures)} check(s) failed")
sys.exit(1 if failures else 0)
