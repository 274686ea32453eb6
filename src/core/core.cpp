// The core automaton: a trie of every core string with failure links, output links and
// completed transitions, built from the packed core table and searched once per read.
//
// Nodes live in one arena per automaton: a reserved range of address space that is committed as
// it fills, so nodes never move, cost no per-node allocation and are freed all at once. A node's
// arena position (counted from the root, which comes first) is the 32-bit form of the failure and
// output links.

#include "core/core.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "core/core_internal.h"

int32_t core_node_count = 0;

static_assert(sizeof(CoreNode) == 32, "CoreNode is meant to fill exactly 32 bytes");
static_assert(sizeof(CoreRunState) <= CORE_RUN_STATE_OFFSET,
              "the run state must fit before the root");

namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;
// Committed memory grows in steps of this many bytes (a multiple of HUGE_PAGE).
constexpr size_t COMMIT_STEP = size_t{64} << 20;
constexpr int MAX_CORE_LENGTH = 255;  // depth is stored in a byte

// One anonymous mapping: `bytes` of address space from `start`.
struct Mapping {
    void* start;
    size_t bytes;
};

struct CoreArena {
    CoreNode* base;          // node 0 is the root, CORE_RUN_STATE_OFFSET bytes into `nodes`
    Mapping nodes;           // the reservation holding the run state and the nodes
    size_t committed_bytes;  // readable and writable prefix of it
    Mapping hits;            // CoreRunState::hits, committed page by page on first use
    Mapping buckets;         // CoreRunState::buckets, likewise
    int64_t capacity;        // nodes that fit in the reservation
    int64_t used;            // nodes created, root included
    int max_depth;           // deepest node
    bool linked;
    bool positions_are_ids;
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

int worker_count() { return settings.threads; }

// The workers of a table build. Idle workers sleep instead of spinning: the build has many short
// steps, and on a machine whose cores are busy with other work, spinning workers would take the
// processors from the ones that still have work.
class BuildTeam {
  public:
    explicit BuildTeam(int workers) {
        for (int w = 1; w < workers; w++) threads_.emplace_back([this] { serve(); });
    }
    ~BuildTeam() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    BuildTeam(const BuildTeam&) = delete;
    BuildTeam& operator=(const BuildTeam&) = delete;

    // Calls body(begin, end) on pieces of at most `grain` of [0, count) spread over the team,
    // the calling thread included; returns when every piece is done.
    void run(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
        if (count <= 0) return;
        if (threads_.empty() || count <= grain) {
            for (int64_t begin = 0; begin < count; begin += grain)
                body(begin, std::min(count, begin + grain));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            count_ = count;
            grain_ = grain;
            next_.store(0);
            busy_ = static_cast<int>(threads_.size());
            generation_++;
        }
        start_.notify_all();
        work();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
    }

  private:
    void work() {
        for (;;) {
            const int64_t begin = next_.fetch_add(grain_);
            if (begin >= count_) return;
            (*body_)(begin, std::min(count_, begin + grain_));
        }
    }

