// The zstd backend of the buffered stream (MODE_ZSTD).
#pragma once

#include "stream/stream.h"

// The five operations of the zstd backend. Writing creates the path with ".zst" appended
// (permissions 0600 before the umask, like the plain backend) and compresses with settings per
// file kind, from the stream's file_kind; with settings.threads above 1
// the library's own worker threads compress. Every frame carries a content checksum. Reading
// decompresses any sequence of zstd frames; damaged or truncated data, read and write errors end
// the process with a message naming the file. Seeking is not supported.
StreamBackend zstd_stream_backend();
