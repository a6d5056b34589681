// The plug-in record and its callback tables. Every callback is one choke
// point: it finds the Plugin through plugin_data, answers as an empty plug-in
// (false, 0, null, the error status or nothing) when there is no
// implementation (before init, after a failed init), and catches every
// exception.
//
// The message loop inside a host: no Linux host runs our message loop, so the
// work that the patch posts to the message thread (client-queue drains,
// output events for views, finished builds) is dispatched from the host's
// main thread by the plug-in. Each instance asks for the host's
// "clap.timer-support" at init and registers a timer (every 15 ms) whose
// callback dispatches what is pending (and the loop's due timers). Each
// instance also registers a wake-up handler with the loop, called on the
// posting thread after every post, which asks the host for request_callback,
// so that on_main_thread dispatches the work at once. A host without timers
// gets the dispatch at the end of each of its main-thread calls as well. The
// loop is process-wide, so several instances share it.
//
// The editor channel: the module's one editor process (when the editor runs
// in one) talks over a socket. Where the host offers "clap.posix-fd-support",
// an instance registers that socket with its host (for reading, and for
// writing while bytes wait to go out), and the host's poll calls on_fd on its
// main thread when the editor process writes; on_fd serves the channel at
// once. Several instances share the one socket: the oldest instance whose
// host offers the extension registers it, and when that instance is
// destroyed it unregisters it first and the next one registers it
// (orlo_ChannelWatch.h). Without any such host, the message loop's timer
// serves the channel, run by the 15 ms timer above. Either way it is served
// only on the main thread, and never blocks.

#include "orlo_ClapChokePoints.h"
#include "orlo_ClapPluginImpl.h"

