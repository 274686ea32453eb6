// Stream backend of the strongest mode: the container of max_codec.h over a file descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/settings.h"
#include "max/max_codec.h"
#include "stream/backend.h"

namespace {

// The first end's names file that a second end's names file links into, opened when a link
// block is first read and read block by block from then on.
struct LinkedFile {
    std::string path;
    int descriptor = -1;
    std::unique_ptr<MaxReader> reader;
    uint64_t next = 0;  // number of the block the reader gives next
    ~LinkedFile() {
        reader.reset();
        if (descriptor >= 0) close(descriptor);
    }
};

// The prints of a first end's names file, given once all its blocks are cut: the second end's
// names file of the same part may be written while the first is still being coded.
struct FirstEndPrints {
    std::promise<std::vector<MaxBlockPrint>> given;
    std::shared_future<std::vector<MaxBlockPrint>> coming = given.get_future().share();
};

// The reference a first end's bases file stores, told by its writer: the second end's bases
// file of the same part, written next, is placed in it.
struct FirstEndReference {
    std::promise<MaxWriter::MateReference> given;
    std::shared_future<MaxWriter::MateReference> coming = given.get_future().share();
};

// The stored reference of a first end's bases file, made once for the readers of both ends in
// this process: whichever of them needs it first makes it, the other takes it, so that it is
// decoded and held once.
struct SharedStoredReference {
    std::mutex mutex;
    MaxReader::StoredReference reference;  // not valid until a reader makes it
};

struct MaxFile {
    int descriptor = -1;
    const char* path = nullptr;  // the stream's path, for messages
    std::unique_ptr<MaxWriter> writer;
    std::unique_ptr<MaxReader> reader;
    std::shared_ptr<LinkedFile> linked;
};

// Prints of the first end's names files written by this process, by the path of the second
// end's names file of the same part: that file, written next, links the blocks they share.
std::mutex first_end_mutex;
std::map<std::string, std::shared_ptr<FirstEndPrints>> first_end_prints;
std::map<std::string, std::shared_ptr<FirstEndReference>> first_end_references;

// By the identity of the first end's bases file (device, inode, size, time of change): the
// path the second end's reader derives may be spelt otherwise than the one the first was opened
// by.
std::map<std::string, std::weak_ptr<SharedStoredReference>> stored_references;

std::string file_identity(const struct stat& info) {
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

std::shared_ptr<SharedStoredReference> stored_reference_of(const struct stat& info) {
    const std::string identity = file_identity(info);
    std::lock_guard<std::mutex> lock(first_end_mutex);
    for (auto at = stored_references.begin(); at != stored_references.end();)
        at = at->second.expired() ? stored_references.erase(at) : std::next(at);
    std::shared_ptr<SharedStoredReference> share = stored_references[identity].lock();
    if (!share) {
        share = std::make_shared<SharedStoredReference>();
        stored_references[identity] = share;
    }
    return share;
}

// The stored reference of the first end's bases file `first`, decoded by a reader of its own.
std::shared_ptr<const BasesPrimer> read_stored_reference(const std::string& first, int threads);

MaxFile* max_file(const Stream* stream) { return reinterpret_cast<MaxFile*>(stream->handle); }

void write_to_file(void* context, const uint8_t* data, size_t size) {
    auto* file = static_cast<MaxFile*>(context);
    descriptor_write_or_die(file->descriptor, data, static_cast<int64_t>(size), file->path);
}

int64_t read_from_file(void* context, uint8_t* data, int64_t n) {
    auto* file = static_cast<MaxFile*>(context);
    return descriptor_read(file->descriptor, data, n, file->path);
}

int64_t read_linked(void* context, uint8_t* data, int64_t n) {
    auto* file = static_cast<LinkedFile*>(context);
    return descriptor_read(file->descriptor, data, n, file->path.c_str());
}

// The position of the end digit in a path "<prefix>.<part>_<end>.dorvik<kind>...", or
// std::string::npos for any other path.
size_t end_digit(const std::string& path, char kind) {
    const size_t marker = path.rfind(".dorvik");
    const char suffix[] = {'.', 'd', 'o', 'r', 'v', 'i', 'k', kind, 0};
    if (marker == std::string::npos || marker < 2 || path.compare(marker, 8, suffix) != 0 ||
        path[marker - 2] != '_')
        return std::string::npos;
    const char end = path[marker - 1];
    return end == '1' || end == '2' ? marker - 1 : std::string::npos;
}

size_t names_end_digit(const std::string& path) { return end_digit(path, 'n'); }

std::string with_end(std::string path, size_t digit, char end) {
    path[digit] = end;
    return path;
}

std::unique_ptr<MaxReader> open_reader(MaxFile* file, int threads) {
    auto reader = std::make_unique<MaxReader>(file->path, threads, read_from_file, file);
    const std::string path = file->path;
    const size_t digit = names_end_digit(path);
    if (digit != std::string::npos && path[digit] == '2') {
        auto linked = std::make_shared<LinkedFile>();
        linked->path = with_end(path, digit, '1');
        file->linked = linked;
        LinkedFile* target = linked.get();
        reader->set_linked([target, threads](uint64_t index, std::vector<uint8_t>* out) {
            if (!target->reader) {
                target->descriptor = open(target->path.c_str(), O_RDONLY | O_CLOEXEC);
                if (target->descriptor < 0) return false;
                target->reader =
                    std::make_unique<MaxReader>(target->path.c_str(), threads, read_linked, target);
            }
            while (target->next <= index) {
                if (!target->reader->read_block(out)) return false;
                ++target->next;
            }
            return target->next == index + 1;
        });
    }
    const size_t bases_digit = end_digit(path, 'r');
    if (bases_digit != std::string::npos && path[bases_digit] == '2') {
        const std::string first = with_end(path, bases_digit, '1');
        reader->set_linked_reference([first, threads]() -> std::shared_ptr<const BasesPrimer> {
            struct stat info;
            if (stat(first.c_str(), &info) != 0) return nullptr;
            const std::shared_ptr<SharedStoredReference> share = stored_reference_of(info);
            MaxReader::StoredReference reference;
            {
                std::lock_guard<std::mutex> lock(share->mutex);
                // The first end's reader has not come to its reference (or is not open): this
                // reader makes it, and the first end's takes it when it comes there.
                if (!share->reference.valid())
                    share->reference = std::async(std::launch::deferred, [first, threads] {
                                           return read_stored_reference(first, threads);
                                       }).share();
                reference = share->reference;
            }
            return reference.get();
        });
    }
    struct stat info;
    if (bases_digit != std::string::npos && path[bases_digit] == '1' &&
        fstat(file->descriptor, &info) == 0) {
        const std::shared_ptr<SharedStoredReference> share = stored_reference_of(info);
        reader->set_shared_reference([share](MaxReader::StoredReference own) {
            std::lock_guard<std::mutex> lock(share->mutex);
            if (!share->reference.valid()) {
                share->reference = own;
                return own;
            }
            // Made by the second end's reader; should that fail, this file's blocks tell.
            const MaxReader::StoredReference theirs = share->reference;
            return std::async(std::launch::deferred,
                              [theirs, own] {
                                  std::shared_ptr<const BasesPrimer> made = theirs.get();
                                  return made ? made : own.get();
                              })
                .share();
        });
    }
    return reader;
}

std::shared_ptr<const BasesPrimer> read_stored_reference(const std::string& first, int threads) {
    LinkedFile target;
    target.path = first;
    target.descriptor = open(first.c_str(), O_RDONLY | O_CLOEXEC);
    if (target.descriptor < 0) return nullptr;
    MaxReader reader(first.c_str(), threads, read_linked, &target);
    return reader.stored_reference();
}

// The coders allocate and free tables of tens of megabytes block after block, on many threads.
// With the allocator's own thresholds, which rise with the largest block freed, such tables come
// from the heaps and stay there once freed, so that the process holds what every thread held at
// its largest; fixed thresholds map them on their own and give them back when freed.
void return_freed_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
    });
}

