// Reads a packed core table and prints its figures: cores per length, trie nodes per depth,
// the exact families, the structural properties and the random-sequence coverage.
//
// Usage: table_figures TABLE
// Exit status 1 when a property the program relies on fails (letters, lengths, every letter
// beginning a core, the size bound, the table walk) or an exact family differs.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Both limits count letters and also size the arrays below, which are indexed directly by length,
// so the slots for lengths below 8 stay empty.
constexpr int MIN_LENGTH = 8;
constexpr int MAX_LENGTH = 15;
constexpr int64_t CORE_LIMIT = 4766253;

// Filled by main in table order, then sorted and stripped of duplicates. Every lower_bound and
// binary_search below, and the comparison with the length-8 family, needs that step to have run
// first.
std::vector<uint32_t> cores[MAX_LENGTH + 1];  // sorted packed values per length
// One bit per possible string: 14 letters need 4^14 bits, or 32 MiB. Length 15 would need 128 MiB,
// so it has no bitset and is looked up by binary search.
std::vector<uint64_t> core_bits[MAX_LENGTH];  // membership bitsets for lengths 8..14

// Valid only once main has built the bitsets. The value must fit in 2 * length bits, because it is
// used directly as an index: value 70 is bit 6 of word 1. Lengths outside 8..15 simply give false.
bool is_core(uint32_t value, int length) {
    if (length < MIN_LENGTH || length > MAX_LENGTH) return false;
    if (length < MAX_LENGTH) return (core_bits[length][value >> 6] >> (value & 63)) & 1;
    return std::binary_search(cores[length].begin(), cores[length].end(), value);
}

// Inverse of pack: the first letter sits in the highest bit pair. Value 6 with length 3 is 00 01
// 10 in binary and gives codes 0, 1, 2, which is ACG.
void unpack(uint32_t value, int length, uint8_t* s) {
    for (int i = 0; i < length; ++i) s[i] = (value >> (2 * (length - 1 - i))) & 3;
}

uint32_t pack(const uint8_t* s, int length) {
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = (value << 2) | s[i];
    return value;
}

// Packs while it measures the length, then asks is_core. The text may hold only A, C, G and T,
// since the search for a code stops only at a matching letter.
bool core_text(const char* letters) {
    int length = 0;
    uint32_t value = 0;
    for (; letters[length]; ++length) {
        const char* p = "ACGT";
        int code = 0;
        while (p[code] != letters[length]) ++code;
        value = (value << 2) | code;
    }
    return is_core(value, length);
}

// Exact rule for cores without equal neighbouring letters.
bool no_equal_family(const uint8_t* s, int length) {
    // Lengths 8 and 15 have no members: a length-8 core is a repeat of one letter or holds four
    // equal letters in its middle, and a length-15 core ends in a run of four plus one letter.
    if (length < 9 || length > 14) return false;
    for (int i = 1; i < length; ++i)
        if (s[i] == s[i - 1]) return false;
    // Without equal neighbours every run is one letter long, so only peaks and valleys can be
    // landmarks. No cover test is needed: a valley with two steps on each side covers its
    // surroundings, and otherwise two peaks are at most four apart, as in a fall T G C A followed
    // by one rise, which leaves just one letter between their contexts.
    int positions[MAX_LENGTH], count = 0;
    bool peak[MAX_LENGTH] = {};
    for (int i = 1; i + 1 < length; ++i) {
        bool is_peak = s[i - 1] < s[i] && s[i] > s[i + 1];
        bool is_valley = i >= 2 && i + 2 < length && s[i - 2] > s[i - 1] && s[i - 1] > s[i] &&
                         s[i] < s[i + 1] && s[i + 1] < s[i + 2];
        if (is_peak || is_valley) {
            // A fifth landmark rules the string out, because the four contexts must reach both
            // ends and landmarks come in position order, so no further one fits before the first
            // or after the last.
            if (count == 4) return false;
            peak[count] = is_peak;
            positions[count++] = i;
        }
    }
    if (count != 4) return false;
    // The first context must start at letter 0. A peak reaches one letter to the left and so
    // stands at 1; a valley reaches two and stands at 2. The next test mirrors this at the right
    // end.
    if (positions[0] != (peak[0] ? 1 : 2)) return false;
    if (positions[3] != (peak[3] ? length - 2 : length - 3)) return false;
    int a = s[positions[0]], b = s[positions[1]], c = s[positions[2]], d = s[positions[3]];
    return (a < b && b > c) || (a > b && b < c && c < d) || (b == c && c != d);
}

