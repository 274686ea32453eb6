// The core automaton: a trie of every core string with failure links, output links and
// completed transitions, built from the packed core table and searched once per read.
//
// Nodes live in one arena per automaton: a reserved range of address space that is committed as
// it fills, so nodes never move, cost no per-node allocation and are freed all at once. A node's
// arena position (counted from the root, which comes first) is the 32-bit form of the failure and
// output links.

#include "core/core.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/settings.h"
#include "core/core_internal.h"

int32_t core_node_count = 0;
uint8_t* core_visit_marks = nullptr;

static_assert(sizeof(CoreNode) == 80, "CoreNode is meant to fill exactly 80 bytes");

namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;
// Committed memory grows in steps of this many bytes (a multiple of HUGE_PAGE).
constexpr size_t COMMIT_STEP = size_t{64} << 20;
constexpr int MAX_CORE_LENGTH = 255;  // depth is stored in a byte

struct CoreArena {
    CoreNode* base;          // node 0 is the root
    size_t reserved_bytes;   // address space held, a multiple of HUGE_PAGE
    size_t committed_bytes;  // readable and writable prefix of it
    int64_t capacity;        // nodes that fit in the reservation
    int64_t used;            // nodes created, root included
    int64_t extent;          // one past the highest position holding a node
    // When the build knows how many nodes each depth gets, depth d owns the positions from
    // depth_next[d] (its next free one) to depth_end[d]; nodes created in breadth-first order
    // within a depth then sit at the position equal to their id. Empty: positions in creation
    // order.
    std::vector<int64_t> depth_next;
    std::vector<int64_t> depth_end;
    uint8_t* marks;  // this automaton's visit marks once linked, else null
    int max_depth;   // deepest node
    bool linked;
};

// The live automata; normally one, but tests may hold several at a time.
std::vector<CoreArena> arenas;

// Deepest node of any live automaton: how many letters core_find replays to know the state at a
// position without walking from the start of the read.
int search_depth = 0;

void update_search_depth() {
    search_depth = 0;
    for (const CoreArena& arena : arenas) search_depth = std::max(search_depth, arena.max_depth);
}

CoreArena* arena_of(const CoreNode* root) {
    for (CoreArena& arena : arenas) {
        if (arena.base == root) return &arena;
    }
    fatal("Core automaton node %p is not the root of a live automaton\n",
          static_cast<const void*>(root));
}

size_t round_up(size_t value, size_t step) { return (value + step - 1) / step * step; }

// Reserves address space for `capacity` nodes, aligned to a huge page so that the kernel can
// back the arena with huge pages (fewer faults at build time, fewer TLB misses in core_find).
CoreNode* arena_reserve(int64_t capacity, size_t* reserved_bytes) {
    const size_t bytes = round_up(static_cast<size_t>(capacity) * sizeof(CoreNode), HUGE_PAGE);
    const size_t span = bytes + HUGE_PAGE;
    void* mapped =
        mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        fatal("Cannot reserve memory for %lld core automaton nodes\n",
              static_cast<long long>(capacity));
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = round_up(start, HUGE_PAGE);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + bytes;
    const uintptr_t end = start + span;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    *reserved_bytes = bytes;
    return reinterpret_cast<CoreNode*>(aligned);
}

void arena_commit(CoreArena* arena, size_t needed_bytes) {
    size_t target = std::max(round_up(needed_bytes, COMMIT_STEP), arena->committed_bytes);
    target = std::min(target, arena->reserved_bytes);
    char* from = reinterpret_cast<char*>(arena->base) + arena->committed_bytes;
    const size_t length = target - arena->committed_bytes;
    if (mprotect(from, length, PROT_READ | PROT_WRITE) != 0) {
        fatal("Cannot allocate %zu bytes of memory for the core automaton\n", length);
    }
    // Only a hint: without transparent huge pages the arena works the same, a little slower.
    madvise(from, length, MADV_HUGEPAGE);
    arena->committed_bytes = target;
}

