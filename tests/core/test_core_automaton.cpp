// The core automaton checked against definitions: its shape (nodes, ids, failure, output and
// transitions) against brute-force suffix searches, the table reader on hand-made packed bytes,
// and core_find against a brute-force scan of every read position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/settings.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "support.h"

namespace {

// The letter a byte stands for in the automaton: C, G and T themselves, anything else 'A'.
char as_letter(char byte) { return byte == 'C' || byte == 'G' || byte == 'T' ? byte : 'A'; }

std::set<std::string> prefixes_of(const std::set<std::string>& cores) {
    std::set<std::string> prefixes = {""};
    for (const std::string& core : cores) {
        for (size_t length = 1; length <= core.size(); length++) {
            prefixes.insert(core.substr(0, length));
        }
    }
    return prefixes;
}

// Longest suffix of `text` (of at most `longest` letters, starting at `shortest` or more) that
// belongs to `strings`; -1 when none does.
int longest_suffix_in(const std::string& text, const std::set<std::string>& strings,
                      size_t longest) {
    for (size_t length = std::min(longest, text.size()); length > 0; length--) {
        if (strings.count(text.substr(text.size() - length))) return static_cast<int>(length);
    }
    return strings.count("") ? 0 : -1;
}

CoreNode* build(const std::vector<std::string>& cores) {
    CoreNode* root = core_root_new();
    for (const std::string& core : cores) core_insert(core.c_str(), root);
    core_automaton_link(root);
    return root;
}

// Every node with its string, found breadth-first over the completed transitions; a node's
// string is the path by which it is first reached.
std::map<std::string, CoreNode*> nodes_by_string(CoreNode* root) {
    std::map<std::string, CoreNode*> nodes;
    std::set<const CoreNode*> seen = {root};
    std::queue<std::pair<CoreNode*, std::string>> queue;
    queue.push({root, ""});
    while (!queue.empty()) {
        auto [node, text] = queue.front();
        queue.pop();
        nodes[text] = node;
        for (int code = 0; code < 4; code++) {
            CoreNode* next = core_next(root, node, code);
            if (seen.insert(next).second) queue.push({next, text + "ACGT"[code]});
        }
    }
    return nodes;
}

CoreNode* node_or_null(const std::map<std::string, CoreNode*>& nodes, const std::string& text) {
    auto found = nodes.find(text);
    return found == nodes.end() ? nullptr : found->second;
}

// Checks every field of every node against its definition; returns the id of each string.
std::map<std::string, int> check_shape(CoreNode* root, const std::set<std::string>& cores) {
    const std::set<std::string> prefixes = prefixes_of(cores);
    const std::map<std::string, CoreNode*> nodes = nodes_by_string(root);
    std::set<std::string> found;
    for (const auto& entry : nodes) found.insert(entry.first);
    EXPECT_EQ(found, prefixes);
    EXPECT_EQ(core_node_count, static_cast<int32_t>(prefixes.size()) - 1);

    // Breadth-first ids: by length, then in A < C < G < T order (which is byte order).
    std::vector<std::string> order(prefixes.begin(), prefixes.end());
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return a.size() < b.size();
    });
    std::map<std::string, int> ids;
    for (size_t i = 0; i < order.size(); i++) ids[order[i]] = static_cast<int>(i);

    const size_t longest = order.back().size();
    for (const auto& [text, node] : nodes) {
        SCOPED_TRACE("node \"" + text + "\"");
        EXPECT_EQ(node->id, ids.at(text));
        EXPECT_EQ(node->depth, static_cast<int>(text.size()));
        EXPECT_EQ(node->is_core, cores.count(text) ? 1 : 0);
        const std::string proper = text.empty() ? "" : text.substr(1);
        const int fail_length = longest_suffix_in(proper, prefixes, longest);
        EXPECT_EQ(core_fail(root, node),
                  node_or_null(nodes, proper.substr(proper.size() - fail_length)));
        const int output_length = longest_suffix_in(text, cores, longest);
        if (output_length <= 0) {
            EXPECT_EQ(core_output(root, node), nullptr);
        } else {
            EXPECT_EQ(core_output(root, node),
                      node_or_null(nodes, text.substr(text.size() - output_length)));
        }
        for (int code = 0; code < 4; code++) {
            const std::string next = text + "ACGT"[code];
            const int length = longest_suffix_in(next, prefixes, longest);
            EXPECT_EQ(core_next(root, node, code),
                      node_or_null(nodes, next.substr(next.size() - length)))
                << "ACGT"[code];
        }
    }
    return ids;
}

