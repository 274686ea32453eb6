// What a stream backend needs from the stream module, for the backends in it and those installed
// from modules above it: naming and opening its file, and the descriptor calls every backend
// makes the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "stream/stream.h"

// The suffix of the stream's mode, which its backend appends to the names of files it writes.
const char* stream_write_suffix(const Stream* stream);

// Stores path, with write_suffix appended when writing, as the stream's path and opens that file:
// for writing write-only, created if missing, truncated, 0600 before the umask; for reading
// read-only; close-on-exec either way. Returns the descriptor, or -1 when the name does not fit
// in TEXT_SIZE or the open fails.
int open_backend_file(Stream* stream, const char* path, int write_flag, const char* write_suffix);

// Writes all n bytes to the descriptor, over partial writes and interrupted calls. Returns 0, or
// the errno of the write that failed.
int descriptor_write_all(int descriptor, const uint8_t* buffer, int64_t n);
// Like descriptor_write_all; a failure is fatal, with a message naming `path`.
void descriptor_write_or_die(int descriptor, const uint8_t* buffer, int64_t n, const char* path);
// Reads up to n bytes in one call, retried when interrupted; returns the count, 0 at the end. A
// failure is fatal, with a message naming `path`.
int64_t descriptor_read(int descriptor, uint8_t* buffer, int64_t n, const char* path);
// Closes the descriptor. Linux releases it even when close reports an interruption, so it is
// never retried; any other failure of a file that was written (a delayed write error) loses data
// and is fatal, with a message naming `path`.
void descriptor_close(int descriptor, bool written, const char* path);

// The system calls under the descriptor helpers. Tests replace them to inject short writes,
// interruptions and a full disk; the program never changes them.
struct DescriptorCalls {
    ssize_t (*write)(int descriptor, const void* buffer, size_t n);
    ssize_t (*read)(int descriptor, void* buffer, size_t n);
    int (*close)(int descriptor);
};
extern DescriptorCalls descriptor_calls;