intptr_t max_open(const char* path, int write_flag, Stream* stream) {
    return_freed_memory();
    int descriptor = open_backend_file(stream, path, write_flag, stream_write_suffix(stream));
    if (descriptor < 0) return 0;
    auto* file = new MaxFile;
    file->descriptor = descriptor;
    file->path = stream->path;
    const int threads = settings.threads;
    if (write_flag) {
        file->writer = std::make_unique<MaxWriter>(stream->file_kind, stream->record_length,
                                                   threads, 0, write_to_file, file);
        // Only a run of pairs writes a second end, which the first end's reference is told to.
        const size_t bases_digit = settings.paired ? end_digit(path, 'r') : std::string::npos;
        if (bases_digit != std::string::npos && path[bases_digit] == '1') {
            auto told = std::make_shared<FirstEndReference>();
            {
                std::lock_guard<std::mutex> lock(first_end_mutex);
                first_end_references[with_end(path, bases_digit, '2')] = told;
            }
            file->writer->on_reference(
                [told](MaxWriter::MateReference reference) { told->given.set_value(reference); });
        } else if (bases_digit != std::string::npos) {
            std::lock_guard<std::mutex> lock(first_end_mutex);
            auto found = first_end_references.find(path);
            if (found != first_end_references.end()) {
                file->writer->reference_from(found->second->coming);
                // The second end's writer holds the reference from now on, while it needs it.
                first_end_references.erase(found);
            }
        }
        const size_t digit = names_end_digit(path);
        if (digit != std::string::npos && path[digit] == '1') {
            auto prints = std::make_shared<FirstEndPrints>();
            {
                std::lock_guard<std::mutex> lock(first_end_mutex);
                first_end_prints[with_end(path, digit, '2')] = prints;
            }
            file->writer->on_all_cut(
                [prints](const std::vector<MaxBlockPrint>& all) { prints->given.set_value(all); });
        } else if (digit != std::string::npos) {
            std::lock_guard<std::mutex> lock(first_end_mutex);
            auto found = first_end_prints.find(path);
            if (found != first_end_prints.end()) {
                file->writer->link_to(found->second->coming);
                first_end_prints.erase(found);
            }
        }
    } else {
        file->reader = open_reader(file, threads);
        if (stream->open_from > 0) {
            file->reader->start_at(static_cast<uint64_t>(stream->open_from));
            stream->from_taken = true;
        }
    }
    return reinterpret_cast<intptr_t>(file);
}