std::set<std::string> random_cores(std::mt19937& random, int count, int shortest, int longest) {
    std::set<std::string> cores;
    std::uniform_int_distribution<int> length(shortest, longest);
    while (static_cast<int>(cores.size()) < count) {
        std::string core(length(random), 'A');
        for (char& letter : core) letter = "ACGT"[random() & 3];
        cores.insert(core);
    }
    return cores;
}

TEST(CoreAutomaton, BreadthFirstIdsOfTheFirstTwoLevels) {
    // Every two-letter string begins one of these, so depths 1 and 2 are full.
    std::vector<std::string> cores;
    for (char first : std::string("TGCA")) {
        for (char second : std::string("TGCA"))
            cores.push_back(std::string{first, second, 'A', 'C'});
    }
    CoreNode* root = build(cores);
    std::map<std::string, CoreNode*> nodes = nodes_by_string(root);
    EXPECT_EQ(nodes[""], root);
    EXPECT_EQ(root->id, 0);
    EXPECT_EQ(nodes["A"]->id, 1);
    EXPECT_EQ(nodes["C"]->id, 2);
    EXPECT_EQ(nodes["G"]->id, 3);
    EXPECT_EQ(nodes["T"]->id, 4);
    EXPECT_EQ(nodes["AA"]->id, 5);
    EXPECT_EQ(nodes["AC"]->id, 6);
    EXPECT_EQ(nodes["TT"]->id, 20);
    EXPECT_EQ(core_node_count, 4 + 16 + 16 + 16);
    int32_t largest = 0;
    for (const auto& entry : nodes) largest = std::max(largest, entry.second->id);
    EXPECT_EQ(largest, core_node_count);
    core_automaton_free(root);
}

TEST(CoreAutomaton, ShapeMatchesDefinitionsInAnyInsertionOrder) {
    std::mt19937 random(7);
    // Small alphabet-dense sets: many cores end other cores and share prefixes.
    const std::set<std::string> cores = random_cores(random, 120, 1, 7);
    std::vector<std::string> order(cores.begin(), cores.end());
    std::map<std::string, int> first_ids;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("insertion round " + std::to_string(round));
        if (round == 1) std::reverse(order.begin(), order.end());
        if (round == 2) std::shuffle(order.begin(), order.end(), random);
        CoreNode* root = build(order);
        std::map<std::string, int> ids = check_shape(root, cores);
        if (round == 0) first_ids = ids;
        EXPECT_EQ(ids, first_ids);
        core_automaton_free(root);
    }
}

