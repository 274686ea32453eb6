// Fuzz target: the run description reader.
//
// Input layout: byte 0 bit 0 set means the rest is a body to be signed (its check line is added,
// so that the reader gets past the checksum and meets the lines themselves); clear means the rest
// is the whole text as it is. A refusal is a normal outcome. A text the reader accepts must be
// written back by the writer as text that reads back to the same description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "run/run_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) text = with_check_line(text);
    RunDescription read;
    std::string problem;
    if (!parse_run_description(text, &read, &problem)) return 0;
    const std::string written = format_run_description(read);
    RunDescription again;
    if (!parse_run_description(written, &again, &problem) ||
        format_run_description(again) != written) {
        std::fprintf(stderr, "accepted description does not survive writing: %s\n",
                     problem.c_str());
        std::abort();
    }
    return 0;
}
