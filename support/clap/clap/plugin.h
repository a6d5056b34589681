#pragma once

// The plug-in descriptor and the plug-in record that the factory creates.

#include "host.h"
#include "process.h"

extern "C" {

typedef struct clap_plugin_descriptor
{
    clap_version_t clap_version;
    const char* id;            ///< reverse-domain identifier, mandatory
    const char* name;          ///< mandatory
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features;   ///< null-terminated list of feature texts
} clap_plugin_descriptor_t;

/// Feature texts.
#define CLAP_PLUGIN_FEATURE_INSTRUMENT "instrument"
#define CLAP_PLUGIN_FEATURE_AUDIO_EFFECT "audio-effect"
#define CLAP_PLUGIN_FEATURE_NOTE_EFFECT "note-effect"

typedef struct clap_plugin
{
    const clap_plugin_descriptor_t* desc;
    void* plugin_data;   ///< reserved for the plug-in

    /// [main thread]
    bool (*init) (const struct clap_plugin* plugin);
    /// [main thread]
    void (*destroy) (const struct clap_plugin* plugin);
    /// [main thread]
    bool (*activate) (const struct clap_plugin* plugin, double sample_rate,
                      uint32_t min_frames_count, uint32_t max_frames_count);
    /// [main thread]
    void (*deactivate) (const struct clap_plugin* plugin);
    /// [audio thread]
    bool (*start_processing) (const struct clap_plugin* plugin);
    /// [audio thread]
    void (*stop_processing) (const struct clap_plugin* plugin);
    /// [audio thread]
    void (*reset) (const struct clap_plugin* plugin);
    /// [audio thread]
    clap_process_status (*process) (const struct clap_plugin* plugin, const clap_process_t* process);
    /// The plug-in's table for an extension id, or null. [any thread]
    const void* (*get_extension) (const struct clap_plugin* plugin, const char* id);
    /// Answers the host's request_callback. [main thread]
    void (*on_main_thread) (const struct clap_plugin* plugin);
} clap_plugin_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_plugin_descriptor_t, 88);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, clap_version, 0);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, id, 16);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, name, 24);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, vendor, 32);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, url, 40);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, manual_url, 48);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, support_url, 56);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, version, 64);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, description, 72);
CLAP_CHECK_OFFSET (clap_plugin_descriptor_t, features, 80);

CLAP_CHECK_SIZE (clap_plugin_t, 96);
CLAP_CHECK_OFFSET (clap_plugin_t, desc, 0);
CLAP_CHECK_OFFSET (clap_plugin_t, plugin_data, 8);
CLAP_CHECK_OFFSET (clap_plugin_t, init, 16);
CLAP_CHECK_OFFSET (clap_plugin_t, destroy, 24);
CLAP_CHECK_OFFSET (clap_plugin_t, activate, 32);
CLAP_CHECK_OFFSET (clap_plugin_t, deactivate, 40);
CLAP_CHECK_OFFSET (clap_plugin_t, start_processing, 48);
CLAP_CHECK_OFFSET (clap_plugin_t, stop_processing, 56);
CLAP_CHECK_OFFSET (clap_plugin_t, reset, 64);
CLAP_CHECK_OFFSET (clap_plugin_t, process, 72);
CLAP_CHECK_OFFSET (clap_plugin_t, get_extension, 80);
CLAP_CHECK_OFFSET (clap_plugin_t, on_main_thread, 88);
