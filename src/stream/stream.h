// Buffered byte stream over interchangeable backends: plain descriptors, zlib gzip files,
// libbzip2 files, a pipe into a child pigz, zstd files and the strongest mode's container. Main
// thread only; a stream has no lock.
//
// Usage: stream_init once, then any number of cycles of stream_open, reads (or writes) and
// seeks, stream_close; finally stream_free. A failed open is silent: test stream_is_open.
// Every I/O failure (read error, damaged or truncated compressed data, short write, failed close,
// a pigz child that failed) ends the process through fatal() with a message naming the file,
// so a read that returns 0 really is the end of the data and a closed output file is complete.
#pragma once

#include <cstdint>

#include "base/format.h"
#include "base/settings.h"

constexpr int32_t MODE_PLAIN = 10;
constexpr int32_t MODE_GZIP = 20;
constexpr int32_t MODE_BZIP2 = 30;
constexpr int32_t MODE_PIGZ = 40;
// zstd frames through libzstd, ".zst" appended on writes.
constexpr int32_t MODE_ZSTD = 50;
// The strongest mode: a container with a coder per file kind, ".max" appended on writes.
constexpr int32_t MODE_MAX = 60;

struct Stream;

// The five operations of a backend. `handle` is the backend's own value: the descriptor + 1 for
// the plain and pigz backends (so that descriptor 0 is a valid open file), the compressing
// writer when writing gzip or bzip2, the gzip reader's state when reading gzip, libbzip2's file
// when reading bzip2, and the backend's own file object for zstd and the strongest mode; 0
// means "not open".
struct StreamBackend {
    // Reads up to n bytes; returns the count, 0 at the end of the data. Errors are fatal inside
    // the backend (the message names the file).
    int64_t (*backend_read)(Stream* stream, uint8_t* buffer, int64_t n);
    // Writes n bytes; returns the count written. A short or failed write is fatal inside the
    // backend.
    int64_t (*backend_write)(Stream* stream, const uint8_t* buffer, int64_t n);
    // Opens the file, stores the path it opened in stream->path, returns the handle or 0.
    intptr_t (*backend_open)(const char* path, int write_flag, Stream* stream);
    // Closes the handle; for pigz waits for the child. Failures are fatal.
    void (*backend_close)(Stream* stream);
    // Moves to an absolute offset of the uncompressed data; returns the offset reached.
    int64_t (*backend_seek)(Stream* stream, int64_t offset);
};

struct Stream {
    char path[TEXT_SIZE];     // the path the backend opened (".gz"/".bz2" appended on writes)
    uint8_t* buffer;          // buffer_allocated bytes, owned from stream_init to stream_free
    int32_t write_mode;       // 0 reading, 1 writing
    int64_t buffer_capacity;  // settings.buffer_size at stream_init
    // What the buffer holds room for so far: it starts at a mebibyte (or the capacity, when
    // smaller) and grows up to buffer_capacity as the data needs, so that a stream reserves only
    // the memory its file uses (a run has many streams, most of them for small files).
    int64_t buffer_allocated;
    int64_t position;    // reading: next byte to hand out; writing: bytes held
    int64_t fill;        // reading: valid bytes in buffer
    intptr_t handle;     // backend handle, 0 while closed
    int32_t mode;        // the MODE_ value given to stream_init
    intptr_t child;      // pigz backend: the child's process id, else 0
    int32_t data_ended;  // bzip2 backend, reading: the compressed stream has ended
    StreamBackend backend;
    // Writing: the read length of the end whose file this is, set by the writer before
    // stream_open so that a backend can model per-read data; 0 when unknown (stream_init).
    int32_t record_length;
    // Reading: bytes the backend took from the file itself (compressed bytes for compressed
    // input), counted by the backends that read a descriptor of their own.
    int64_t file_bytes;
    // Reading after stream_keep_read: every buffer handed out is kept so that stream_rewind can
    // give the bytes again. Buffers that left memory sit in `spool`, an unlinked file of the
    // temporary directory (-1 while there is none), spool_size bytes long; while `replaying`,
    // refills take them back from spool_next on before the backend is read again.
    bool keeping;
    bool replaying;
    int spool;
    int64_t spool_size;
    int64_t spool_next;
    // Writing: the kind of output file (KIND_BASES, KIND_QUALITIES, KIND_NAMES), set by the
    // writer before stream_open so that a backend can pick its coder; 0 for any other file.
    char file_kind;
    // Reading: bytes the backend has handed over since the open (the data, decompressed).
    int64_t delivered;
    // Reading through stream_open_from: the data offset to start at, for the backend's open; a
    // backend that starts there itself (without decoding what lies before) sets from_taken.
    int64_t open_from;
    bool from_taken;
    // Reading: the data offset past which the reader needs nothing (-1: to the end), which the
    // strongest mode's backend takes as a reason not to decode the blocks there.
    int64_t read_until;
};