    void serve() {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
            }
            work();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(int64_t, int64_t)>* body_ = nullptr;
    int64_t count_ = 0;
    int64_t grain_ = 1;
    std::atomic<int64_t> next_{0};
    int busy_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
};

// Reserves `bytes` of address space aligned to a huge page, so that the kernel can back it with
// huge pages (fewer faults at build time, fewer TLB misses in core_find). With `writable` the
// pages can be used at once: each is committed, zero, when first touched.
Mapping reserve(size_t bytes, bool writable) {
    bytes = round_up(bytes, HUGE_PAGE);
    const size_t span = bytes + HUGE_PAGE;
    void* mapped = mmap(nullptr, span, writable ? PROT_READ | PROT_WRITE : PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        fatal("out of memory: cannot reserve %zu bytes for the core automaton\n", bytes);
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = round_up(start, HUGE_PAGE);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + bytes;
    const uintptr_t end = start + span;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    return {reinterpret_cast<void*>(aligned), bytes};
}

void arena_commit(CoreArena* arena, size_t needed_bytes) {
    size_t target = std::max(round_up(needed_bytes, COMMIT_STEP), arena->committed_bytes);
    target = std::min(target, arena->nodes.bytes);
    char* from = static_cast<char*>(arena->nodes.start) + arena->committed_bytes;
    const size_t length = target - arena->committed_bytes;
    if (mprotect(from, length, PROT_READ | PROT_WRITE) != 0) {
        fatal("Cannot allocate %zu bytes of memory for the core automaton\n", length);
    }
    // Only a hint: without transparent huge pages the arena works the same, a little slower.
    madvise(from, length, MADV_HUGEPAGE);
    arena->committed_bytes = target;
}

// Bytes from the start of the node reservation to the end of node `position`.
size_t node_end(int64_t position) {
    return CORE_RUN_STATE_OFFSET + static_cast<size_t>(position + 1) * sizeof(CoreNode);
}

CoreNode* arena_new_node(CoreArena* arena) {
    if (arena->used == arena->capacity) {
        fatal("Core automaton is full: more than %lld nodes\n",
              static_cast<long long>(arena->capacity));
    }
    const int64_t position = arena->used;
    if (node_end(position) > arena->committed_bytes) arena_commit(arena, node_end(position));
    // Fresh pages are zero already; value-initialisation makes the zeroed fields official.
    CoreNode* node = new (arena->base + position) CoreNode();
    arena->used++;
    return node;
}

// Starts an automaton whose arena holds `capacity` nodes, its run state included; with
// `commit_all` every node's memory is usable at once (the table build fills them in parallel).
CoreNode* arena_create(int64_t capacity, bool commit_all) {
    if (capacity < 1) capacity = 1;
    if (capacity > int64_t{UINT32_MAX}) {
        fatal("Core automaton of %lld nodes is too large\n", static_cast<long long>(capacity));
    }
    CoreArena arena{};
    arena.nodes = reserve(node_end(capacity - 1), false);
    arena.base =
        reinterpret_cast<CoreNode*>(static_cast<char*>(arena.nodes.start) + CORE_RUN_STATE_OFFSET);
    arena.capacity = std::min<int64_t>(
        (arena.nodes.bytes - CORE_RUN_STATE_OFFSET) / sizeof(CoreNode), UINT32_MAX);
    arena.hits = reserve(static_cast<size_t>(arena.capacity) * sizeof(std::atomic<uint64_t>), true);
    arena.buckets = reserve(static_cast<size_t>(arena.capacity) * sizeof(Bucket), true);
    arena_commit(&arena, commit_all ? node_end(capacity - 1) : node_end(0));
    CoreRunState* state = new (arena.nodes.start) CoreRunState();
    state->hits = static_cast<std::atomic<uint64_t>*>(arena.hits.start);
    state->buckets = static_cast<Bucket*>(arena.buckets.start);
    arenas.push_back(arena);
    CoreNode* root = arena_new_node(&arenas.back());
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

// An allocator whose resize leaves new elements of plain types unset: the build's large lists
// are filled by the workers right after they are sized, and zeroing them first would be one
// thread's work (and its page faults) before the workers could start.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) {}
    template <typename U>
    void construct(U* place) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using BuildList = std::vector<T, UnsetAllocator<T>>;

// The nodes of one depth of a table automaton: their strings as numbers (two bits per letter,
// the first letter most significant), in increasing order, which is breadth-first order within
// the depth, and whether each is a core.
template <typename Value>
struct Level {
    BuildList<Value> strings;
    BuildList<uint8_t> is_core;
};

// Sets `out` to the sorted union of the strings `own` (cores, marked as such) and the distinct
// prefixes (all letters but the last) of the sorted strings `deeper`.
template <typename Value>
void merge_level(const Value* own, const Value* own_end, const Value* deeper,
                 const Value* deeper_end, Level<Value>* out) {
    // The union holds at most one string per input string.
    out->strings.resize(static_cast<size_t>((own_end - own) + (deeper_end - deeper)));
    out->is_core.resize(out->strings.size());
    Value* strings = out->strings.data();
    uint8_t* is_core = out->is_core.data();
    size_t count = 0;
    while (own != own_end || deeper != deeper_end) {
        const Value prefix = deeper != deeper_end ? *deeper >> 2 : 0;
        Value taken;
        if (deeper != deeper_end && (own == own_end || prefix < *own)) {
            taken = prefix;
            is_core[count] = 0;
        } else {
            taken = *own;
            is_core[count] = 1;
            own++;
        }
        strings[count++] = taken;
        // Skip every deeper string below the string just taken.
        while (deeper != deeper_end && (*deeper >> 2) == taken) deeper++;
    }
    out->strings.resize(count);
    out->is_core.resize(count);
}

// The distinct strings of every depth. Depth d holds the cores of d letters and the d-letter
// prefixes of the strings of depth d + 1: built from the deepest level up, each level is one
// merge of two sorted lists, cut into ranges of strings that the workers merge side by side.
template <typename Value>
std::vector<Level<Value>> table_levels(const std::vector<TableGroup>& groups, int longest,
                                       BuildTeam* team) {
    std::vector<BuildList<Value>> cores(static_cast<size_t>(longest) + 1);
    for (const TableGroup& group : groups) {
        BuildList<Value>& out = cores[static_cast<size_t>(group.length)];
        const int bytes = entry_bytes(group.length);
        const size_t start = out.size();
        out.resize(start + static_cast<size_t>(group.count));
        team->run(group.count, 1 << 16, [&](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; i++)
                out[start + static_cast<size_t>(i)] =
                    static_cast<Value>(entry_value(group.entries + i * bytes, bytes));
        });
    }
    team->run(static_cast<int64_t>(cores.size()), 1, [&](int64_t length, int64_t) {
        BuildList<Value>& list = cores[static_cast<size_t>(length)];
        if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    });

    std::vector<Level<Value>> levels(static_cast<size_t>(longest) + 1);
    levels[0].strings.push_back(0);
    levels[0].is_core.push_back(0);
    for (int depth = longest; depth >= 1; depth--) {
        const BuildList<Value>& own = cores[static_cast<size_t>(depth)];
        static const BuildList<Value> none;
        const BuildList<Value>& deeper =
            depth < longest ? levels[static_cast<size_t>(depth) + 1].strings : none;
        // Range k holds the strings from cuts[k] up to cuts[k + 1] (the last: to the end); the
        // cuts are prefixes of evenly spaced deeper strings.
        const size_t total = own.size() + deeper.size();
        const size_t ranges = total < (size_t{1} << 16) ? 1 : 64;
        std::vector<Value> cuts = {0};
        for (size_t k = 1; k < ranges && !deeper.empty(); k++) {
            const Value cut = deeper[k * deeper.size() / ranges] >> 2;
            if (cut > cuts.back()) cuts.push_back(cut);
        }
        std::vector<Level<Value>> pieces(cuts.size());
        const int64_t piece_count = static_cast<int64_t>(cuts.size());
        team->run(piece_count, 1, [&](int64_t k, int64_t) {
            const bool last = k + 1 == piece_count;
            auto by_prefix = [](const Value& string, const Value& cut) {
                return (string >> 2) < cut;
            };
            const Value* own_from = std::lower_bound(own.data(), own.data() + own.size(), cuts[k]);
            const Value* own_to =
                last ? own.data() + own.size()
                     : std::lower_bound(own.data(), own.data() + own.size(), cuts[k + 1]);
            const Value* deeper_from =
                std::lower_bound(deeper.data(), deeper.data() + deeper.size(), cuts[k], by_prefix);
            const Value* deeper_to =
                last ? deeper.data() + deeper.size()
                     : std::lower_bound(deeper.data(), deeper.data() + deeper.size(), cuts[k + 1],
                                        by_prefix);
            merge_level(own_from, own_to, deeper_from, deeper_to, &pieces[static_cast<size_t>(k)]);
        });
        Level<Value>& level = levels[static_cast<size_t>(depth)];
        if (pieces.size() == 1) {
            level = std::move(pieces[0]);
        } else {
            std::vector<size_t> offsets(pieces.size() + 1, 0);
            for (size_t k = 0; k < pieces.size(); k++)
                offsets[k + 1] = offsets[k] + pieces[k].strings.size();
            level.strings.resize(offsets.back());
            level.is_core.resize(offsets.back());
            team->run(piece_count, 1, [&](int64_t k, int64_t) {
                const Level<Value>& piece = pieces[static_cast<size_t>(k)];
                std::copy(piece.strings.begin(), piece.strings.end(),
                          level.strings.begin() + static_cast<std::ptrdiff_t>(offsets[k]));
                std::copy(piece.is_core.begin(), piece.is_core.end(),
                          level.is_core.begin() + static_cast<std::ptrdiff_t>(offsets[k]));
            });
        }
        BuildList<Value>().swap(cores[static_cast<size_t>(depth)]);
    }
    return levels;
}

// Builds the automaton of a table: nodes placed depth by depth in breadth-first order, so that
// every position is the node's id, then the links resolved one depth at a time, each depth by
// all workers (a node's failure node is shallower, so it is complete by then).
template <typename Value>
CoreNode* build_from_levels(const std::vector<TableGroup>& groups, int longest) {
    BuildTeam team(worker_count());
    std::vector<Level<Value>> levels = table_levels<Value>(groups, longest, &team);
    std::vector<int64_t> first(levels.size() + 1, 0);  // position of each depth's first node
    for (size_t d = 0; d < levels.size(); d++)
        first[d + 1] = first[d] + static_cast<int64_t>(levels[d].strings.size());
    const int64_t nodes = first[levels.size()];

    CoreNode* root = arena_create(nodes, true);
    CoreArena* arena = arena_of(root);
    arena->used = nodes;

    // The nodes, and the trie edge into each from its parent (the node of its string without
    // the last letter, one depth up, found by a forward walk since both lists are sorted).
    for (size_t d = 1; d < levels.size(); d++) {
        const BuildList<Value>& strings = levels[d].strings;
        const BuildList<Value>& parents = levels[d - 1].strings;
        const int64_t count = static_cast<int64_t>(strings.size());
        team.run(count, 1 << 14, [&](int64_t from, int64_t to) {
            size_t parent = static_cast<size_t>(
                std::lower_bound(parents.begin(), parents.end(), strings[from] >> 2) -
                parents.begin());
            for (int64_t j = from; j < to; j++) {
                const Value value = strings[j];
                while (parents[parent] != value >> 2) parent++;
                const int64_t position = first[d] + j;
                CoreNode* node = root + position;
                node->id = static_cast<int32_t>(position);
                node->depth = static_cast<uint8_t>(d);
                node->is_core = levels[d].is_core[j];
                root[first[d - 1] + static_cast<int64_t>(parent)].child[value & 3] =
                    static_cast<uint32_t>(position);
            }
        });
        if (d >= 2) Level<Value>{}.strings.swap(levels[d - 2].strings);
    }
    levels.clear();

    // Depth by depth: the failure and output links of each node's children, and its missing
    // transitions, which are those of its failure node.
    for (size_t d = 0; d + 1 < first.size(); d++) {
        const int64_t begin = first[d];
        const int64_t end = first[d + 1];
        team.run(end - begin, 1 << 14, [&](int64_t from, int64_t to) {
            for (int64_t position = begin + from; position < begin + to; position++) {
                CoreNode* node = root + position;
                const CoreNode* fallback = root + node->fail;
                for (int code = 0; code < 4; code++) {
                    const uint32_t through_fail = d == 0 ? 0 : fallback->child[code];
                    const uint32_t child = node->child[code];
                    if (child == 0) {
                        node->child[code] = through_fail;
                        continue;
                    }
                    CoreNode* next = root + child;
                    next->fail = through_fail;
                    next->output = next->is_core ? child : root[through_fail].output;
                }
            }
        });
    }

    core_node_count = static_cast<int32_t>(nodes - 1);
    arena->max_depth = longest;
    update_search_depth();
    arena->positions_are_ids = true;
    arena->linked = true;
    return root;
}

}  // namespace

CoreNode* core_root_new(int64_t capacity) { return arena_create(capacity, false); }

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
        if (node->child[code] == 0) {
            CoreNode* created = arena_new_node(arena);
            created->depth = static_cast<uint8_t>(depth);
            node->child[code] = position_of(arena, created);
            core_node_count++;
        }
        node = node_at(arena, node->child[code]);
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
    // Before the transitions are completed, a child position of 0 means no child.
    root->fail = 0;
    for (int code = 0; code < 4; code++) {
        if (root->child[code] == 0) continue;
        CoreNode* child = node_at(arena, root->child[code]);
        child->fail = 0;
        node_queue_push(&queue, child);
    }
    int32_t next_id = 0;
    while (queue.count > 0) {
        CoreNode* parent = node_queue_pop(&queue);
        for (int code = 0; code < 4; code++) {
            if (parent->child[code] == 0) continue;
            CoreNode* child = node_at(arena, parent->child[code]);
            CoreNode* fallback = node_at(arena, parent->fail);
            while (fallback != root && fallback->child[code] == 0) {
                fallback = node_at(arena, fallback->fail);
            }
            child->fail = fallback->child[code];
            const CoreNode* target = node_at(arena, child->fail);
            node_queue_push(&queue, child);
            child->output = target->is_core ? child->fail : target->output;
        }
        parent->id = ++next_id;
    }