CoreNode* arena_new_node(CoreArena* arena, int depth) {
    if (arena->used == arena->capacity) {
        fatal("Core automaton is full: more than %lld nodes\n",
              static_cast<long long>(arena->capacity));
    }
    int64_t position = arena->used;
    if (!arena->depth_next.empty()) {
        if (depth >= static_cast<int>(arena->depth_next.size()) ||
            arena->depth_next[depth] == arena->depth_end[depth]) {
            fatal("Core automaton has more nodes of depth %d than planned\n", depth);
        }
        position = arena->depth_next[depth]++;
    }
    const size_t end = static_cast<size_t>(position + 1) * sizeof(CoreNode);
    if (end > arena->committed_bytes) arena_commit(arena, end);
    // Fresh pages are zero already; value-initialisation makes the zeroed fields official.
    CoreNode* node = new (arena->base + position) CoreNode();
    arena->used++;
    arena->extent = std::max(arena->extent, position + 1);
    return node;
}

// Starts an automaton whose arena holds `capacity` nodes; `depth_counts`, when not empty, gives
// the exact number of nodes of each depth (entry 0 for the root).
CoreNode* arena_create(int64_t capacity, const std::vector<int64_t>& depth_counts) {
    if (capacity < 1) capacity = 1;
    if (capacity > int64_t{UINT32_MAX}) {
        fatal("Core automaton of %lld nodes is too large\n", static_cast<long long>(capacity));
    }
    CoreArena arena{};
    arena.base = arena_reserve(capacity, &arena.reserved_bytes);
    arena.capacity = std::min<int64_t>(arena.reserved_bytes / sizeof(CoreNode), UINT32_MAX);
    int64_t start = 0;
    for (int64_t count : depth_counts) {
        arena.depth_next.push_back(start);
        start += count;
        arena.depth_end.push_back(start);
    }
    arenas.push_back(std::move(arena));
    CoreNode* root = arena_new_node(&arenas.back(), 0);
    core_node_count = 0;
    return root;
}

CoreNode* node_at(const CoreArena* arena, uint32_t position) { return arena->base + position; }

uint32_t position_of(const CoreArena* arena, const CoreNode* node) {
    return static_cast<uint32_t>(node - arena->base);
}

uint16_t read_le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t read_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// One group of the packed table: `count` entries of `length` letters starting at `entries`.
struct TableGroup {
    int length;
    int64_t count;
    const uint8_t* entries;
};

int entry_bytes(int length) { return (length + 3) / 4; }

uint64_t entry_value(const uint8_t* entry, int bytes) {
    uint64_t value = 0;
    for (int k = 0; k < bytes; k++) value |= static_cast<uint64_t>(entry[k]) << (8 * k);
    return value;
}

// Letters of a packed entry: the first letter is the most significant pair of the low 2L bits.
void decode_entry(uint64_t value, int length, char* letters) {
    for (int j = 0; j < length; j++) letters[j] = "ACGT"[(value >> (2 * (length - 1 - j))) & 3];
    letters[length] = '\0';
}

// Splits the table into its groups (those with a positive count). The table is part of the
// program, but a walk that overran it would read past the end, so its bounds are checked.
std::vector<TableGroup> table_groups(const uint8_t* table, size_t size) {
    std::vector<TableGroup> groups;
    size_t position = 0;
    while (position != size) {
        if (size - position < 6)
            fatal("Core table is damaged: group header cut off at byte %zu\n", position);
        const int length = static_cast<int16_t>(read_le16(table + position));
        const int64_t count = static_cast<int32_t>(read_le32(table + position + 2));
        position += 6;
        if (count <= 0) continue;
        if (length < 1 || length > 32) {
            fatal("Core table is damaged: core length %d at byte %zu\n", length, position - 6);
        }
        const size_t bytes = static_cast<size_t>(count) * entry_bytes(length);
        if (bytes > size - position) {
            fatal("Core table is damaged: group of %lld cores runs past the end at byte %zu\n",
                  static_cast<long long>(count), position - 6);
        }
        groups.push_back({length, count, table + position});
        position += bytes;
    }
    return groups;
}

// Least significant digit first radix sort of 64-bit keys whose set bits all lie below
// `key_bits`.
void radix_sort(std::vector<uint64_t>& keys, int key_bits) {
    constexpr int DIGIT_BITS = 12;
    constexpr size_t DIGITS = size_t{1} << DIGIT_BITS;
    std::vector<uint64_t> scratch(keys.size());
    std::vector<size_t> counts(DIGITS);
    for (int shift = 0; shift < key_bits; shift += DIGIT_BITS) {
        std::fill(counts.begin(), counts.end(), 0);
        for (uint64_t key : keys) counts[(key >> shift) & (DIGITS - 1)]++;
        if (std::find(counts.begin(), counts.end(), keys.size()) != counts.end()) continue;
        size_t offset = 0;
        for (size_t& count : counts) {
            const size_t here = count;
            count = offset;
            offset += here;
        }
        for (uint64_t key : keys) scratch[counts[(key >> shift) & (DIGITS - 1)]++] = key;
        keys.swap(scratch);
    }
}

