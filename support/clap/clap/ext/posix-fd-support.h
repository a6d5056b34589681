#pragma once

// "clap.posix-fd-support": the host watches file descriptors for the plug-in
// and calls it back on the main thread.

#include "../plugin.h"

extern "C" {

#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"

enum
{
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support
{
    /// [main thread]
    void (*on_fd) (const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support
{
    /// [main thread]
    bool (*register_fd) (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    /// [main thread]
    bool (*modify_fd) (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    /// [main thread]
    bool (*unregister_fd) (const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

} // extern "C"

CLAP_CHECK_SIZE (clap_plugin_posix_fd_support_t, 8);
CLAP_CHECK_OFFSET (clap_plugin_posix_fd_support_t, on_fd, 0);
CLAP_CHECK_SIZE (clap_host_posix_fd_support_t, 24);
CLAP_CHECK_OFFSET (clap_host_posix_fd_support_t, register_fd, 0);
CLAP_CHECK_OFFSET (clap_host_posix_fd_support_t, modify_fd, 8);
CLAP_CHECK_OFFSET (clap_host_posix_fd_support_t, unregister_fd, 16);
