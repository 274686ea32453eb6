// What the plain and the exact restorers share.
#pragma once

#include <string>
#include <vector>

#include "stream/stream.h"

// Opens one decompressed FASTQ output into `stream`. Standard output or a device (as_is) is one
// output written as it is; otherwise output o is "%s_%d.fastq", or with -S "%s_%d.part%02d.fastq"
// (".gz" added with -z), written under a working name and renamed into place by
// output_commit_all once the whole run has been restored and checked. Returns the name the
// output has then.
std::string open_fastq_output(Stream* stream, const char* prefix, int o, int part, bool split,
                              bool as_is);
// The names that `-d` without `-o` writes, output by output (the run's input names in the
// current folder); empty when the outputs are named after a prefix. open_fastq_output takes
// them when they are set.
extern std::vector<std::string> recorded_outputs;
// The second end's archive file of a first-end archive file, into a TEXT_SIZE buffer; ends the
// run when the name holds no '1'.
void second_end_archive_name(const char* path, char* out);
// Decompresses the exact parts whose first-end bases files are given, in order, into one output
// per end (or one interleaved), continued from part to part; with a null prefix nothing is
// written and only the digests are checked.
void decompress_exact_parts(const std::vector<std::string>& parts, const char* prefix);
// The layout (LAYOUT_SINGLE, LAYOUT_PAIRED, LAYOUT_INTERLEAVED) that the exact file of the part of
// the first-end bases file `bases_path` records; -1 when it cannot be read.
int exact_part_layout(const char* bases_path);