// Cores of up to this many letters are sorted before insertion: 2L letter bits and 6 length
// bits must fit one 64-bit key.
constexpr int SORTABLE_LENGTH = 29;

}  // namespace

CoreNode* core_root_new(int64_t capacity) { return arena_create(capacity, {}); }

void core_insert(const char* string, CoreNode* root) {
    CoreArena* arena = arena_of(root);
    if (arena->linked) fatal("Core inserted into an automaton that is already linked\n");
    // The empty string is never a core: the root stands for reads without one.
    if (string[0] == '\0') return;
    CoreNode* node = root;
    int depth = 0;
    for (const char* letter = string; *letter != '\0'; letter++) {
        if (++depth > MAX_CORE_LENGTH) {
            fatal("Core of more than %d letters: %.40s...\n", MAX_CORE_LENGTH, string);
        }
        const int code = base_code(*letter);
        if (node->child[code] == nullptr) {
            CoreNode* created = arena_new_node(arena, depth);
            created->depth = static_cast<uint8_t>(depth);
            node->child[code] = created;
            core_node_count++;
        }
        node = node->child[code];
    }
    node->is_core = 1;
    if (depth > arena->max_depth) {
        arena->max_depth = depth;
        update_search_depth();
    }
}

void core_automaton_link(CoreNode* root) {
    CoreArena* arena = arena_of(root);
    if (arena->linked) fatal("Core automaton linked twice\n");
    NodeQueue queue;
    node_queue_init(&queue, core_node_count + 1);

    // First pass: failure and output links of every node, ids in the order nodes are taken.
    root->fail = position_of(arena, root);
    for (int code = 0; code < 4; code++) {
        CoreNode* child = root->child[code];
        if (child == nullptr) continue;
        child->fail = position_of(arena, root);
        node_queue_push(&queue, child);
    }
    int32_t next_id = 0;
    while (queue.count > 0) {
        CoreNode* parent = node_queue_pop(&queue);
        for (int code = 0; code < 4; code++) {
            CoreNode* child = parent->child[code];
            if (child == nullptr) continue;
            CoreNode* fallback = node_at(arena, parent->fail);
            while (fallback != root && fallback->child[code] == nullptr) {
                fallback = node_at(arena, fallback->fail);
            }
            CoreNode* target = fallback->child[code];
            if (fallback == root && target == nullptr) target = root;
            child->fail = position_of(arena, target);
            node_queue_push(&queue, child);
            child->output = target->is_core ? position_of(arena, target) : target->output;
        }
        parent->id = ++next_id;
    }

    // Second pass, again breadth-first: complete the transitions (a node's failure node is
    // shallower, so it is complete by the time the node is reached) and let cores name
    // themselves as their output.
    queue.head = queue.tail = queue.count = 0;
    node_queue_push(&queue, root);
    while (queue.count > 0) {
        CoreNode* node = node_queue_pop(&queue);
        for (int code = 0; code < 4; code++) {
            if (node->child[code] != nullptr) {
                node_queue_push(&queue, node->child[code]);
            } else if (node == root) {
                node->child[code] = root;
            } else {
                CoreNode* fallback = node_at(arena, node->fail);
                while (fallback != root && fallback->child[code] == nullptr) {
                    fallback = node_at(arena, fallback->fail);
                }
                node->child[code] = fallback->child[code];
            }
        }
        if (node->is_core) {
            node->output = position_of(arena, node);
        } else {
            uint32_t output = node->output;
            while (output != 0 && !node_at(arena, output)->is_core) {
                output = node_at(arena, output)->output;
            }
            node->output = output;
        }
    }
    node_queue_free(&queue);

    arena->marks = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(core_node_count) + 1));
    if (arena->marks == nullptr) {
        fatal("Cannot allocate %lld bytes of visit marks for the core automaton\n",
              static_cast<long long>(core_node_count) + 1);
    }
    core_visit_marks = arena->marks;
    arena->linked = true;
}

