/*
 * Declares the host-side table whose single callback takes a severity and a message text, with its
 * layout pinned at compile time.
 */
#pragma once

// "clap.log": messages for the host's log.

#include "../plugin.h"

extern "C" {

#define CLAP_EXT_LOG "clap.log"

enum
{
    CLAP_LOG_DEBUG = 0,
    CLAP_LOG_INFO = 1,
    CLAP_LOG_WARNING = 2,
    CLAP_LOG_ERROR = 3,
    CLAP_LOG_FATAL = 4,
    CLAP_LOG_HOST_MISBEHAVING = 5,
    CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};
// Fixes severities at 32 bits, whatever type the unnamed enum gets.
typedef int32_t clap_log_severity;

typedef struct clap_host_log
{
    /// [any thread]
    void (*log) (const clap_host_t* host, clap_log_severity severity, const char* msg);
} clap_host_log_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_host_log_t, 8);
CLAP_CHECK_OFFSET (clap_host_log_t, log, 0);
