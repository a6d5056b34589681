#pragma once

// The command-line host's CLAP side: loads a module by path with dlopen,
// creates its first plug-in with a host record that offers timer-support,
// posix-fd-support (polled on its main thread),
// thread-check, log, params, latency, audio-ports, note-ports and state, and
// drives the instance's life: activation, processing on an audio thread of
// the caller's, state through files, parameter lookup by name, and the host's
// main-thread duties (timers, on_main_thread callbacks, parameter flushes
// while not processing).
//
// Threads: the thread that constructs the ClapHost is its main thread; every
// member but `process` and `startProcessing`/`stopProcessing` is for it.
// The audio thread is whichever thread calls those three.
//
// Failures are reported as std::runtime_error with a one-line message.

#include <clap/clap.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pentamor::tools
{

/// One parameter as the plug-in lists it.
struct HostParameter
{
    clap_id id = 0;
    std::string name;
    double minValue = 0, maxValue = 0, defaultValue = 0;
    uint32_t flags = 0;
};

class ClapHost
{
public:
    /// Loads the module and creates and initialises its first plug-in.
    /// Throws std::runtime_error when any step fails.
    explicit ClapHost (const std::string& modulePath);

    /// Stops processing, deactivates, destroys the instance and closes the
    /// module, in that order.
    ~ClapHost();

    ClapHost (const ClapHost&) = delete;
    ClapHost& operator= (const ClapHost&) = delete;

    const clap_plugin_descriptor_t& descriptor() const    { return *desc; }

    /// The plug-in instance, for the extensions this class does not wrap
    /// (the editor's). [main thread]
    const clap_plugin_t& instance() const                 { return *plugin; }

    /// The parameters the plug-in lists, read at activation.
    const std::vector<HostParameter>& parameters() const  { return params; }

    /// The parameter with this name (as the plug-in lists it), or null.
    const HostParameter* findParameter (const std::string& name) const;

    /// Channel counts of the first audio input and output port (0 when the
    /// plug-in has no such port), read at activation.
    uint32_t inputChannels() const      { return inChannels; }
    uint32_t outputChannels() const     { return outChannels; }
    uint32_t latency() const            { return latencyFrames; }

    /// Activates the plug-in. Throws when it refuses.
    void activate (double sampleRate, uint32_t maxFrames);

    /// The state extension, through the bytes of a file's content.
    /// Throws when the plug-in refuses or has no state extension.
    void loadState (const std::string& bytes);
    std::string saveState();

    // [audio thread]
    bool startProcessing();
    void stopProcessing();
    clap_process_status process (const clap_process_t&);

    /// The host's main-thread work: due timers, a requested on_main_thread,
    /// and, while not processing, a requested parameter flush. [main thread]
    void runMainThreadTasks();

    /// Waits up to the timeout for one of the plug-in's file descriptors
    /// (posix-fd-support) to be ready and serves it; sleeps for the timeout
    /// when none is registered. [main thread]
    void waitForMainThreadWork (std::chrono::milliseconds timeout);

    /// Messages the plug-in logged at warning level or above, and calls it
    /// made from a thread that CLAP does not allow for them.
    std::vector<std::string> takeWarnings();

private:
    struct Timer { clap_id id; uint32_t period; std::chrono::steady_clock::time_point due; };
    struct Extensions;

    static ClapHost& from (const clap_host_t*);
    void warn (std::string);
    void readPortsAndParameters();
    std::vector<pollfd> pollFds (int timeoutMs);
    void serveFds (const std::vector<pollfd>&);

    clap_host_t hostRecord {};
    void* module = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_descriptor_t* desc = nullptr;
    const clap_plugin_t* plugin = nullptr;
    bool active = false;
    std::atomic<bool> processing { false };

    std::vector<HostParameter> params;
    uint32_t inChannels = 0, outChannels = 0, latencyFrames = 0;

    const std::thread::id mainThread;
    std::atomic<std::thread::id> audioThread {};
    std::atomic<bool> callbackRequested { false }, flushRequested { false }, rescanRequested { false };

    std::mutex lock;   // guards timers, fds and warnings, which the plug-in may touch from any thread
    std::vector<Timer> timers;
    clap_id nextTimerID = 1;
    std::vector<std::pair<int, uint32_t>> fds;   // registered by the plug-in: fd, flags
    std::vector<std::string> warnings;
};

} // namespace pentamor::tools
