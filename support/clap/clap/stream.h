#pragma once

// Byte streams through which the host saves and loads a plug-in's state.

#include "version.h"

extern "C" {

typedef struct clap_istream
{
    void* ctx;
    /// Reads up to size bytes into buffer: the count read, 0 at the end, -1 on error.
    int64_t (*read) (const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream
{
    void* ctx;
    /// Writes up to size bytes from buffer: the count written, -1 on error.
    int64_t (*write) (const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_istream_t, 16);
CLAP_CHECK_OFFSET (clap_istream_t, ctx, 0);
CLAP_CHECK_OFFSET (clap_istream_t, read, 8);
CLAP_CHECK_SIZE (clap_ostream_t, 16);
CLAP_CHECK_OFFSET (clap_ostream_t, ctx, 0);
CLAP_CHECK_OFFSET (clap_ostream_t, write, 8);
