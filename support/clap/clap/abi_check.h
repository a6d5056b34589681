#pragma once

// Layout checks for our CLAP declarations: each structure's size and each
// field's offset, as the 1.2.6 ABI fixes them for x86-64 and arm64 Linux and
// macOS (LP64, natural alignment). A mismatch fails the build.

#include <cstddef>

#define CLAP_CHECK_SIZE(type, bytes) \
    static_assert (sizeof (type) == (bytes), #type " must be " #bytes " bytes")

#define CLAP_CHECK_OFFSET(type, member, at) \
    static_assert (offsetof (type, member) == (at), #type "::" #member " must be at " #at)

static_assert (sizeof (void*) == 8, "these declarations are for 64-bit targets");
static_assert (sizeof (double) == 8 && sizeof (float) == 4);
