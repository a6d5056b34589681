#pragma once

// "clap.latency": the plug-in's latency in frames, and the host's notification.

#include "../plugin.h"

extern "C" {

#define CLAP_EXT_LATENCY "clap.latency"

typedef struct clap_plugin_latency
{
    /// [main thread]
    uint32_t (*get) (const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_host_latency
{
    /// [main thread]
    void (*changed) (const clap_host_t* host);
} clap_host_latency_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_plugin_latency_t, 8);
CLAP_CHECK_OFFSET (clap_plugin_latency_t, get, 0);
CLAP_CHECK_SIZE (clap_host_latency_t, 8);
CLAP_CHECK_OFFSET (clap_host_latency_t, changed, 0);