// Packed table bytes: 16-bit length, 32-bit count, entries of ceil(length / 4) bytes.
std::vector<uint8_t> group(int length, int32_t count, std::vector<uint8_t> entries) {
    std::vector<uint8_t> bytes;
    add_text(bytes, le_bytes(static_cast<uint64_t>(length), 2) + le32(count));
    bytes.insert(bytes.end(), entries.begin(), entries.end());
    return bytes;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::set<std::string> cores_of(CoreNode* root) {
    std::set<std::string> cores;
    for (const auto& [text, node] : nodes_by_string(root)) {
        if (node->is_core) cores.insert(text);
    }
    return cores;
}

TEST(CoreAutomaton, ReaderDecodesPackedGroupsAndSkipsEmptyOnes) {
    const std::vector<uint8_t> table = concat({
        group(8, 5, {0x00, 0x00, 0x55, 0x55, 0xAA, 0xAA, 0xFF, 0xFF, 0x04, 0x30}), group(3, 0, {}),
        group(3, -1, {}), group(3, 2, {0x13, 0x2A}),  // CAT, GGG
        group(5, 1, {0x18, 0x03}),                    // TACGA
    });
    CoreNode* root = core_automaton_build_from(table.data(), table.size());
    EXPECT_EQ(cores_of(root), (std::set<std::string>{"AAAAAAAA", "CCCCCCCC", "GGGGGGGG", "TTTTTTTT",
                                                     "ATAAAACA", "CAT", "GGG", "TACGA"}));
    EXPECT_EQ(core_node_count, 45);
    core_automaton_free(root);

    // Cores of 32 letters fill all eight bytes of the entry.
    const std::vector<uint8_t> long_table = concat({
        group(3, 1, {0x06}),  // ACG
        group(32, 1, {0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B}),
    });
    root = core_automaton_build_from(long_table.data(), long_table.size());
    EXPECT_EQ(cores_of(root), (std::set<std::string>{"ACG", "ACGTACGTACGTACGTACGTACGTACGTACGT"}));
    EXPECT_EQ(core_node_count, 32);
    core_automaton_free(root);
}

// The id of a node, -1 for none.
int id_or_none(const CoreNode* node) { return node != nullptr ? node->id : -1; }

// Compares two automata node by node, walking their trie edges side by side from the roots:
// ids, depths, core marks, and the ids their failure, output and transition links lead to.
void expect_same_automaton(CoreNode* expected_root, CoreNode* actual_root) {
    std::vector<std::pair<CoreNode*, CoreNode*>> pending = {{expected_root, actual_root}};
    int64_t compared = 0;
    while (!pending.empty()) {
        auto [want, got] = pending.back();
        pending.pop_back();
        compared++;
        ASSERT_EQ(got->id, want->id);
        ASSERT_EQ(got->depth, want->depth) << "node " << want->id;
        ASSERT_EQ(got->is_core, want->is_core) << "node " << want->id;
        ASSERT_EQ(core_fail(actual_root, got)->id, core_fail(expected_root, want)->id)
            << "node " << want->id;
        ASSERT_EQ(id_or_none(core_output(actual_root, got)),
                  id_or_none(core_output(expected_root, want)))
            << "node " << want->id;
        for (int code = 0; code < 4; code++) {
            CoreNode* want_next = core_next(expected_root, want, code);
            CoreNode* got_next = core_next(actual_root, got, code);
            ASSERT_EQ(got_next->id, want_next->id) << "node " << want->id << " by " << code;
            if (want_next->depth == want->depth + 1) pending.push_back({want_next, got_next});
        }
    }
    EXPECT_EQ(compared, int64_t{core_node_count} + 1);
}

struct TableCase {
    const char* what;
    int cores;
    int shortest;
    int longest;
    int threads;
};

TEST(CoreAutomaton, TableBuildEqualsInsertedCoresOnAnyWorkerCount) {
    // Cores of up to 16 letters and longer ones take different number widths; the large sets
    // make levels big enough to be merged in ranges by several workers.
    const TableCase cases[] = {
        {"short cores, one worker", 300, 1, 9, 1},
        {"long cores, three workers", 300, 5, 30, 3},
        {"many cores, four workers", 70000, 12, 13, 4},
        {"many long cores, two workers", 70000, 17, 18, 2},
    };
    const int saved_threads = settings.threads;
    std::mt19937 random(31);
    for (const TableCase& test : cases) {
        SCOPED_TRACE(test.what);
        const std::set<std::string> cores =
            random_cores(random, test.cores, test.shortest, test.longest);
        std::vector<std::string> order(cores.begin(), cores.end());
        std::shuffle(order.begin(), order.end(), random);
        order.push_back(order.front());  // a core listed twice
        settings.threads = test.threads;
        const std::vector<uint8_t> table = packed_core_table(order);
        CoreNode* from_table = core_automaton_build_from(table.data(), table.size());
        settings.threads = saved_threads;
        const int32_t table_nodes = core_node_count;
        EXPECT_TRUE(core_positions_are_ids(from_table));
        CoreNode* inserted = build(order);
        EXPECT_EQ(core_node_count, table_nodes);
        if (test.cores <= 300) check_shape(from_table, cores);
        expect_same_automaton(inserted, from_table);
        core_automaton_free(inserted);
        core_automaton_free(from_table);
    }
}

TEST(CoreAutomaton, RunStateClearForgetsHitsAndBuckets) {
    CoreNode* root = build({"ACGT", "GGA"});
    CoreNode* core = nodes_by_string(root).at("GGA");
    uint8_t byte = 1;
    BucketEntry entry{&byte, 1, 1, nullptr};
    *core_bucket(root, core) = Bucket{&entry, &entry, 1};
    core_hits(root, core).store(9);
    core_run_state_clear(root);
    EXPECT_EQ(core_hits(root, core).load(), 0u);
    EXPECT_EQ(core_bucket(root, core)->count, 0);
    EXPECT_EQ(core_bucket(root, core)->first, nullptr);
    EXPECT_EQ(core_find("TTGGA", root), core);
    core_automaton_free(root);
}

TEST(CoreAutomatonDeathTest, DamagedTableIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::vector<uint8_t>> damaged = {
        {0x08, 0x00, 0x01},                        // header cut off
        group(8, 2, {0x00, 0x00, 0x55}),           // last entry cut off
        group(33, 1, std::vector<uint8_t>(9, 0)),  // longer than 32 letters
        group(0, 1, {}),                           // no letters
    };
    for (const std::vector<uint8_t>& table : damaged) {
        EXPECT_EXIT(core_automaton_build_from(table.data(), table.size()),
                    testing::ExitedWithCode(1), "^\\(ERROR\\) Core table is damaged");
    }
}

// The choice by brute force: at every position the longest core ending there (counted from the
// start or the last 'N'), kept when it has more hits than the best so far, or as many and more
// letters.
CoreNode* brute_force_find(const std::string& bases, const std::set<std::string>& cores,
                           std::map<std::string, CoreNode*>& nodes, CoreNode* root) {
    auto hits = [root](const CoreNode* node) { return core_hits(root, node).load(); };
    size_t end = 0;
    while (end < bases.size() && bases[end] != '\0' && bases[end] != '\n') end++;
    std::string mapped;
    CoreNode* best = nullptr;
    size_t segment = 0;
    for (size_t i = 0; i < end; i++) {
        if (bases[i] == 'N') {
            segment = i + 1;
            mapped += 'N';
            continue;
        }
        mapped += as_letter(bases[i]);
        for (size_t length = i + 1 - segment; length > 0; length--) {
            const std::string tail = mapped.substr(i + 1 - length, length);
            if (!cores.count(tail)) continue;
            CoreNode* candidate = nodes.at(tail);
            if (best == nullptr || hits(best) < hits(candidate) ||
                (hits(best) == hits(candidate) && best->depth < candidate->depth)) {
                best = candidate;
            }
            break;
        }
    }
    return best != nullptr ? best : root;
}

std::string random_read(std::mt19937& random, size_t length) {
    std::string read(length, 'A');
    for (char& letter : read) {
        const unsigned draw = random() % 100;
        if (draw < 3) {
            letter = 'N';
        } else if (draw < 5) {
            letter = "BZa.\r"[random() % 5];  // bytes the automaton moves on as 'A'
        } else {
            letter = "ACGT"[random() & 3];
        }
    }
    return read;
}

struct FindCase {
    int cores;
    int shortest;
    int longest;
};

TEST(CoreAutomaton, FindMatchesBruteForceOnRandomReads) {
    // Shallow and deep sets, so reads are split among several lanes or walked in one.
    const FindCase cases[] = {{40, 2, 5}, {400, 4, 9}, {80, 8, 20}};
    std::mt19937 random(2024);
    for (const FindCase& test : cases) {
        SCOPED_TRACE("cores of " + std::to_string(test.shortest) + " to " +
                     std::to_string(test.longest) + " letters");
        const std::set<std::string> cores =
            random_cores(random, test.cores, test.shortest, test.longest);
        CoreNode* root = build(std::vector<std::string>(cores.begin(), cores.end()));
        std::map<std::string, CoreNode*> nodes = nodes_by_string(root);
        // Few distinct counts, so ties between cores are common.
        for (const std::string& core : cores) core_hits(root, nodes[core]).store(random() % 3);

        int roots = 0;
        for (int n = 0; n < 1500; n++) {
            size_t length = random() % 160;
            if (n % 100 == 0) length = 1000 + random() % 1500;  // several blocks
            std::string read = random_read(random, length);
            if (n % 7 == 0) read += (n % 2 ? "\nACGTACGTACGT" : std::string("\0ACGTACGT", 9));
            CoreNode* expected = brute_force_find(read, cores, nodes, root);
            roots += expected == root;
            ASSERT_EQ(core_find(read.c_str(), root), expected) << "read \"" << read << "\"";
        }
        EXPECT_GT(roots, 0);  // some reads hold no core
        core_automaton_free(root);
    }
}

struct ChoiceCase {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> cores;  // core and its hits
    std::string read;
    std::string chosen;  // "" for the root
};

TEST(CoreAutomaton, FindChoiceRules) {
    const ChoiceCase cases[] = {
        {"equal hits: the longer wins", {{"ACGT", 0}, {"GGCCAA", 0}}, "ACGTTTGGCCAA", "GGCCAA"},
        {"equal hits and length: the first to end wins",
         {{"ACGT", 2}, {"TTGG", 2}},
         "TTGGAACGT",
         "TTGG"},
        {"more hits beat a longer core", {{"ACGT", 1}, {"GGCCAA", 0}}, "GGCCAAACGT", "ACGT"},
        {"a suffix core is not chosen where a longer core ends",
         {{"CCGTA", 0}, {"GTA", 5}},
         "CCGTA",
         "CCGTA"},
        {"the suffix core is chosen where it ends alone",
         {{"CCGTA", 0}, {"GTA", 5}},
         "CCGTAGTA",
         "GTA"},
        {"an N breaks a core", {{"ACGT", 0}}, "ACNGT", ""},
        {"a core before an N stays chosen", {{"ACGT", 0}, {"GGGG", 0}}, "ACGTNGGG", "ACGT"},
        {"other capitals and lower case move as A", {{"ACGA", 0}}, "BCGa", "ACGA"},
        {"the line ends at a line feed", {{"ACGT", 0}}, "ACG\nT", ""},
        {"an empty line", {{"ACGT", 0}}, "", ""},
        {"a line of N", {{"ACGT", 0}}, "NNNN", ""},
        {"no core in the read", {{"ACGT", 0}}, "TTTTGCA", ""},
    };
    for (const ChoiceCase& test : cases) {
        SCOPED_TRACE(test.what);
        std::vector<std::string> strings;
        for (const auto& core : test.cores) strings.push_back(core.first);
        CoreNode* root = build(strings);
        std::map<std::string, CoreNode*> nodes = nodes_by_string(root);
        for (const auto& [core, hits] : test.cores) core_hits(root, nodes[core]).store(hits);
        EXPECT_EQ(core_find(test.read.c_str(), root), nodes[test.chosen]);
        core_automaton_free(root);
    }
}

TEST(CoreAutomaton, FindSeesACoreEndingAtAnyPositionOfALongRead) {
    // Long reads are walked in pieces; a core must be found wherever it lies across them.
    const std::string core = "ACGTACGTACGA";
    CoreNode* root = build({core, "CC"});
    CoreNode* expected = nodes_by_string(root).at(core);
    for (size_t start = 0; start + core.size() <= 2499; start++) {
        std::string read(2499, 'T');
        read.replace(start, core.size(), core);
        ASSERT_EQ(core_find(read.c_str(), root), expected) << "core at " << start;
    }
    core_automaton_free(root);
}

TEST(CoreAutomaton, FindRunsOnManyWorkersWhileHitsGrow) {
    // As in the main pass: every worker finds a core, appends to its bucket and counts the hit
    // in the global critical section while others read the counts without it.
    std::mt19937 random(5);
    const std::set<std::string> cores = random_cores(random, 60, 3, 6);
    CoreNode* root = build(std::vector<std::string>(cores.begin(), cores.end()));
    std::vector<std::string> reads(4000);
    for (std::string& read : reads) read = random_read(random, 60);
    uint8_t byte = 7;
    std::vector<BucketEntry> entries(reads.size(), BucketEntry{&byte, 1, 1, nullptr});
#pragma omp parallel for num_threads(6) schedule(dynamic, 16)
    for (int i = 0; i < static_cast<int>(reads.size()); i++) {
        CoreNode* node = core_find(reads[i].c_str(), root);
#pragma omp critical
        {
            Bucket* bucket = core_bucket(root, node);
            if (bucket->count == 0)
                bucket->first = &entries[i];
            else
                bucket->last->next = &entries[i];
            bucket->last = &entries[i];
            bucket->count++;
            core_hits(root, node).fetch_add(1, std::memory_order_relaxed);
        }
    }
    int64_t total = 0;
    for (const auto& [text, node] : nodes_by_string(root)) {
        const Bucket* bucket = core_bucket(root, node);
        EXPECT_EQ(core_hits(root, node).load(), static_cast<uint64_t>(bucket->count)) << text;
        EXPECT_TRUE(bucket->count == 0 || node == root || node->is_core) << text;
        total += bucket->count;
    }
    EXPECT_EQ(total, static_cast<int64_t>(reads.size()));
    core_automaton_free(root);
}

// A core as one sortable number: its letters two bits each, then its length in six bits.
uint64_t core_key(const std::string& core) {
    uint64_t value = 0;
    for (char letter : core) value = value << 2 | static_cast<uint64_t>(base_code(letter));
    return value << 6 | core.size();
}

TEST(CoreAutomaton, BuiltInTableAutomatonAndChoice) {
    // Every core of the built-in table, decoded independently of the automaton's reader.
    std::vector<uint64_t> table_cores;
    const uint8_t* table = core_table_data();
    const size_t size = core_table_size();
    size_t position = 0;
    int longest = 0;
    while (position < size) {
        const int length = table[position] | table[position + 1] << 8;
        const int32_t count = static_cast<int32_t>(
            table[position + 2] | table[position + 3] << 8 | table[position + 4] << 16 |
            static_cast<uint32_t>(table[position + 5]) << 24);
        position += 6;
        longest = std::max(longest, length);
        const int bytes = (length + 3) / 4;
        for (int32_t i = 0; i < count; i++, position += bytes) {
            uint64_t value = 0;
            for (int k = 0; k < bytes; k++) value |= uint64_t{table[position + k]} << (8 * k);
            table_cores.push_back(value << 6 | static_cast<uint64_t>(length));
        }
    }
    std::sort(table_cores.begin(), table_cores.end());
    auto is_core = [&](const std::string& text) {
        return std::binary_search(table_cores.begin(), table_cores.end(), core_key(text));
    };

    CoreNode* root = core_automaton_build();
    ASSERT_EQ(root->id, 0);
    // The breadth-first walk from the root meets every id once, and once a read has begun no
    // transition leads back to the root.
    std::vector<uint8_t> seen(static_cast<size_t>(core_node_count) + 1, 0);
    std::vector<CoreNode*> pending = {root};
    seen[0] = 1;
    int64_t reached = 1;
    int transitions_to_root = 0;
    while (!pending.empty()) {
        CoreNode* node = pending.back();
        pending.pop_back();
        for (int code = 0; code < 4; code++) {
            CoreNode* next = core_next(root, node, code);
            transitions_to_root += next == root;
            ASSERT_GE(next->id, 0);
            ASSERT_LE(next->id, core_node_count);
            if (!seen[next->id]) {
                seen[next->id] = 1;
                reached++;
                pending.push_back(next);
            }
        }
    }
    EXPECT_EQ(reached, int64_t{core_node_count} + 1);
    EXPECT_EQ(transitions_to_root, 0);

    // Choice on random 100-base reads, with hits growing as a run would count them.
    std::mt19937 random(99);
    for (int n = 0; n < 300; n++) {
        std::string read(100, 'A');
        for (char& letter : read) letter = random() % 50 == 0 ? 'N' : "ACGT"[random() & 3];
        CoreNode* best = nullptr;
        std::string best_core;
        size_t segment = 0;
        for (size_t i = 0; i < read.size(); i++) {
            if (read[i] == 'N') {
                segment = i + 1;
                continue;
            }
            for (size_t length = std::min<size_t>(longest, i + 1 - segment); length > 0; length--) {
                const std::string tail = read.substr(i + 1 - length, length);
                if (!is_core(tail)) continue;
                CoreNode* candidate = root;
                for (char letter : tail) candidate = core_next(root, candidate, base_code(letter));
                ASSERT_EQ(candidate->depth, static_cast<int>(length));
                const uint64_t best_hits = best != nullptr ? core_hits(root, best).load() : 0;
                const uint64_t hits = core_hits(root, candidate).load();
                if (best == nullptr || best_hits < hits ||
                    (best_hits == hits && best->depth < candidate->depth)) {
                    best = candidate;
                    best_core = tail;
                }
                break;
            }
        }
        CoreNode* chosen = core_find(read.c_str(), root);
        ASSERT_EQ(chosen, best != nullptr ? best : root) << read << " expected " << best_core;
        core_hits(root, chosen).fetch_add(1);
    }
    core_automaton_free(root);
}

}  // namespace
