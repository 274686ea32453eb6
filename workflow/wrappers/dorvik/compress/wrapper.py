"""Snakemake wrapper: compress one sample's FASTQ (single-end or a pair) with dorvik."""

import os
import shlex
import shutil
import tempfile

from snakemake.shell import shell

reads = snakemake.input.get("reads", snakemake.input)
if isinstance(reads, str):
    reads = [reads]
reads = list(reads)
if len(reads) not in (1, 2):
    raise ValueError("dorvik wrapper: give one FASTQ file, or the two files of a pair")

description = snakemake.output.get("description", snakemake.output[0])
if not description.endswith(".dorvik"):
    raise ValueError("dorvik wrapper: the output is the run description, PREFIX.dorvik")
prefix = description[: -len(".dorvik")]
extra = snakemake.params.get("extra", "")
dorvik = snakemake.params.get("dorvik", "dorvik")
log = snakemake.log_fmt_shell(stdout=True, stderr=True)

# dorvik is given the files as they are named, so that its run description records them and its
# messages name them; a scratch folder beside the archive takes the temporary files.
work = tempfile.mkdtemp(prefix="dorvik_", dir=os.path.dirname(os.path.abspath(description)))
try:
    paired = "-r" if len(reads) == 2 else ""
    files = " ".join(shlex.quote(path) for path in reads)
    shell(
        "{dorvik} {paired} -T {snakemake.threads} -t {work}/tmp {extra} "
        "-o {prefix} {files} {log}"
    )
finally:
    shutil.rmtree(work, ignore_errors=True)
