// The dump of all non-empty buckets to one numbered temporary set: name blocks, bases and
// qualities to separate files, bucket after bucket in increasing id order, and one index entry
// per bucket.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

int32_t packed_bases_size(int32_t length) { return (length + 3) / 4; }

}  // namespace

void bucket_write(Bucket* bucket, Stream* streams, int32_t id, bool owns_data) {
    const bool two_ends = bucket_two_ends();
    const int32_t bases1 = packed_bases_size(read_length[0]);
    const int32_t bases2 = packed_bases_size(read_length[1]);
    int64_t totals[5] = {0, 0, 0, 0, 0};  // files 0, 1, 2, 4, 5

    for (BucketEntry* entry = bucket->first; entry != nullptr; entry = entry->next) {
        const uint8_t* data = entry->data;
        // Offsets come from the record layout; the checks of the main pass guarantee that every
        // record has exactly the bases piece its end's read length gives.
        const int32_t name_size = settings.keep_names ? 1 + data[0] : 0;
        if (name_size > 0) totals[0] += stream_write(&streams[0], data, name_size);
        totals[1] += stream_write(&streams[1], data + name_size, bases1);
        totals[2] += stream_write(&streams[2], data + name_size + bases1,
                                  entry->first_size - name_size - bases1);
        if (two_ends) {
            totals[3] += stream_write(&streams[4], data + entry->first_size, bases2);
            totals[4] += stream_write(&streams[5], data + entry->first_size + bases2,
                                      entry->size - entry->first_size - bases2);
        }
        if (owns_data) {
            std::free(entry->data);
            entry->data = nullptr;
        }
    }
    if (owns_data) {
        bucket_release(bucket);
    } else {
        bucket->first = nullptr;
        bucket->last = nullptr;
        bucket->count = 0;
    }

    uint8_t index_entry[44];
    put_le32(index_entry, id);
    const int counts = two_ends ? 5 : 3;
    for (int i = 0; i < counts; i++) put_le64(index_entry + 4 + 8 * i, totals[i]);
    stream_write(&streams[3], index_entry, 4 + 8 * counts);
}

namespace {

int set_file_count() { return bucket_two_ends() ? 6 : 4; }

void open_set(int32_t n) {
    char path[TEXT_SIZE];
    for (int k = 0; k < set_file_count(); k++) {
        temp_set_path(path, n, k);
        stream_open(&temp_streams[k], path, 1);
        if (!stream_is_open(&temp_streams[k])) fatal("Cannot create temporary file %s\n", path);
    }
}

// The root's bucket (reads without a core) goes last, then the set's files are closed.
void finish_set(int32_t n, CoreNode* root, bool owns_data) {
    if (root->bucket.count != 0) {
        unbucketed_reads += root->bucket.count;
        bucket_write(&root->bucket, temp_streams, ROOT_BUCKET_ID, owns_data);
    }
    for (int k = 0; k < set_file_count(); k++) stream_close(&temp_streams[k]);
    std::fprintf(stderr, "\tCreated temp file %d\n", n);
}

// Writes the bucket of every node but the root in increasing id order.
void write_all_buckets(CoreNode* root, bool owns_data) {
    // Breadth-first over the completed transitions, marking nodes as they are pushed: every node
    // is first reached from its trie parent, so nodes come out in increasing id order. The root
    // is marked first, so a transition back to it is never followed.
    std::memset(core_visit_marks, 0, static_cast<size_t>(core_node_count) + 1);
    core_visit_marks[root->id] = 1;
    NodeQueue queue;
    node_queue_init(&queue, core_node_count + 1);
    for (int code = 0; code < 4; code++) {
        CoreNode* child = root->child[code];
        if (child != nullptr && !core_visit_marks[child->id]) {
            core_visit_marks[child->id] = 1;
            node_queue_push(&queue, child);
        }
    }
    while (queue.count > 0) {
        CoreNode* node = node_queue_pop(&queue);
        if (node->bucket.count != 0) bucket_write(&node->bucket, temp_streams, node->id, owns_data);
        for (int code = 0; code < 4; code++) {
            CoreNode* child = node->child[code];
            if (child != nullptr && !core_visit_marks[child->id]) {
                core_visit_marks[child->id] = 1;
                node_queue_push(&queue, child);
            }
        }
    }
    node_queue_free(&queue);
}

}  // namespace

void temp_set_write(int32_t n, CoreNode* root) {
    open_set(n);
    write_all_buckets(root, true);
    finish_set(n, root, true);
}

void temp_set_write_touched(int32_t n, CoreNode* root, const uint64_t* touched,
                            int64_t touched_words, bool positions_are_ids) {
    open_set(n);
    if (touched == nullptr) {
        write_all_buckets(root, false);
    } else if (positions_are_ids) {
        for (int64_t w = 0; w < touched_words; w++) {
            for (uint64_t bits = touched[w]; bits != 0; bits &= bits - 1) {
                const int64_t position = w * 64 + __builtin_ctzll(bits);
                CoreNode* node = root + position;
                if (node != root && node->bucket.count != 0)
                    bucket_write(&node->bucket, temp_streams, node->id, false);
            }
        }
    } else {
        std::vector<CoreNode*> nodes;
        for (int64_t w = 0; w < touched_words; w++) {
            for (uint64_t bits = touched[w]; bits != 0; bits &= bits - 1) {
                CoreNode* node = root + (w * 64 + __builtin_ctzll(bits));
                if (node != root && node->bucket.count != 0) nodes.push_back(node);
            }
        }
        std::sort(nodes.begin(), nodes.end(),
                  [](const CoreNode* a, const CoreNode* b) { return a->id < b->id; });
        for (CoreNode* node : nodes) bucket_write(&node->bucket, temp_streams, node->id, false);
    }
    finish_set(n, root, false);
}