#include "choc/gui/choc_MessageLoop.h"
#include "view/remote/orlo_ChannelWatch.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace orlo::plugin::clap::detail
{

namespace
{
    std::atomic<int> livePlugins { 0 };   // made and not yet destroyed

    //==============================================================================
    // The record's callbacks.

    bool pluginInit (const clap_plugin_t* p) noexcept
    {
        try
        {
            auto plugin = Plugin::fromRecord (p);

            if (plugin == nullptr)
                return false;

            orlo::detail::recordMessageThread();
            choc::messageloop::initialise();

            auto& args = plugin->factoryArgs;
            auto newImpl = std::make_unique<Plugin::Impl> (*args.host, args.manifestPath, args.environment);

            if (plugin->impl != nullptr)
                plugin->impl->stopServingMessageLoop();

            plugin->impl = std::move (newImpl);
            plugin->impl->startServingMessageLoop();

            // What the instance posted while it was being made came before its
            // wake-up handler: one callback serves it.
            if (args.host->request_callback != nullptr)
                args.host->request_callback (args.host);

            return true;
        }
        catch (...) {}

        return false;
    }

    void pluginDestroy (const clap_plugin_t* p) noexcept
    {
        try
        {
            if (auto plugin = Plugin::fromRecord (p))
            {
                if (plugin->impl != nullptr)
                    plugin->impl->stopServingMessageLoop();

                delete plugin;
                --livePlugins;
            }
        }
        catch (...) {}
    }

    bool pluginActivate (const clap_plugin_t* p, double sampleRate, uint32_t minFrames, uint32_t maxFrames) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl)
                             { return impl.clapPlugin_activate (sampleRate, minFrames, maxFrames); });
    }

    void pluginDeactivate (const clap_plugin_t* p) noexcept
    {
        onMainThread (p, [] (Plugin::Impl& impl) { impl.clapPlugin_deactivate(); });
    }

    bool pluginStartProcessing (const clap_plugin_t* p) noexcept
    {
        try
        {
            // A host may process on another thread after each start: the
            // audio thread is whoever starts.
            if (auto impl = getImpl (p))
                return impl->clapPlugin_startProcessing();
        }
        catch (...) {}

        return false;
    }

    void pluginStopProcessing (const clap_plugin_t* p) noexcept
    {
        onAudioThread (p, 0, [] (Plugin::Impl& impl) { impl.clapPlugin_stopProcessing(); return 0; });
    }

    void pluginReset (const clap_plugin_t* p) noexcept
    {
        onAudioThread (p, 0, [] (Plugin::Impl& impl) { impl.clapPlugin_reset(); return 0; });
    }

    clap_process_status pluginProcess (const clap_plugin_t* p, const clap_process_t* process) noexcept
    {
        return onAudioThread (p, clap_process_status (CLAP_PROCESS_ERROR), [process] (Plugin::Impl& impl)
        {
            return process != nullptr ? impl.clapPlugin_process (process)
                                      : clap_process_status (CLAP_PROCESS_ERROR);
        });
    }

    void pluginOnMainThread (const clap_plugin_t* p) noexcept
    {
        try
        {
            if (getImpl (p) != nullptr)
                serveMessageLoop();
        }
        catch (...) {}
    }

    const void* pluginGetExtension (const clap_plugin_t* p, const char* id) noexcept
    {
        auto plugin = Plugin::fromRecord (p);

        if (plugin == nullptr || id == nullptr)
            return nullptr;

        std::string_view name (id);

        if (name == CLAP_EXT_AUDIO_PORTS)      return &plugin->audioPortsExtension;
        if (name == CLAP_EXT_NOTE_PORTS)       return &plugin->notePortsExtension;
        if (name == CLAP_EXT_LATENCY)          return &plugin->latencyExtension;
        if (name == CLAP_EXT_STATE)            return &plugin->stateExtension;
        if (name == CLAP_EXT_PARAMS)           return &plugin->paramsExtension;
        if (name == CLAP_EXT_GUI)              return &plugin->guiExtension;
        if (name == CLAP_EXT_TIMER_SUPPORT)    return &plugin->timerSupportExtension;
        if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &plugin->posixFdSupportExtension;

        return nullptr;
    }

    //==============================================================================
    // Extension tables.

    uint32_t audioPortsCount (const clap_plugin_t* p, bool isInput) noexcept
    {
        return onMainThread (p, 0u, [&] (Plugin::Impl& impl)
        {
            return static_cast<uint32_t> ((isInput ? impl.audioInputPortInfoCache : impl.audioOutputPortInfoCache).size());
        });
    }

    bool audioPortsGet (const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl)
        {
            auto& cache = isInput ? impl.audioInputPortInfoCache : impl.audioOutputPortInfoCache;

            if (info == nullptr || index >= cache.size())
                return false;

            *info = cache[index];
            return true;
        });
    }

    uint32_t notePortsCount (const clap_plugin_t* p, bool isInput) noexcept
    {
        return onMainThread (p, 0u, [&] (Plugin::Impl& impl)
        {
            return static_cast<uint32_t> ((isInput ? impl.noteInputPortInfoCache : impl.noteOutputPortInfoCache).size());
        });
    }

    bool notePortsGet (const clap_plugin_t* p, uint32_t index, bool isInput, clap_note_port_info_t* info) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl)
        {
            auto& cache = isInput ? impl.noteInputPortInfoCache : impl.noteOutputPortInfoCache;

            if (info == nullptr || index >= cache.size())
                return false;

            *info = cache[index];
            return true;
        });
    }

    uint32_t latencyGet (const clap_plugin_t* p) noexcept
    {
        return onMainThread (p, 0u, [] (Plugin::Impl& impl) { return impl.getLatencyForHost(); });
    }

    bool stateSave (const clap_plugin_t* p, const clap_ostream_t* stream) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl) { return impl.clapState_save (stream); });
    }

    bool stateLoad (const clap_plugin_t* p, const clap_istream_t* stream) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl) { return impl.clapState_load (stream); });
    }

    uint32_t paramsCount (const clap_plugin_t* p) noexcept
    {
        return onMainThread (p, 0u, [] (Plugin::Impl& impl) { return static_cast<uint32_t> (impl.parameterInfoCache.size()); });
    }

    bool paramsGetInfo (const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl)
        {
            if (info == nullptr || index >= impl.parameterInfoCache.size())
                return false;

            *info = impl.parameterInfoCache[index];
            return true;
        });
    }

    bool paramsGetValue (const clap_plugin_t* p, clap_id id, double* value) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl) { return impl.clapParameters_getValue (id, value); });
    }

    bool paramsValueToText (const clap_plugin_t* p, clap_id id, double value, char* text, uint32_t size) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl) { return impl.clapParameters_valueToText (id, value, text, size); });
    }

    bool paramsTextToValue (const clap_plugin_t* p, clap_id id, const char* text, double* value) noexcept
    {
        return onMainThread (p, false, [&] (Plugin::Impl& impl) { return impl.clapParameters_textToValue (id, text, value); });
    }

    void paramsFlush (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) noexcept
    {
        auto flush = [in, out] (Plugin::Impl& impl) { impl.clapParameters_flush (in, out); return 0; };

        // [audio thread] while active, else [main thread].
        if (auto impl = getImpl (p); impl != nullptr && impl->isActive.load (std::memory_order_acquire))
            onAudioThread (p, 0, flush);
        else
            onMainThread (p, 0, flush);
    }

    void posixFdSupportOnFd (const clap_plugin_t* p, int fd, clap_posix_fd_flags_t) noexcept
    {
        // Served whatever the flags say: a read or a write that fails closes
        // the channel, and its owner then ends the process. [main thread]
        onMainThread (p, [fd] (Plugin::Impl& impl)
        {
            if (impl.watchesChannelsThroughHost())
                orlo::editor::channel_watch::serve (fd);
        });
    }

    // Registers the editor channel's socket with one instance's host.
    struct HostChannelWatcher : public orlo::editor::channel_watch::Watcher
    {
        HostChannelWatcher (const clap_host_t& h, const clap_host_posix_fd_support_t& f) : host (h), fds (f) {}

        bool watch (int fd, uint32_t interest, bool alreadyWatched) override
        {
            clap_posix_fd_flags_t flags = CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR;

            if ((interest & orlo::editor::channel_watch::writable) != 0)
                flags |= CLAP_POSIX_FD_WRITE;

            if (! alreadyWatched)
                return fds.register_fd (&host, fd, flags);

            if (fds.modify_fd (&host, fd, flags))
                return true;

            fds.unregister_fd (&host, fd);
            return false;
        }

        void unwatch (int fd) override
        {
            fds.unregister_fd (&host, fd);
        }

        const clap_host_t& host;
        const clap_host_posix_fd_support_t& fds;
    };

    void timerSupportOnTimer (const clap_plugin_t* p, clap_id id) noexcept
    {
        try
        {
            if (auto impl = getImpl (p); impl != nullptr && impl->timerID == id)
                serveMessageLoop();
        }
        catch (...) {}
    }
}

