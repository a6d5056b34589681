#pragma once

// The host record that a host hands to the factory when it creates a plug-in.

#include "version.h"

extern "C" {

typedef struct clap_host
{
    clap_version_t clap_version;
    void* host_data;             ///< reserved for the host
    const char* name;            ///< mandatory
    const char* vendor;
    const char* url;
    const char* version;         ///< mandatory

    /// The host's table for an extension id, or null. [any thread]
    const void* (*get_extension) (const struct clap_host* host, const char* extension_id);
    /// Asks the host to deactivate and reactivate the plug-in. [any thread]
    void (*request_restart) (const struct clap_host* host);
    /// Asks the host to start processing. [any thread]
    void (*request_process) (const struct clap_host* host);
    /// Asks the host to call the plug-in's on_main_thread once, on the main thread. [any thread]
    void (*request_callback) (const struct clap_host* host);
} clap_host_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_host_t, 88);
CLAP_CHECK_OFFSET (clap_host_t, clap_version, 0);
CLAP_CHECK_OFFSET (clap_host_t, host_data, 16);
CLAP_CHECK_OFFSET (clap_host_t, name, 24);
CLAP_CHECK_OFFSET (clap_host_t, vendor, 32);
CLAP_CHECK_OFFSET (clap_host_t, url, 40);
CLAP_CHECK_OFFSET (clap_host_t, version, 48);
CLAP_CHECK_OFFSET (clap_host_t, get_extension, 56);
CLAP_CHECK_OFFSET (clap_host_t, request_restart, 64);
CLAP_CHECK_OFFSET (clap_host_t, request_process, 72);
CLAP_CHECK_OFFSET (clap_host_t, request_callback, 80);
