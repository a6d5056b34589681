#pragma once

// The one symbol a plug-in module exports, clap_entry, and the plug-in
// factory that it hands out.

#include "plugin.h"

extern "C" {

typedef struct clap_plugin_entry
{
    clap_version_t clap_version;
    /// Called once after the module is loaded, with the module's path. [main thread]
    bool (*init) (const char* plugin_path);
    /// Called once before the module is unloaded. [main thread]
    void (*deinit) (void);
    /// The factory for an id, or null. [any thread]
    const void* (*get_factory) (const char* factory_id);
} clap_plugin_entry_t;

/// The exported entry record of a plug-in module.
CLAP_EXPORT extern const clap_plugin_entry_t clap_entry;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

typedef struct clap_plugin_factory
{
    /// [any thread]
    uint32_t (*get_plugin_count) (const struct clap_plugin_factory* factory);
    /// Null for an index out of range. [any thread]
    const clap_plugin_descriptor_t* (*get_plugin_descriptor) (const struct clap_plugin_factory* factory,
                                                              uint32_t index);
    /// A new plug-in record, or null. [main thread]
    const clap_plugin_t* (*create_plugin) (const struct clap_plugin_factory* factory,
                                           const clap_host_t* host, const char* plugin_id);
} clap_plugin_factory_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_plugin_entry_t, 40);
CLAP_CHECK_OFFSET (clap_plugin_entry_t, clap_version, 0);
CLAP_CHECK_OFFSET (clap_plugin_entry_t, init, 16);
CLAP_CHECK_OFFSET (clap_plugin_entry_t, deinit, 24);
CLAP_CHECK_OFFSET (clap_plugin_entry_t, get_factory, 32);

CLAP_CHECK_SIZE (clap_plugin_factory_t, 24);
CLAP_CHECK_OFFSET (clap_plugin_factory_t, get_plugin_count, 0);
CLAP_CHECK_OFFSET (clap_plugin_factory_t, get_plugin_descriptor, 8);
CLAP_CHECK_OFFSET (clap_plugin_factory_t, create_plugin, 16);