//==============================================================================
void dropMessageLoopWorkAtDeinit() noexcept
{
    // Work that destroyed instances left queued is dropped before the module
    // goes: with nobody left to serve it, it would hold what it refers to for
    // the rest of the host's life. Only when no instance is left, and only on
    // the message thread.
    try
    {
        if (livePlugins.load() == 0 && choc::messageloop::callerIsOnMessageThread())
            choc::messageloop::clearPendingMessages();
    }
    catch (...) {}
}

void serveMessageLoop() noexcept
{
    constexpr int maxDispatchTimeMs = 20;
    static bool isDispatching = false;   // main thread only

    if (isDispatching)
        return;

    isDispatching = true;

    try
    {
        // Bounded: when the patch's threads post faster than this thread
        // runs their work (a slow or busy main thread), the host still gets
        // its thread back; what is left runs at the next call.
        choc::messageloop::dispatchPendingMessages (std::chrono::milliseconds (maxDispatchTimeMs));
    }
    catch (...) {}   // another thread owns the loop, or a message failed

    isDispatching = false;
}

//==============================================================================
Plugin* Plugin::fromRecord (const clap_plugin_t* record) noexcept
{
    return record != nullptr ? static_cast<Plugin*> (record->plugin_data) : nullptr;
}

Plugin::~Plugin() = default;

