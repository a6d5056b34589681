#pragma once

// "clap.thread-check": the host says which of its threads the caller is on.

#include "../plugin.h"

extern "C" {

#define CLAP_EXT_THREAD_CHECK "clap.thread-check"

typedef struct clap_host_thread_check
{
    /// [any thread]
    bool (*is_main_thread) (const clap_host_t* host);
    /// [any thread]
    bool (*is_audio_thread) (const clap_host_t* host);
} clap_host_thread_check_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_host_thread_check_t, 16);
CLAP_CHECK_OFFSET (clap_host_thread_check_t, is_main_thread, 0);
CLAP_CHECK_OFFSET (clap_host_thread_check_t, is_audio_thread, 8);