int64_t max_read(Stream* stream, uint8_t* buffer, int64_t n) {
    MaxReader* reader = max_file(stream)->reader.get();
    if (stream->read_until >= 0) reader->stop_at(static_cast<uint64_t>(stream->read_until));
    return reader->read(buffer, n);
}

int64_t max_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    max_file(stream)->writer->write(buffer, static_cast<size_t>(n));
    return n;
}

void max_close(Stream* stream) {
    std::unique_ptr<MaxFile> file(max_file(stream));
    if (file->writer) file->writer->finish();
    file->writer.reset();
    file->reader.reset();
    file->linked.reset();
    descriptor_close(file->descriptor, stream->write_mode != 0, stream->path);
}

// Only a rewind of a file being read is possible: it starts the container again.
int64_t max_seek(Stream* stream, int64_t offset) {
    MaxFile* file = max_file(stream);
    if (stream->write_mode || offset != 0) fatal("Seek not supported with max compression\n");
    if (lseek(file->descriptor, 0, SEEK_SET) != 0)
        fatal("Cannot read %s: %s\n", stream->path, std::strerror(errno));
    const int threads = settings.threads;
    file->reader.reset();
    file->linked.reset();
    file->reader = open_reader(file, threads);
    return 0;
}

}  // namespace

StreamBackend max_stream_backend() { return {max_read, max_write, max_open, max_close, max_seek}; }

void max_register_backend() { stream_register_backend(MODE_MAX, max_stream_backend()); }
