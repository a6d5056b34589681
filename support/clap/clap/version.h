#pragma once

// The ABI version a plug-in and a host exchange, and the basic id types.

#include <cstdint>
#include "abi_check.h"

extern "C" {

#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 2
#define CLAP_VERSION_REVISION 6

typedef struct clap_version
{
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

#define CLAP_VERSION_INIT { CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION }

/// Every 1.x version is compatible; 0.x versions were pre-releases.
static inline bool clap_version_is_compatible (const clap_version_t v)
{
    return v.major >= 1;
}

typedef uint32_t clap_id;
static const clap_id CLAP_INVALID_ID = UINT32_MAX;

/// Fixed-point positions: the value times 2^31.
typedef int64_t clap_beattime;
typedef int64_t clap_sectime;
static const clap_beattime CLAP_BEATTIME_FACTOR = 1LL << 31;
static const clap_sectime CLAP_SECTIME_FACTOR = 1LL << 31;

enum
{
    CLAP_NAME_SIZE = 256,
    CLAP_PATH_SIZE = 1024,
};

#if defined _WIN32
 #define CLAP_EXPORT __declspec(dllexport)
#else
 #define CLAP_EXPORT __attribute__((visibility ("default")))
#endif

} // extern "C"

CLAP_CHECK_SIZE (clap_version_t, 12);
CLAP_CHECK_OFFSET (clap_version_t, major, 0);
CLAP_CHECK_OFFSET (clap_version_t, minor, 4);
CLAP_CHECK_OFFSET (clap_version_t, revision, 8);