// One compression mode of the output files: the one description that option parsing, file
// naming, the report, detection and stream_init read.
struct StreamMode {
    int32_t value;         // the MODE_ value, as settings.compression_mode keeps it
    const char* word;      // the -c argument that picks it
    const char* suffix;    // appended to the name of every file written in it
    const char* label;     // its name in the compression report
    const char* detected;  // its name when decompression recognises a file of it
    uint8_t magic[4];      // the first bytes of a file of it...
    int magic_size;        // ...of which this many count; 0: never recognised by its bytes
};

// The mode of a MODE_ value; null for an unknown value.
const StreamMode* stream_mode(int32_t value);
// The mode a -c argument names; null for an unknown word.
const StreamMode* stream_mode_by_word(const char* word);
// True when `suffix` is the suffix of some mode ("" is the plain mode's).
bool stream_mode_suffix(const char* suffix);
// The mode of a file that begins with the `size` bytes at `bytes`: the plain mode when no other
// mode's magic bytes match. Files of the pigz mode are recognised as gzip.
const StreamMode* stream_mode_detect(const uint8_t* bytes, int64_t size);

// Installs the backend of a mode whose coder lives in a module above this one (the strongest
// mode's codec); the program does it before the first stream_init of that mode.
void stream_register_backend(int32_t mode, StreamBackend backend);
// Sets up a closed stream with a buffer of settings.buffer_size bytes and the backend of `mode`.
// An unknown mode or a buffer that cannot be allocated is fatal.
void stream_init(Stream* stream, int32_t mode);
// The same with a buffer of buffer_size bytes, for small side files that need no large buffer.
void stream_init_sized(Stream* stream, int32_t mode, int64_t buffer_size);
// Opens `path` for reading (write_flag 0) or writing (1), closing an open stream first. Reading
// fills the first buffer at once. No result and no message on failure: test stream_is_open.
void stream_open(Stream* stream, const char* path, int write_flag);
// Opens a file for reading at data offset `from`: the strongest mode's backend starts there
// without decoding the blocks before it; any other reads its way there. False when the file
// cannot be opened or ends before `from`.
bool stream_open_from(Stream* stream, const char* path, int64_t from);
bool stream_is_open(const Stream* stream);
// Copies up to n bytes into dst; returns n unless the data ends first.
int64_t stream_read(Stream* stream, void* dst, int64_t n);
// One line without its line feed into buf (at most size - 1 characters, NUL-terminated).
// Returns buf, or null at the end of the data and for an empty line. A longer line comes back in
// pieces of size - 1 characters; a piece that fills buf leaves the line feed behind.
char* stream_gets(Stream* stream, char* buf, int64_t size);
// Like stream_gets, but tells the cases apart: returns the line length (0 for an empty line),
// -1 at the end of the data, -2 when the line holds more than size - 2 characters (buf then
// holds its first size - 1 of them, and stream_line_piece reads on in the line). Strips nothing:
// a carriage return before the line feed is part of the line.
int64_t stream_getline(Stream* stream, char* buf, int64_t size);
// Like stream_getline; *line_feed tells whether a line feed ended the line (false for a last line
// that the data ends without one, and whenever the result is negative).
int64_t stream_getline_end(Stream* stream, char* buf, int64_t size, bool* line_feed);
// Reads on in a line that stream_getline_end found longer than its buffer: copies up to `room`
// more of its characters into buf and returns their count. *ended tells whether the line ended
// there (its line feed taken, or the data ended) and *line_feed whether a line feed ended it.
int64_t stream_line_piece(Stream* stream, char* buf, int64_t room, bool* ended, bool* line_feed);
// Takes n bytes; the backend receives whole buffers of buffer_capacity bytes. Returns n.
int64_t stream_write(Stream* stream, const void* src, int64_t n);
// Hands over held bytes (writing), moves to `offset` and refills the buffer (reading).
void stream_seek(Stream* stream, int64_t offset);
// Writes out what is held and closes the file; the stream stays set up. A pigz stream waits for
// its child, so the file is complete when this returns. Closing a closed stream does nothing.
void stream_close(Stream* stream);
// Closes the stream and releases its buffer.
void stream_free(Stream* stream);

// Reading, right after stream_open: from now on the stream keeps what it hands out, so that one
// stream_rewind can hand the same bytes out again. The input is read from its file only once,
// which is what pipes and process substitution need. What fits in the buffer costs nothing more;
// the buffers before it go to an unlinked file in settings.temp_dir.
void stream_keep_read(Stream* stream);
// Starts the reading again at the first byte read since stream_keep_read, and stops keeping.
// After the kept bytes the reading goes on in the file where it stopped.
void stream_rewind(Stream* stream);
// Reading through a backend that counts file_bytes: the bytes of the file behind the data taken
// so far, for a progress figure (an estimate within the buffer and while kept bytes are given
// again); 0 for other backends.
int64_t stream_source_offset(const Stream* stream);