CoreNode* core_automaton_build_from(const uint8_t* table, size_t size) {
    const std::vector<TableGroup> groups = table_groups(table, size);
    int longest = 0;
    int64_t cores = 0;
    int64_t letters = 0;
    for (const TableGroup& group : groups) {
        longest = std::max(longest, group.length);
        cores += group.count;
        letters += group.count * group.length;
    }
    char string[33];

    if (longest > SORTABLE_LENGTH) {
        // Too long to sort by one key: insert in table order (slower, same automaton).
        CoreNode* root = arena_create(letters + 1, {});
        for (const TableGroup& group : groups) {
            const int bytes = entry_bytes(group.length);
            for (int64_t i = 0; i < group.count; i++) {
                decode_entry(entry_value(group.entries + i * bytes, bytes), group.length, string);
                core_insert(string, root);
            }
        }
        core_automaton_link(root);
        return root;
    }

    // Sort the cores so that each insertion walks a path the previous one has just warmed, and
    // so that the exact node count is known before the arena is reserved. Key: the letters
    // left-aligned in 2 * longest bits, then the length in 6 bits, which orders strings
    // lexicographically with a prefix before its extensions.
    std::vector<uint64_t> keys;
    keys.reserve(static_cast<size_t>(cores));
    for (const TableGroup& group : groups) {
        const int bytes = entry_bytes(group.length);
        const int align = 2 * (longest - group.length);
        for (int64_t i = 0; i < group.count; i++) {
            const uint64_t value = entry_value(group.entries + i * bytes, bytes);
            keys.push_back((value << align) << 6 | static_cast<uint64_t>(group.length));
        }
    }
    radix_sort(keys, 2 * longest + 6);

    // Each core adds the nodes below its longest common prefix with the previous core.
    std::vector<int64_t> depth_counts(longest + 1, 0);
    depth_counts[0] = 1;
    uint64_t previous_letters = 0;
    int previous_length = 0;
    for (uint64_t key : keys) {
        const int length = static_cast<int>(key & 63);
        const uint64_t letter_bits = key >> 6;
        int common = std::min(length, previous_length);
        const uint64_t differ = letter_bits ^ previous_letters;
        if (differ != 0) {
            const int leading_equal_bits = __builtin_clzll(differ) - (64 - 2 * longest);
            common = std::min(common, leading_equal_bits / 2);
        }
        for (int depth = common + 1; depth <= length; depth++) depth_counts[depth]++;
        previous_letters = letter_bits;
        previous_length = length;
    }

    // Sorted insertion creates the nodes of each depth in breadth-first order, so with a region
    // per depth every node lands at the position equal to its id: the linking passes then sweep
    // the arena front to back, and the shallow nodes that every read passes through sit together.
    int64_t nodes = 0;
    for (int64_t count : depth_counts) nodes += count;
    CoreNode* root = arena_create(nodes, depth_counts);
    for (uint64_t key : keys) {
        const int length = static_cast<int>(key & 63);
        decode_entry((key >> 6) >> (2 * (longest - length)), length, string);
        core_insert(string, root);
    }
    std::vector<uint64_t>().swap(keys);
    core_automaton_link(root);
    return root;
}

CoreNode* core_automaton_build() {
    return core_automaton_build_from(core_table_data(), core_table_size());
}

void core_automaton_free(CoreNode* root) {
    CoreArena* arena = arena_of(root);
    for (int64_t i = 0; i < arena->extent; i++) bucket_release(&arena->base[i].bucket);
    if (arena->marks != nullptr) {
        if (core_visit_marks == arena->marks) core_visit_marks = nullptr;
        std::free(arena->marks);
    }
    munmap(arena->base, arena->reserved_bytes);
    arenas.erase(arenas.begin() + (arena - arenas.data()));
    update_search_depth();
}