    // Second pass, again breadth-first: complete the transitions (a node's failure node is
    // shallower, so it is complete by the time the node is reached) and let cores name
    // themselves as their output.
    queue.head = queue.tail = queue.count = 0;
    node_queue_push(&queue, root);
    bool in_order = true;
    while (queue.count > 0) {
        CoreNode* node = node_queue_pop(&queue);
        in_order = in_order && node->id == node - root;
        for (int code = 0; code < 4; code++) {
            // Until the node is taken, its non-zero positions are its trie children.
            if (node->child[code] != 0) {
                node_queue_push(&queue, node_at(arena, node->child[code]));
            } else if (node != root) {
                node->child[code] = node_at(arena, node->fail)->child[code];
            }
        }
        if (node->is_core) node->output = position_of(arena, node);
    }
    node_queue_free(&queue);

    arena->positions_are_ids = in_order;
    arena->linked = true;
}

CoreNode* core_automaton_build_from(const uint8_t* table, size_t size) {
    const std::vector<TableGroup> groups = table_groups(table, size);
    int longest = 0;
    for (const TableGroup& group : groups) longest = std::max(longest, group.length);
    // Strings of up to 16 letters fit 32-bit numbers.
    if (longest <= 16) return build_from_levels<uint32_t>(groups, longest);
    return build_from_levels<uint64_t>(groups, longest);
}

