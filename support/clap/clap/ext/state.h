#pragma once

// "clap.state": the plug-in saves its state into a stream and loads it back.

#include "../plugin.h"
#include "../stream.h"

extern "C" {

#define CLAP_EXT_STATE "clap.state"

typedef struct clap_plugin_state
{
    /// [main thread]
    bool (*save) (const clap_plugin_t* plugin, const clap_ostream_t* stream);
    /// [main thread]
    bool (*load) (const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

/// The host's side: the plug-in tells it that its state changed, so that
/// the host marks the project as modified.
typedef struct clap_host_state
{
    /// [main thread]
    void (*mark_dirty) (const clap_host_t* host);
} clap_host_state_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_plugin_state_t, 16);
CLAP_CHECK_OFFSET (clap_plugin_state_t, save, 0);
CLAP_CHECK_OFFSET (clap_plugin_state_t, load, 8);
CLAP_CHECK_SIZE (clap_host_state_t, 8);
CLAP_CHECK_OFFSET (clap_host_state_t, mark_dirty, 0);
