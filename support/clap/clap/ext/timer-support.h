#pragma once

// "clap.timer-support": periodic callbacks on the host's main thread.

#include "../plugin.h"

extern "C" {

#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

typedef struct clap_plugin_timer_support
{
    /// [main thread]
    void (*on_timer) (const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support
{
    /// Registers a timer; the host may round the period. [main thread]
    bool (*register_timer) (const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
    /// [main thread]
    bool (*unregister_timer) (const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_plugin_timer_support_t, 8);
CLAP_CHECK_OFFSET (clap_plugin_timer_support_t, on_timer, 0);
CLAP_CHECK_SIZE (clap_host_timer_support_t, 16);
CLAP_CHECK_OFFSET (clap_host_timer_support_t, register_timer, 0);
CLAP_CHECK_OFFSET (clap_host_timer_support_t, unregister_timer, 8);
