// The dump of all non-empty buckets to one numbered temporary set: name blocks, bases and
// qualities to separate files, bucket after bucket in increasing id order, and one index entry
// per bucket.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

int32_t packed_bases_size(int32_t length) { return (length + 3) / 4; }

}  // namespace

void bucket_write(Bucket* bucket, Stream* streams, int32_t id) {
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
        std::free(entry->data);
        entry->data = nullptr;
    }
    bucket_release(bucket);

    uint8_t index_entry[44];
    put_le32(index_entry, id);
    const int counts = two_ends ? 5 : 3;
    for (int i = 0; i < counts; i++) put_le64(index_entry + 4 + 8 * i, totals[i]);
    stream_write(&streams[3], index_entry, 4 + 8 * counts);
}

void temp_set_write(int32_t n, CoreNode* root) {
    const int file_count = bucket_two_ends() ? 6 : 4;
    char path[TEXT_SIZE];
    for (int k = 0; k < file_count; k++) {
        temp_set_path(path, n, k);
        stream_open(&temp_streams[k], path, 1);
        if (!stream_is_open(&temp_streams[k])) fatal("Cannot create temporary file %s\n", path);
    }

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
        if (node->bucket.count != 0) bucket_write(&node->bucket, temp_streams, node->id);
        for (int code = 0; code < 4; code++) {
            CoreNode* child = node->child[code];
            if (child != nullptr && !core_visit_marks[child->id]) {
                core_visit_marks[child->id] = 1;
                node_queue_push(&queue, child);
            }
        }
    }
    if (root->bucket.count != 0) {
        unbucketed_reads += root->bucket.count;
        bucket_write(&root->bucket, temp_streams, ROOT_BUCKET_ID);
    }
    node_queue_free(&queue);

    for (int k = 0; k < file_count; k++) stream_close(&temp_streams[k]);
    std::fprintf(stderr, "\tCreated temp file %d\n", n);
}