// Gives 1 when no neighbours are equal, which is how the family check in main recognises its
// strings.
int longest_run(const uint8_t* s, int length) {
    int best = 1, run = 1;
    for (int i = 1; i < length; ++i) {
        run = s[i] == s[i - 1] ? run + 1 : 1;
        best = std::max(best, run);
    }
    return best;
}

bool all_equal(const uint8_t* s, int length) { return longest_run(s, length) == length; }

// Pattern of rises, falls and repeats plus the letters of peaks and of runs of 3 or more.
std::string signature(const uint8_t* s, int length) {
    // Example: ACCCG gives "<==<|.1.", the steps first and then one character per run. CCC shows
    // its code 1 because it is three long; the outer runs A and G show only a dot.
    std::string key;
    for (int i = 1; i < length; ++i) key += s[i] > s[i - 1] ? '<' : s[i] < s[i - 1] ? '>' : '=';
    key += '|';
    int start[MAX_LENGTH], end[MAX_LENGTH], runs = 0;
    for (int i = 0; i < length;) {
        int j = i;
        while (j + 1 < length && s[j + 1] == s[i]) ++j;
        start[runs] = i;
        end[runs++] = j;
        i = j + 1;
    }
    for (int r = 0; r < runs; ++r) {
        // A missing neighbour counts as lower here, but the inner test below keeps the first and
        // last run from being taken for peaks.
        bool higher_left = r == 0 || s[start[r - 1]] < s[start[r]];
        bool higher_right = r + 1 == runs || s[start[r + 1]] < s[start[r]];
        bool inner = r > 0 && r + 1 < runs;
        if ((inner && higher_left && higher_right) || end[r] - start[r] >= 2)
            key += char('0' + s[start[r]]);
        else
            key += '.';
    }
    return key;
}