CoreNode* core_automaton_build() {
    return core_automaton_build_from(core_table_data(), core_table_size());
}

bool core_positions_are_ids(const CoreNode* root) { return arena_of(root)->positions_are_ids; }

void core_run_state_clear(CoreNode* root) {
    CoreArena* arena = arena_of(root);
    // Giving the pages back makes them read as zero again.
    for (const Mapping& mapping : {arena->hits, arena->buckets}) {
        if (madvise(mapping.start, mapping.bytes, MADV_DONTNEED) != 0)
            std::memset(mapping.start, 0, mapping.bytes);
    }
}

void core_automaton_free(CoreNode* root) {
    CoreArena* arena = arena_of(root);
    for (const Mapping& mapping : {arena->nodes, arena->hits, arena->buckets})
        munmap(mapping.start, mapping.bytes);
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
            CoreNode* next = root + state[k]->child[BASE_CODES.code[letter]];
            state[k] = letter == 'N' ? root : next;
            candidates[position] = state[k]->output;
        }
    }
    CoreNode* last = state[LANES - 1];
    for (int position = (LANES - 1) * stride + span; position < length; position++) {
        const unsigned char letter = text[position];
        CoreNode* next = root + last->child[BASE_CODES.code[letter]];
        last = letter == 'N' ? root : next;
        candidates[position] = last->output;
    }
}

}  // namespace

