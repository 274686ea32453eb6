// Statistics block and durations of the run reports.
#include "run/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string statistics(const RunFigures& figures) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write_statistics(out, figures);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

}  // namespace

TEST(Report, DurationsHaveUnboundedHours) {
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {3725, "01:02:05"}, {59, "00:00:59"}, {360000 + 61, "100:01:01"}};
    for (const Case& c : cases) {
        char text[64];
        format_duration(text, sizeof text, c.seconds);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(Report, StatisticsBlockBytes) {
    RunFigures figures{1000, {100, 90}, true, 10, 20, 3725, 65, 100 * 1048576LL, 25 * 1048576LL};
    EXPECT_EQ(statistics(figures),
              "Statistics:\n"
              "\tTotal number of reads: 1000\n"
              "\tRead length: first end 100\n"
              "\t             second end 90\n"
              "\tUnbucketed reads count: 10, bucketed percentage 99.00\n"
              "\tLossy percentage: 20\n"
              "\tTime elapsed: 01:02:05\n"
              "\tCompression time: 00:01:05\n"
              "\tOriginal size: 99.96M, new size: 25.00M, compression factor: 4.00\n");

    // Single end; the input divisor 1048985.6 against the output divisor 2^20.
    figures.paired = false;
    figures.input_bytes = 104898560;
    figures.output_bytes = 50 * 1048576LL + 20480;
    std::string text = statistics(figures);
    EXPECT_EQ(text.find("second end"), std::string::npos);
    EXPECT_NE(text.find("\tOriginal size: 100.00M, new size: 50.02M, compression factor: 2.00\n"),
              std::string::npos)
        << text;

    // Nothing to divide by: no reads, no output bytes.
    figures.total_reads = 0;
    figures.unbucketed_reads = 0;
    figures.output_bytes = 0;
    text = statistics(figures);
    EXPECT_NE(text.find("bucketed percentage 0.00\n"), std::string::npos) << text;
    EXPECT_NE(text.find("new size: 0.00M, compression factor: 0.00\n"), std::string::npos) << text;
}