// Percentage of random sequences that hold at least one core anywhere. The letter count must not
// exceed the 256-byte buffer. Threads only read the core tables, and the reduction adds up their
// separate hit counts.
double coverage(int letters, int samples, uint64_t seed) {
    int found = 0;
#pragma omp parallel reduction(+ : found)
    {
        // Each thread owns a generator with its own seed, so threads neither share state nor
        // repeat one another. The result therefore depends on the number of threads as well as on
        // the seed.
        std::mt19937_64 random(seed + 7919 * omp_get_thread_num());
        uint8_t s[256];
#pragma omp for
        for (int n = 0; n < samples; ++n) {
            for (int i = 0; i < letters; ++i) s[i] = random() & 3;
            bool hit = false;
            // For each end position, tries the windows of 8 to 15 letters that finish there. The
            // bound length <= end keeps the window from starting before the sequence, and the
            // first hit stops both loops.
            for (int end = MIN_LENGTH; end <= letters && !hit; ++end)
                for (int length = MIN_LENGTH; length <= MAX_LENGTH && length <= end && !hit;
                     ++length)
                    hit = is_core(pack(s + end - length, length), length);
            found += hit;
        }
    }
    return 100.0 * found / samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: table_figures TABLE\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        fprintf(stderr, "table_figures: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> table;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0)
        table.insert(table.end(), chunk, chunk + got);
    fclose(in);

    // Kept apart so the last line can say which kind of check failed. A failed property does not
    // stop the run, so the remaining figures still print; a broken group layout returns at once,
    // since later groups could not be located.
    bool relied_ok = true, families_ok = true;
    // Walk the groups as the program's reader does, checking bounds it does not check.
    size_t position = 0;
    int64_t total = 0;
    while (position < table.size()) {
        if (position + 6 > table.size()) {
            printf("FAIL: group header cut off at byte %zu\n", position);
            return 1;
        }
        int length = int16_t(table[position] | table[position + 1] << 8);
        int32_t count =
            int32_t(uint32_t(table[position + 2]) | uint32_t(table[position + 3]) << 8 |
                    uint32_t(table[position + 4]) << 16 | uint32_t(table[position + 5]) << 24);
        position += 6;
        // Only the six header bytes are consumed here. This comes before the length check, so a
        // group without entries may carry any length.
        if (count <= 0) continue;
        if (length < MIN_LENGTH || length > MAX_LENGTH) {
            printf("FAIL: group of length %d\n", length);
            return 1;
        }
        // Four letters fit in a byte, rounded up: 2 bytes for length 8, 3 for lengths 9 to 12, 4
        // for 13 to 15.
        int width = (length + 3) / 4;
        if (position + size_t(count) * width > table.size()) {
            printf("FAIL: group of length %d overruns the table\n", length);
            return 1;
        }
        for (int32_t e = 0; e < count; ++e) {
            uint64_t value = 0;
            for (int i = 0; i < width; ++i) value |= uint64_t(table[position + i]) << (8 * i);
            position += width;
            // Catches padding bits that are set: a 9-letter entry uses 18 of its 24 bits, so the
            // upper 6 must be zero.
            if (value >> (2 * length)) {
                printf("FAIL: entry with bits above its letters in group %d\n", length);
                relied_ok = false;
            }
            cores[length].push_back(uint32_t(value));
        }
        // Counts stored entries, repeats included, so the size bound applies to the table as
        // written and not to the distinct cores.
        total += count;
    }
    printf("table bytes: %zu, walk ends exactly at the end: %s\n", table.size(),
           position == table.size() ? "yes" : "no");
    int64_t duplicates = 0;
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
        auto& group = cores[length];
        std::sort(group.begin(), group.end());
        size_t before = group.size();
        group.erase(std::unique(group.begin(), group.end()), group.end());
        duplicates += int64_t(before - group.size());
        if (length < MAX_LENGTH) {
            // Rounds up to whole 64-bit words; length 8 takes 65536 bits, or 1024 words.
            core_bits[length].assign(((1ull << (2 * length)) + 63) / 64, 0);
            for (uint32_t v : group) core_bits[length][v >> 6] |= 1ull << (v & 63);
        }
    }
    printf("cores per length 8..15:");
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length)
        printf(" %zu", cores[length].size());
    printf("\ntotal: %lld (bound %lld: %s), duplicates: %lld\n", (long long)total,
           (long long)CORE_LIMIT, total <= CORE_LIMIT ? "within" : "OVER", (long long)duplicates);
    if (total > CORE_LIMIT) relied_ok = false;

    // Trie nodes per depth: distinct prefixes of that length.
    int64_t nodes = 0;
    printf("nodes per depth 1..15:");
    std::vector<uint64_t> seen;
    for (int depth = 1; depth <= MAX_LENGTH; ++depth) {
        int64_t count = 0;
        if (depth < MAX_LENGTH) {
            // Cleared for each depth. The rounding matters at depths 1 and 2, where 4 or 16 bits
            // still need one word.
            seen.assign(((1ull << (2 * depth)) + 63) / 64, 0);
            // Cores shorter than the depth have no prefix of that length, so the walk starts at
            // the larger of the two. A core exactly as long as the depth is its own prefix.
            for (int length = std::max(depth, MIN_LENGTH); length <= MAX_LENGTH; ++length)
                for (uint32_t v : cores[length]) {
                    uint32_t prefix = v >> (2 * (length - depth));
                    seen[prefix >> 6] |= 1ull << (prefix & 63);
                }
            for (uint64_t word : seen) count += __builtin_popcountll(word);
        } else {
            // At full depth the prefix is the whole core, and duplicates are already gone, so the
            // group size is the node count and no 128 MiB bitset is needed.
            count = int64_t(cores[MAX_LENGTH].size());
        }
        if (depth == 1 && count != 4) relied_ok = false;
        nodes += count;
        printf(" %lld", (long long)count);
    }
    printf("\ntrie nodes: %lld\n", (long long)nodes);

    // Which three-letter starts exist, by rise/fall/repeat pattern.
    {
        const char* names[3] = {"fall", "repeat", "rise"};
        int64_t by_shape[3][3] = {};
        for (uint32_t prefix = 0; prefix < 64; ++prefix) {
            bool present = false;
            for (int length = MIN_LENGTH; length <= MAX_LENGTH && !present; ++length) {
                // Finds the first core not below the prefix followed by all A. In sorted order the
                // prefix occurs exactly when that core shares it. For CGT, value 27, at length 8
                // the search starts at 27 << 10 = 27648, and matches lie in 27648..28671.
                auto low = std::lower_bound(cores[length].begin(), cores[length].end(),
                                            prefix << (2 * (length - 3)));
                present = low != cores[length].end() && (*low >> (2 * (length - 3))) == prefix;
            }
            uint8_t s[3];
            unpack(prefix, 3, s);
            // The numbering matches the order of names: 0 fall, 1 repeat, 2 rise. CGT is counted
            // under rise-rise.
            auto step = [](int x, int y) { return y < x ? 0 : y == x ? 1 : 2; };
            if (present) ++by_shape[step(s[0], s[1])][step(s[1], s[2])];
        }
        printf("three-letter starts by shape:");
        for (int x = 0; x < 3; ++x)
            for (int y = 0; y < 3; ++y)
                printf(" %s-%s %lld", names[x], names[y], (long long)by_shape[x][y]);
        printf("\n");
    }

    // Two-letter starts.
    int two_letter = 0;
    for (uint32_t prefix = 0; prefix < 16; ++prefix) {
        bool present = false;
        for (int length = MIN_LENGTH; length <= MAX_LENGTH && !present; ++length) {
            auto low = std::lower_bound(cores[length].begin(), cores[length].end(),
                                        prefix << (2 * (length - 2)));
            present = low != cores[length].end() && (*low >> (2 * (length - 2))) == prefix;
        }
        two_letter += present;
    }
    printf("two-letter starts present: %d of 16\n", two_letter);

    // Length-8 family.
    {
        std::vector<uint32_t> expected;
        // 0x5555 is the bit pair 01 eight times, so multiplying by x repeats code x eight times; 2
        // gives 0xAAAA, eight G.
        for (int x = 0; x < 4; ++x) expected.push_back(x * 0x5555u);
        int by_c[4] = {};
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c)
                    for (int d = 0; d < 4; ++d)
                        for (int e = 0; e < 4; ++e)
                            if (a < b && b > c && c < d && d > e) {
                                uint8_t s[8] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(c),
                                                uint8_t(c), uint8_t(c), uint8_t(d), uint8_t(e)};
                                expected.push_back(pack(s, 8));
                                // c = T cannot occur because b must be higher, so by_c[3] stays 0.
                                // For c = A there are 6 pairs a, b and 6 pairs d, e, giving 36; C
                                // gives 25 and G gives 9, which makes 74 strings with the four
                                // repeats.
                                ++by_c[c];
                            }
        std::sort(expected.begin(), expected.end());
        bool same = expected == cores[8];
        families_ok = families_ok && same;
        printf("length-8 family exact: %s (c=A %d, c=C %d, c=G %d)\n", same ? "yes" : "NO", by_c[0],
               by_c[1], by_c[2]);
    }

    // No-equal-neighbour family, as a set, per length.
    {
        printf("no-equal-neighbour cores per length 8..15:");
        bool same = true;
        int64_t family_total = 0;
        for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
            // The sets are compared in both directions: first each such core in the table is
            // tested against the rule, then each string the rule accepts is looked up in the
            // table. Any mismatch or a difference in counts makes the result inexact.
            int64_t in_table = 0, mismatched = 0;
            for (uint32_t v : cores[length]) {
                uint8_t s[MAX_LENGTH];
                unpack(v, length, s);
                if (longest_run(s, length) == 1) {
                    ++in_table;
                    if (!no_equal_family(s, length)) ++mismatched;
                }
            }
            // Every family member must be in the table: count them independently.
            int64_t family = 0;
            if (length >= 9 && length <= 14) {
                uint8_t s[MAX_LENGTH];
                // Walk strings without equal neighbours: first letter, then one of three others.
                uint64_t combos = 4;
                // 4 * 3^(length-1) strings: 26244 for length 9 and 6377292 for length 14.
                for (int i = 1; i < length; ++i) combos *= 3;
                for (uint64_t n = 0; n < combos; ++n) {
                    uint64_t rest = n;
                    s[0] = rest % 4;
                    rest /= 4;
                    for (int i = 1; i < length; ++i) {
                        // A step of 1 to 3 modulo 4 can never land on the previous letter, so each
                        // n gives a different string without equal neighbours. After G, code 2, a
                        // step of 3 gives (2 + 3) & 3 = 1, which is C.
                        int step = 1 + rest % 3;
                        rest /= 3;
                        s[i] = (s[i - 1] + step) & 3;
                    }
                    if (no_equal_family(s, length)) {
                        ++family;
                        if (!is_core(pack(s, length), length)) ++mismatched;
                    }
                }
            }
            family_total += family;
            if (mismatched || in_table != family) same = false;
            printf(" %lld", (long long)in_table);
        }
        families_ok = families_ok && same;
        printf(" (total %lld), exact: %s\n", (long long)family_total, same ? "yes" : "NO");
    }

    // Structural properties.
    int64_t long_runs = 0, end_rule = 0, inside = 0, length15_shape = 0, prefix9_of_15 = 0;
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
        for (uint32_t v : cores[length]) {
            uint8_t s[MAX_LENGTH];
            unpack(v, length, s);
            // Strings of one repeated letter would break the run and end properties by their
            // nature, so they are left out of the counts.
            if (all_equal(s, length)) continue;
            if (longest_run(s, length) > 4) ++long_runs;
            if (s[length - 3] > s[length - 2] ||
                (s[length - 3] == s[length - 2] && s[length - 2] == s[length - 1]))
                ++end_rule;
            bool found_inside = false;
            // Looks strictly inside, leaving out both the first and the last letter. Only lengths
            // from 10 up have room: at length 10 the single candidate is the 8 letters starting at
            // 1.
            for (int start = 1; start < length && !found_inside; ++start)
                for (int sub = MIN_LENGTH; start + sub <= length - 1 && !found_inside; ++sub)
                    found_inside = is_core(pack(s + start, sub), sub);
            inside += found_inside;
            if (length == MAX_LENGTH) {
                bool tail = s[10] == s[11] && s[11] == s[12] && s[12] == s[13] && s[14] != s[13];
                bool earlier = false;
                // The earlier run must lie wholly within the first ten letters, so it cannot
                // overlap the closing run at 10..13.
                for (int i = 0; i + 4 <= 10; ++i)
                    earlier = earlier || (s[i] == s[i + 1] && s[i] == s[i + 2] && s[i] == s[i + 3]);
                if (!(tail && earlier)) ++length15_shape;
                if (is_core(v >> 12, 9)) ++prefix9_of_15;
            }
        }
    }
    int64_t nine_begin_fifteen = 0;
    for (uint32_t v : cores[9]) {
        // Shifting by 12 bits appends six A, giving the lowest 15-letter string with this
        // beginning. Each 9-letter core counts once, however many longer cores it begins.
        auto low = std::lower_bound(cores[15].begin(), cores[15].end(), v << 12);
        if (low != cores[15].end() && (*low >> 12) == v) ++nine_begin_fifteen;
    }
    printf("cores with a run over four: %lld\n", (long long)long_runs);
    printf("cores breaking the end rule: %lld\n", (long long)end_rule);
    printf("cores holding another core inside: %lld\n", (long long)inside);
    printf("length-15 cores not of the shape ....xxxx y with an earlier run of four: %lld\n",
           (long long)length15_shape);
    printf("length-9 cores beginning a length-15 core: %lld\n", (long long)nine_begin_fifteen);

    // Pattern property: for lengths 9..11, core or not is a function of the signature.
    for (int length = 9; length <= 11; ++length) {
        std::unordered_map<std::string, int> verdict;  // 1 core, 2 not, 3 mixed
        uint8_t s[MAX_LENGTH];
        for (uint32_t v = 0; v < (1u << (2 * length)); ++v) {
            unpack(v, length, s);
            int mark = is_core(v, length) ? 1 : 2;
            // Strings sharing a signature combine their marks by OR, so a core and a non-core
            // together give 1 | 2 = 3. Length 11 goes through all 4^11 = 4194304 strings.
            verdict[signature(s, length)] |= mark;
        }
        int64_t mixed = 0;
        for (auto& entry : verdict) mixed += entry.second == 3;
        printf("length %d: signatures %zu, mixed %lld\n", length, verdict.size(), (long long)mixed);
    }

    // The last example exercises a lost landmark in core_rule.h: A at 2 is a valley, so CCC beside
    // it gives none. The valley covers 0..4 and the peak T covers 7..9; only the context of CCC,
    // 2..6, keeps letters 5 and 6 from being an uncovered pair.
    printf("examples: ATAAAACA %d CGCCCCGA %d AGCCCCTG %d ACCCGGTGGGGC %d GGACCCGGTGGGGC %d\n",
           core_text("ATAAAACA"), core_text("CGCCCCGA"), core_text("AGCCCCTG"),
           core_text("ACCCGGTGGGGC"), core_text("GGACCCGGTGGGGC"));
    printf("random coverage: 36 letters %.2f%%, 50 letters %.2f%%, 76 letters %.3f%%\n",
           coverage(36, 400000, 1), coverage(50, 400000, 2), coverage(76, 400000, 3));
    printf("relied-on properties: %s, exact families: %s\n", relied_ok ? "hold" : "FAIL",
           families_ok ? "exact" : "DIFFER");
    return relied_ok && families_ok ? 0 : 1;
}
