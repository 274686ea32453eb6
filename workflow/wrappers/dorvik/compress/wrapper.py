"""Snakemake wrapper: compress one sample's FASTQ (single-end or a pair) with dorvik."""

import os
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

# dorvik finds the second file of a pair by the last '1' of the first one's name: both are
# linked under such names in a scratch folder, which also takes the temporary files.
work = tempfile.mkdtemp(prefix="dorvik_", dir=os.path.dirname(os.path.abspath(description)))
try:
    links = []
    for end, path in enumerate(reads, start=1):
        link = os.path.join(work, f"reads_{end}")
        os.symlink(os.path.abspath(path), link)
        links.append(link)
    paired = "-r" if len(links) == 2 else ""
    shell(
        "{dorvik} {paired} -T {snakemake.threads} -t {work}/tmp {extra} "
        "-o {prefix} {links[0]} {log}"
    )
finally:
    shutil.rmtree(work, ignore_errors=True)