const clap_plugin_t* Plugin::create (const clap_plugin_descriptor_t& descriptor, const clap_host_t& host,
                                     const std::filesystem::path& manifestPath, const Environment& environment)
{
    std::unique_ptr<Plugin> plugin (new Plugin());
    plugin->factoryArgs = { &host, manifestPath, environment };

    auto& r = plugin->clapPlugin;
    r.desc = &descriptor;
    r.init = pluginInit;
    r.destroy = pluginDestroy;
    r.activate = pluginActivate;
    r.deactivate = pluginDeactivate;
    r.start_processing = pluginStartProcessing;
    r.stop_processing = pluginStopProcessing;
    r.reset = pluginReset;
    r.process = pluginProcess;
    r.get_extension = pluginGetExtension;
    r.on_main_thread = pluginOnMainThread;

    plugin->audioPortsExtension = { audioPortsCount, audioPortsGet };
    plugin->notePortsExtension = { notePortsCount, notePortsGet };
    plugin->latencyExtension = { latencyGet };
    plugin->stateExtension = { stateSave, stateLoad };
    plugin->paramsExtension = { paramsCount, paramsGetInfo, paramsGetValue, paramsValueToText, paramsTextToValue, paramsFlush };
    fillGuiExtension (plugin->guiExtension);
    plugin->timerSupportExtension = { timerSupportOnTimer };
    plugin->posixFdSupportExtension = { posixFdSupportOnFd };

    // Last: from here on the record leads to a complete Plugin.
    r.plugin_data = plugin.get();
    ++livePlugins;
    return &plugin.release()->clapPlugin;
}

//==============================================================================
void Plugin::Impl::startServingMessageLoop()
{
    if (wakeUpHandlerID == 0)
    {
        wakeUpHandlerID = choc::messageloop::addWakeUpHandler ([h = host]
        {
            if (h->request_callback != nullptr)
                h->request_callback (h);
        });
    }

    if (channelWatcher == nullptr)
    {
        if (auto fds = getHostExtension<clap_host_posix_fd_support_t> (CLAP_EXT_POSIX_FD_SUPPORT);
            fds != nullptr && fds->register_fd != nullptr && fds->modify_fd != nullptr && fds->unregister_fd != nullptr)
        {
            auto watcher = std::make_unique<HostChannelWatcher> (*host, *fds);
            orlo::editor::channel_watch::addWatcher (*watcher);
            channelWatcher = std::move (watcher);
        }
    }

    if (timerID.has_value())
        return;

    if (auto timers = getHostExtension<clap_host_timer_support_t> (CLAP_EXT_TIMER_SUPPORT);
        timers != nullptr && timers->register_timer != nullptr)
    {
        clap_id id = CLAP_INVALID_ID;

        if (timers->register_timer (host, messageLoopTimerIntervalMs, &id) && id != CLAP_INVALID_ID)
            timerID = id;
    }
}

void Plugin::Impl::stopServingMessageLoop()
{
    if (wakeUpHandlerID != 0)
    {
        choc::messageloop::removeWakeUpHandler (wakeUpHandlerID);
        wakeUpHandlerID = 0;
    }

    // The socket is unregistered with this instance's host before it goes,
    // and handed to the next instance that can watch it.
    if (auto watcher = std::exchange (channelWatcher, nullptr))
        orlo::editor::channel_watch::removeWatcher (*watcher);

    if (! timerID.has_value())
        return;

    if (auto timers = getHostExtension<clap_host_timer_support_t> (CLAP_EXT_TIMER_SUPPORT);
        timers != nullptr && timers->unregister_timer != nullptr)
        timers->unregister_timer (host, *timerID);

    timerID.reset();
}

} // namespace orlo::plugin::clap::detail