namespace {

// Positions of a read handled in one go by core_find; longer reads take several blocks.
constexpr int FIND_BLOCK = 1024;

// Walks `lanes` stretches of text[0, length) at once, storing in candidates[x] the output (an
// arena position, 0 for none) of the state reached at position x. Lane k walks positions [k * (span
// - warmup), ... + span): it starts at the root `warmup` letters before the first position it owns,
// which yields the true state there because no node is deeper than warmup + 1. Its warm-up
// positions are also walked later by lane k - 1, which overwrites what lane k stored there. The
// independent lanes let the processor wait for several node loads at a time instead of one.
template <int LANES>
void walk_lanes(const unsigned char* text, int length, int warmup, CoreNode* root,
                uint32_t* candidates) {
    const int span = (length + (LANES - 1) * warmup) / LANES;
    const int stride = span - warmup;
    CoreNode* state[LANES];
    for (int k = 0; k < LANES; k++) state[k] = root;
    for (int step = 0; step < span; step++) {
        for (int k = 0; k < LANES; k++) {
            const int position = k * stride + step;
            const unsigned char letter = text[position];
            CoreNode* next = state[k]->child[BASE_CODES.code[letter]];
            state[k] = letter == 'N' ? root : next;
            candidates[position] = state[k]->output;
        }
    }
    CoreNode* last = state[LANES - 1];
    for (int position = (LANES - 1) * stride + span; position < length; position++) {
        const unsigned char letter = text[position];
        CoreNode* next = last->child[BASE_CODES.code[letter]];
        last = letter == 'N' ? root : next;
        candidates[position] = last->output;
    }
}

}  // namespace

CoreNode* core_find(const char* bases, CoreNode* root) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>(bases);
    int length = 0;
    while (text[length] != '\0' && text[length] != '\n') length++;

    const int warmup = search_depth > 0 ? search_depth - 1 : 0;
    uint32_t candidates[FIND_BLOCK];
    CoreNode* best = nullptr;
    uint64_t best_hits = 0;
    int best_depth = 0;
    for (int block = 0; block < length; block += FIND_BLOCK) {
        const int count = std::min(FIND_BLOCK, length - block);
        // K lanes need count >= K * (warmup + 1), which keeps every lane's own stretch non-empty.
        const int per_lane = warmup + 1;
        if (block == 0 && count >= 8 * per_lane) {
            walk_lanes<8>(text, count, warmup, root, candidates);
        } else if (block == 0 && count >= 6 * per_lane) {
            walk_lanes<6>(text, count, warmup, root, candidates);
        } else if (block == 0 && count >= 4 * per_lane) {
            walk_lanes<4>(text, count, warmup, root, candidates);
        } else if (block == 0 && count >= 2 * per_lane) {
            walk_lanes<2>(text, count, warmup, root, candidates);
        } else {
            // One lane; a later block first replays the letters before it from the root.
            CoreNode* state = root;
            for (int position = std::max(0, block - warmup); position < block + count; position++) {
                const unsigned char letter = text[position];
                CoreNode* next = state->child[BASE_CODES.code[letter]];
                state = letter == 'N' ? root : next;
                if (position >= block) candidates[position - block] = state->output;
            }
        }
        // The choice, in position order: more hits wins, then the longer core, then the first.
        for (int i = 0; i < count; i++) {
            if (candidates[i] == 0) continue;
            CoreNode* candidate = root + candidates[i];
            const uint64_t hits = candidate->hits.load(std::memory_order_relaxed);
            if (best == nullptr || best_hits < hits ||
                (best_hits == hits && best_depth < candidate->depth)) {
                best = candidate;
                best_hits = hits;
                best_depth = candidate->depth;
            }
        }
    }
    return best != nullptr ? best : root;
}

void node_queue_init(NodeQueue* queue, int32_t capacity) {
    if (capacity < 1) capacity = 1;
    queue->items = static_cast<CoreNode**>(std::malloc(sizeof(CoreNode*) * capacity));
    if (queue->items == nullptr) {
        fatal("Cannot allocate a queue of %d core automaton nodes\n", capacity);
    }
    queue->capacity = capacity;
    queue->head = 0;
    queue->tail = 0;
    queue->count = 0;
}

void node_queue_push(NodeQueue* queue, CoreNode* node) {
    queue->items[queue->tail] = node;
    queue->tail = queue->tail + 1 == queue->capacity ? 0 : queue->tail + 1;
    queue->count++;
}

CoreNode* node_queue_pop(NodeQueue* queue) {
    CoreNode* node = queue->items[queue->head];
    queue->head = queue->head + 1 == queue->capacity ? 0 : queue->head + 1;
    queue->count--;
    return node;
}

void node_queue_free(NodeQueue* queue) {
    std::free(queue->items);
    queue->items = nullptr;
    queue->capacity = 0;
    queue->head = queue->tail = queue->count = 0;
}
