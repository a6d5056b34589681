#pragma once

// Starts the editor process from the program embedded in the module.
//
// The program's bytes go once into a sealed memory file (memfd_create); each
// start forks and, in the child, does only async-signal-safe calls: puts the
// channel's socket at fd 3, closes every other fd, asks to be killed when
// its parent dies, and executes the memory file (fexecve) with an argument
// list and an environment prepared before the fork. The environment is a
// clean one for GTK: the X11 backend, the display and its authority, the
// home, runtime and temporary folders, and nothing that loads code into it
// (no LD_PRELOAD, GTK_MODULES, GTK_PATH and the like). Nothing is written
// to disk.
//
// Threads: message thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

namespace orlo::editor
{

struct StartedProcess
{
    int socket = -1;    // our end of the channel
    pid_t pid = -1;
};

/// Starts an editor process; gives nothing (and the reason) when it cannot.
std::optional<StartedProcess> startEditorProcess (std::string& error);

/// Reaps an editor process whose channel was closed once it has ended,
/// without waiting for it; kills it if it has not ended in a few seconds.
/// `kill` kills it at once.
void letProcessEnd (pid_t, bool kill);

/// The editor program's bytes (defined by the generated embedding).
std::span<const unsigned char> getEmbeddedEditorProgram();

} // namespace orlo::editor
