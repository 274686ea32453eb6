// The manual page documents exactly the options that the help lists.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support.h"

namespace {

// "-o" and "--output" of every option entry: help lines that begin with one tab and a dash.
std::set<std::string> help_options(const std::string& help) {
    std::set<std::string> options;
    std::istringstream lines(help);
    std::string line;
    const std::regex word("--?[a-zA-Z][a-zA-Z-]*");
    while (std::getline(lines, line)) {
        if (line.size() < 2 || line[0] != '\t' || line[1] != '-') continue;
        // The entry's own words come before the argument in brackets.
        const std::string head = line.substr(0, line.find('['));
        for (std::sregex_iterator it(head.begin(), head.end(), word), end; it != end; ++it)
            options.insert(it->str());
    }
    return options;
}

// The same of the manual: the line after each ".TP" of the OPTIONS section, "\-" read as "-".
std::set<std::string> manual_options(const std::string& manual) {
    std::set<std::string> options;
    const size_t start = manual.find("\n.SH OPTIONS\n");
    const size_t stop = manual.find("\n.SH ", start + 1);
    std::istringstream lines(manual.substr(start, stop - start));
    std::string line;
    bool entry = false;
    const std::regex word("--?[a-zA-Z][a-zA-Z-]*");
    while (std::getline(lines, line)) {
        if (entry) {
            std::string plain = std::regex_replace(line, std::regex("\\\\-"), "-");
            plain = std::regex_replace(plain, std::regex("\\\\f[IRB]\\w*\\\\fR"), "");
            for (std::sregex_iterator it(plain.begin(), plain.end(), word), end; it != end; ++it)
                options.insert(it->str());
        }
        entry = line == ".TP";
    }
    return options;
}

std::string listed(const std::set<std::string>& options) {
    std::string text;
    for (const std::string& option : options) text += option + " ";
    return text;
}

TEST(Manual, DocumentsEveryOptionOfTheHelpAndNoOther) {
    ScratchDir dir;
    const std::string help = run_dorvik({"--help"}, dir.path()).out;
    const std::string manual = read_file(std::string(DORVIK_SOURCE_DIR) + "/doc/dorvik.1");
    ASSERT_NE(manual.find("\n.SH OPTIONS\n"), std::string::npos);
    const std::set<std::string> from_help = help_options(help);
    // A sample of what must be there, so that a parser that finds nothing cannot pass.
    for (const char* option : {"-o", "--output", "-d", "--decompress", "-q", "--quiet", "-z"})
        EXPECT_EQ(from_help.count(option), 1u) << option << " in " << listed(from_help);
    EXPECT_EQ(listed(manual_options(manual)), listed(from_help));
    for (const char* section : {"\n.SH FILES\n", "\n.SH \"EXIT STATUS\"\n", "\n.SH EXAMPLES\n"})
        EXPECT_NE(manual.find(section), std::string::npos) << section;
}

}  // namespace