int core_candidates(const char* bases, CoreNode* root, CoreCandidate* out) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>(bases);
    int length = 0;
    while (text[length] != '\0' && text[length] != '\n') length++;

    const int warmup = search_depth > 0 ? search_depth - 1 : 0;
    uint32_t outputs[FIND_BLOCK];
    int found = 0;
    for (int block = 0; block < length; block += FIND_BLOCK) {
        const int count = std::min(FIND_BLOCK, length - block);
        // K lanes need count >= K * (warmup + 1), which keeps every lane's own stretch non-empty.
        const int per_lane = warmup + 1;
        if (block == 0 && count >= 8 * per_lane) {
            walk_lanes<8>(text, count, warmup, root, outputs);
        } else if (block == 0 && count >= 6 * per_lane) {
            walk_lanes<6>(text, count, warmup, root, outputs);
        } else if (block == 0 && count >= 4 * per_lane) {
            walk_lanes<4>(text, count, warmup, root, outputs);
        } else if (block == 0 && count >= 2 * per_lane) {
            walk_lanes<2>(text, count, warmup, root, outputs);
        } else {
            // One lane; a later block first replays the letters before it from the root.
            CoreNode* state = root;
            for (int position = std::max(0, block - warmup); position < block + count; position++) {
                const unsigned char letter = text[position];
                CoreNode* next = root + state->child[BASE_CODES.code[letter]];
                state = letter == 'N' ? root : next;
                if (position >= block) outputs[position - block] = state->output;
            }
        }
        // A core found again at the next position can never win over itself: kept once.
        for (int i = 0; i < count; i++) {
            if (outputs[i] == 0 || (found > 0 && out[found - 1].position == outputs[i])) continue;
            out[found].position = outputs[i];
            out[found].depth = root[outputs[i]].depth;
            found++;
        }
    }
    return found;
}

CoreNode* core_choose(CoreNode* root, const CoreCandidate* candidates, int count) {
    const std::atomic<uint64_t>* hits = core_run_state(root)->hits;
    // In position order: more hits wins, then the longer core, then the first.
    int best = -1;
    uint64_t best_hits = 0;
    uint32_t best_depth = 0;
    for (int i = 0; i < count; i++) {
        const uint64_t hit_count = hits[candidates[i].position].load(std::memory_order_relaxed);
        if (best < 0 || best_hits < hit_count ||
            (best_hits == hit_count && best_depth < candidates[i].depth)) {
            best = i;
            best_hits = hit_count;
            best_depth = candidates[i].depth;
        }
    }
    return best >= 0 ? root + candidates[best].position : root;
}

CoreNode* core_find(const char* bases, CoreNode* root) {
    size_t length = 0;
    while (bases[length] != '\0' && bases[length] != '\n') length++;
    CoreCandidate local[TEXT_SIZE];
    std::vector<CoreCandidate> more;
    CoreCandidate* candidates = local;
    if (length > TEXT_SIZE) {
        more.resize(length);
        candidates = more.data();
    }
    return core_choose(root, candidates, core_candidates(bases, root, candidates));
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
