/*
 * Loads a CLAP module, creates the plug-in at index 0 of its factory and acts as its host. Calls
 * from the plug-in arrive at static functions, which find the object through host_data and often
 * just leave a mark: a flag, a timer, a descriptor entry or a warning. runMainThreadTasks() later
 * turns those marks into calls back into the plug-in, so a caller has to run it regularly.
 * Construction, activate(), startProcessing(), process() and stopProcessing() follow in that
 * order, and the destructor unwinds them. Lists shared between threads are guarded by one mutex,
 * which is released before the plug-in is called.
 */
#include "tools/ClapHost.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pentamor::tools
{

namespace
{
    // Turns a null C string into an empty one, since building a std::string from null is
    // undefined.
    std::string text (const char* s)    { return s != nullptr ? s : ""; }
}

/// The host extension tables; each function finds its ClapHost through the
/// host record's host_data.
struct ClapHost::Extensions
{
    // Compares the calling thread with the one that constructed the host and records a warning on
    // a mismatch. Callers must not hold h.lock here, because warn() takes that same non-recursive
    // mutex.
    static bool onMain (ClapHost& h, const char* what)
    {
        if (std::this_thread::get_id() == h.mainThread)
            return true;

        h.warn (std::string ("the plug-in called ") + what + " off the main thread");
        return false;
    }

    // The new timer is due at once, so its first on_timer comes with the next runMainThreadTasks()
    // and later ones at least a period apart. Ids count up from 1 and are not handed out again
    // after an unregister.
    static bool registerTimer (const clap_host_t* host, uint32_t period, clap_id* id)
    {
        auto& h = from (host);

        if (! onMain (h, "register_timer") || id == nullptr)
            return false;

        std::lock_guard<std::mutex> l (h.lock);
        *id = h.nextTimerID++;
        // Periods below 1 ms are raised to 1 ms, as hosts round them.
        h.timers.push_back ({ *id, std::max<uint32_t> (1, period), std::chrono::steady_clock::now() });
        return true;
    }

    static bool unregisterTimer (const clap_host_t* host, clap_id id)
    {
        auto& h = from (host);

        if (! onMain (h, "unregister_timer"))
            return false;

        std::lock_guard<std::mutex> l (h.lock);
        // The size before and after tells whether the id was known; an unknown id answers false.
        auto before = h.timers.size();
        std::erase_if (h.timers, [id] (auto& t) { return t.id == id; });
        return h.timers.size() != before;
    }

    // The plug-in's file descriptors, polled by runMainThreadTasks() and
    // waitForMainThreadWork(). One registration per fd.
    static bool registerFd (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags)
    {
        auto& h = from (host);

        if (! onMain (h, "register_fd") || fd < 0)
            return false;

        std::lock_guard<std::mutex> l (h.lock);

        // A second registration of the same fd is refused and leaves the first one's flags as they
        // were; changing them is modifyFd()'s job.
        if (std::any_of (h.fds.begin(), h.fds.end(), [fd] (auto& r) { return r.first == fd; }))
            return false;

        h.fds.emplace_back (fd, flags);
        return true;
    }

    static bool modifyFd (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags)
    {
        auto& h = from (host);

        if (! onMain (h, "modify_fd"))
            return false;

        std::lock_guard<std::mutex> l (h.lock);

        // Replaces the whole flag set rather than adding to it: an fd registered for reading and
        // modified to writing is then polled for writing only.
        for (auto& r : h.fds)
            if (r.first == fd)
                return (r.second = flags), true;

        return false;
    }

    // Drops the entry from the polled list but does not close the descriptor, which stays the
    // plug-in's own.
    static bool unregisterFd (const clap_host_t* host, int fd)
    {
        auto& h = from (host);

        if (! onMain (h, "unregister_fd"))
            return false;

        std::lock_guard<std::mutex> l (h.lock);
        return std::erase_if (h.fds, [fd] (auto& r) { return r.first == fd; }) != 0;
    }

    static bool isMainThread (const clap_host_t* host)   { return std::this_thread::get_id() == from (host).mainThread; }
    // Before the first startProcessing() the stored id is a default one, which equals no running
    // thread's id, so the answer is false everywhere.
    static bool isAudioThread (const clap_host_t* host)  { return std::this_thread::get_id() == from (host).audioThread.load(); }

    // May run on any thread: messages below warning level are dropped, the others go through
    // warn(), which locks. A null message becomes an empty text.
    static void log (const clap_host_t* host, clap_log_severity severity, const char* message)
    {
        if (severity >= CLAP_LOG_WARNING)
            from (host).warn ("the plug-in reports: " + text (message));
    }

    // Sets a flag instead of reading the list here, so the plug-in is not called back from inside
    // its own call. The reading happens at the end of a runMainThreadTasks() round while not
    // processing.
    static void paramsRescan (const clap_host_t* host, clap_param_rescan_flags)
    {
        auto& h = from (host);

        if (onMain (h, "params.rescan"))
            h.rescanRequested = true;
    }

    static void paramsClear (const clap_host_t* host, clap_id, clap_param_clear_flags)
    {
        onMain (from (host), "params.clear");
    }

    // Callable from any thread, since the flag is atomic. A call from the audio thread is warned
    // about, yet the request is still kept.
    static void paramsRequestFlush (const clap_host_t* host)
    {
        auto& h = from (host);

        if (std::this_thread::get_id() == h.audioThread.load())
            h.warn ("the plug-in asked for a parameter flush from its audio thread");

        h.flushRequested = true;
    }

    static void latencyChanged (const clap_host_t* host)
    {
        auto& h = from (host);

        if (onMain (h, "latency.changed"))
            h.rescanRequested = true;
    }

    // The flag itself is not looked at: each one is supported, because a rescan here rereads the
    // ports from scratch.
    static bool audioPortsIsRescanFlagSupported (const clap_host_t* host, uint32_t)
    {
        return onMain (from (host), "audio_ports.is_rescan_flag_supported");
    }

    static void audioPortsRescan (const clap_host_t* host, uint32_t)
    {
        auto& h = from (host);

        if (onMain (h, "audio_ports.rescan"))
            h.rescanRequested = true;
    }

    // Answers the same dialects on any thread; a call off the main thread only adds a warning.
    static uint32_t notePortsSupportedDialects (const clap_host_t* host)
    {
        onMain (from (host), "note_ports.supported_dialects");
        return CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    }

    static void notePortsRescan (const clap_host_t* host, uint32_t)     { onMain (from (host), "note_ports.rescan"); }
    static void stateMarkDirty (const clap_host_t* host)                { onMain (from (host), "state.mark_dirty"); }

    static inline const clap_host_timer_support_t timerSupport { registerTimer, unregisterTimer };
    static inline const clap_host_posix_fd_support_t posixFdSupport { registerFd, modifyFd, unregisterFd };
    static inline const clap_host_thread_check_t threadCheck { isMainThread, isAudioThread };
    static inline const clap_host_log_t logTable { log };
    static inline const clap_host_params_t paramsTable { paramsRescan, paramsClear, paramsRequestFlush };
    static inline const clap_host_latency_t latencyTable { latencyChanged };
    static inline const clap_host_audio_ports_t audioPorts { audioPortsIsRescanFlagSupported, audioPortsRescan };
    static inline const clap_host_note_ports_t notePorts { notePortsSupportedDialects, notePortsRescan };
    static inline const clap_host_state_t state { stateMarkDirty };

    // The tables hold only function pointers, so they are static and shared by all hosts; the host
    // argument of each call tells the objects apart. An unlisted id gets null, which in CLAP means
    // the extension is not offered.
    static const void* getExtension (const clap_host_t*, const char* id)
    {
        if (id == nullptr)
            return nullptr;

        auto is = [id] (const char* ext) { return std::strcmp (id, ext) == 0; };

        if (is (CLAP_EXT_TIMER_SUPPORT))   return &timerSupport;
        if (is (CLAP_EXT_POSIX_FD_SUPPORT)) return &posixFdSupport;
        if (is (CLAP_EXT_THREAD_CHECK))    return &threadCheck;
        if (is (CLAP_EXT_LOG))             return &logTable;
        if (is (CLAP_EXT_PARAMS))          return &paramsTable;
        if (is (CLAP_EXT_LATENCY))         return &latencyTable;
        if (is (CLAP_EXT_AUDIO_PORTS))     return &audioPorts;
        if (is (CLAP_EXT_NOTE_PORTS))      return &notePorts;
        if (is (CLAP_EXT_STATE))           return &state;
        return nullptr;
    }

    static void requestRestart (const clap_host_t*) {}
    static void requestProcess (const clap_host_t*) {}
    // May come from any thread. Several requests before the next runMainThreadTasks() collapse
    // into one on_main_thread call.
    static void requestCallback (const clap_host_t* host)   { from (host).callbackRequested = true; }
};

//==============================================================================
ClapHost::ClapHost (const std::string& path)  : mainThread (std::this_thread::get_id())
{
    hostRecord.clap_version = CLAP_VERSION_INIT;
    // The plug-in is given the address of hostRecord, and from() casts this pointer back, so the
    // object must stay where it was constructed. The deleted copy operations keep it there.
    hostRecord.host_data = this;
    hostRecord.name = "pentamor-host";
    hostRecord.vendor = "Halvoren";
    hostRecord.url = "";
    hostRecord.version = "0.1";
    hostRecord.get_extension = Extensions::getExtension;
    hostRecord.request_restart = Extensions::requestRestart;
    hostRecord.request_process = Extensions::requestProcess;
    hostRecord.request_callback = Extensions::requestCallback;

    // Clears an older error, so that the text read after a failed dlopen belongs to this load.
    dlerror();
    // RTLD_NOW resolves the symbols at load, so a missing one fails here with a message rather
    // than in a later call. RTLD_LOCAL keeps the module's symbols out of the lookups of other
    // libraries.
    module = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (module == nullptr)
    {
        auto why = text (dlerror());
        throw std::runtime_error ("cannot load the plug-in " + path + (why.empty() ? "" : ": " + why));
    }

    entry = static_cast<const clap_plugin_entry_t*> (dlsym (module, "clap_entry"));

    // The version is checked before any function of the entry is called, as the struct's layout
    // depends on it.
    if (entry == nullptr || ! clap_version_is_compatible (entry->clap_version) || entry->init == nullptr)
    {
        dlclose (module);
        throw std::runtime_error (path + " is not a CLAP plug-in (no usable clap_entry)");
    }

    // After a refused init only the module is closed: deinit pairs with a successful init.
    if (! entry->init (path.c_str()))
    {
        dlclose (module);
        throw std::runtime_error (path + ": the plug-in's entry refused to initialise");
    }

    // Cleans up for the failures after entry->init. The destructor does not run when a constructor
    // throws, so the same order is needed here: instance, entry, module, since the code of the
    // first two lives in the module. It returns the exception, and the caller throws it.
    auto fail = [this, &path] (const std::string& why)
    {
        if (plugin != nullptr)
            plugin->destroy (plugin);

        entry->deinit();
        dlclose (module);
        return std::runtime_error (path + ": " + why);
    };

    auto* factory = static_cast<const clap_plugin_factory_t*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));

    if (factory == nullptr || factory->get_plugin_count (factory) == 0)
        throw fail ("the module holds no plug-in");

    desc = factory->get_plugin_descriptor (factory, 0);

    if (desc == nullptr || desc->id == nullptr)
        throw fail ("the plug-in has no descriptor");

    plugin = factory->create_plugin (factory, &hostRecord, desc->id);

    if (plugin == nullptr)
        throw fail ("the plug-in could not be created");

    // The pointer is already stored at this point, so fail() also destroys an instance whose init
    // failed.
    if (! plugin->init (plugin))
        throw fail ("the plug-in failed to initialise");

    // A first reading makes ports and parameters available before activate(), which reads them
    // again.
    readPortsAndParameters();
}

ClapHost::~ClapHost()
{
    if (processing)
        stopProcessing();

    if (active && plugin->deactivate != nullptr)
        plugin->deactivate (plugin);

    // No null check is needed: a constructor that ends normally has set plugin, entry and module.
    // The module goes last because destroy and deinit run code inside it.
    plugin->destroy (plugin);
    entry->deinit();
    dlclose (module);
}

ClapHost& ClapHost::from (const clap_host_t* host)
{
    return *static_cast<ClapHost*> (host->host_data);
}

// Keeps at most 100 messages until the next takeWarnings(), so a plug-in that complains in every
// block cannot grow the list without limit; further ones are dropped.
void ClapHost::warn (std::string message)
{
    std::lock_guard<std::mutex> l (lock);

    if (warnings.size() < 100)
        warnings.push_back (std::move (message));
}

std::vector<std::string> ClapHost::takeWarnings()
{
    std::lock_guard<std::mutex> l (lock);
    // Moves the messages out and leaves an empty list in one locked step, so none is lost or
    // returned twice and the room for 100 starts afresh.
    return std::exchange (warnings, {});
}

// Rebuilds the cached ports, latency and parameters. The reset comes first, so a missing extension
// leaves 0 or an empty list instead of old values. Only port 0 of each direction counts: a stereo
// main input with a mono side input gives 2 channels, not 3.
void ClapHost::readPortsAndParameters()
{
    inChannels = outChannels = latencyFrames = 0;
    params.clear();

    if (auto* ports = static_cast<const clap_plugin_audio_ports_t*> (plugin->get_extension (plugin, CLAP_EXT_AUDIO_PORTS)))
    {
        clap_audio_port_info_t info {};

        if (ports->count (plugin, true) > 0 && ports->get (plugin, 0, true, &info))
            inChannels = info.channel_count;

        if (ports->count (plugin, false) > 0 && ports->get (plugin, 0, false, &info))
            outChannels = info.channel_count;
    }

    if (auto* latency = static_cast<const clap_plugin_latency_t*> (plugin->get_extension (plugin, CLAP_EXT_LATENCY)))
        latencyFrames = latency->get (plugin);

    if (auto* p = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, CLAP_EXT_PARAMS)))
    {
        for (uint32_t i = 0, n = p->count (plugin); i < n; ++i)
        {
            clap_param_info_t info {};

            // The name sits in a fixed-size array; strnlen stops at its end should the terminator
            // be absent. An index whose get_info fails is skipped, so positions in params may
            // differ from the plug-in's indices.
            if (p->get_info (plugin, i, &info))
                params.push_back ({ info.id, std::string (info.name, strnlen (info.name, sizeof (info.name))),
                                    info.min_value, info.max_value, info.default_value, info.flags });
        }
    }

    rescanRequested = false;
}

// Matches the exact name, case included, and returns the first of duplicates. The pointer leads
// into params, so it is valid only until the next readPortsAndParameters().
const HostParameter* ClapHost::findParameter (const std::string& name) const
{
    for (auto& p : params)
        if (p.name == name)
            return &p;

    return nullptr;
}

void ClapHost::activate (double sampleRate, uint32_t maxFrames)
{
    // The plug-in is promised blocks of 1 to maxFrames frames, so process() must not be given
    // longer ones. A missing activate function counts as a refusal.
    if (plugin->activate == nullptr || ! plugin->activate (plugin, sampleRate, 1, maxFrames))
        throw std::runtime_error ("the plug-in refused to activate at " + std::to_string (static_cast<long> (sampleRate))
                                  + " Hz with blocks of up to " + std::to_string (maxFrames) + " frames");

    // Set before the reading, so that the destructor deactivates the plug-in even if the reading
    // throws.
    active = true;
    readPortsAndParameters();
}

void ClapHost::loadState (const std::string& bytes)
{
    auto* state = static_cast<const clap_plugin_state_t*> (plugin->get_extension (plugin, CLAP_EXT_STATE));

    if (state == nullptr)
        throw std::runtime_error ("the plug-in has no state to load");

    // Holds a reference to the caller's bytes and a read position; both live on this stack frame,
    // so the stream is valid only during the load call.
    struct Reader { const std::string& bytes; size_t position = 0; } reader { bytes };

    clap_istream_t stream {};
    stream.ctx = &reader;
    stream.read = [] (const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t
    {
        auto& r = *static_cast<Reader*> (s->ctx);
        // Gives out what is left at most, and 0 at the end, which marks the end of the stream. A
        // state of 10 bytes read in pieces of 8 yields 8, 2, then 0.
        auto n = static_cast<size_t> (std::min<uint64_t> (size, r.bytes.size() - r.position));
        std::memcpy (buffer, r.bytes.data() + r.position, n);
        r.position += n;
        return static_cast<int64_t> (n);
    };

    if (! state->load (plugin, &stream))
        throw std::runtime_error ("the plug-in refused the state");

    // Serves what the load asked for, such as a rescan or a callback, before returning, so that
    // while not processing the parameter list is current for the caller.
    runMainThreadTasks();
}

std::string ClapHost::saveState()
{
    auto* state = static_cast<const clap_plugin_state_t*> (plugin->get_extension (plugin, CLAP_EXT_STATE));

    if (state == nullptr)
        throw std::runtime_error ("the plug-in has no state to save");

    std::string bytes;
    clap_ostream_t stream {};
    stream.ctx = &bytes;
    // Takes each piece whole and reports its full size, so the plug-in need not handle partial
    // writes.
    stream.write = [] (const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t
    {
        static_cast<std::string*> (s->ctx)->append (static_cast<const char*> (buffer), static_cast<size_t> (size));
        return static_cast<int64_t> (size);
    };

    if (! state->save (plugin, &stream))
        throw std::runtime_error ("the plug-in could not save its state");

    return bytes;
}

bool ClapHost::startProcessing()
{
    // Stored before start_processing, so that a thread check made inside that call already
    // recognises this thread as the audio thread.
    audioThread = std::this_thread::get_id();
    // The start function is optional; without one the start counts as successful. After a refusal
    // processing stays false, and the destructor then does not call stopProcessing().
    processing = plugin->start_processing == nullptr || plugin->start_processing (plugin);
    return processing;
}

void ClapHost::stopProcessing()
{
    if (plugin->stop_processing != nullptr)
        plugin->stop_processing (plugin);

    processing = false;
}

clap_process_status ClapHost::process (const clap_process_t& p)
{
    return plugin->process (plugin, &p);
}

void ClapHost::waitForMainThreadWork (std::chrono::milliseconds timeout)
{
    auto polled = pollFds (static_cast<int> (timeout.count()));

    // With a descriptor registered, poll has already done the waiting, even when nothing became
    // ready, so there is no further sleep.
    if (polled.empty())
        std::this_thread::sleep_for (timeout);
    else
        serveFds (polled);
}

// Returns one entry per registered fd, ready or not. An empty result therefore means that none is
// registered, which waitForMainThreadWork() relies on.
std::vector<pollfd> ClapHost::pollFds (int timeoutMs)
{
    std::vector<pollfd> polled;

    {
        // The list is copied under the lock and polled without it; otherwise a warning from the
        // audio thread would block for up to the whole timeout.
        std::lock_guard<std::mutex> l (lock);

        for (auto& [fd, flags] : fds)
            polled.push_back ({ fd, static_cast<short> (((flags & CLAP_POSIX_FD_READ) != 0 ? POLLIN : 0)
                                                          | ((flags & CLAP_POSIX_FD_WRITE) != 0 ? POLLOUT : 0)), 0 });
    }

    // A timeout gives 0 and an error such as an interrupting signal gives -1; both are treated as
    // nothing ready, and the fds are polled again next time.
    if (! polled.empty() && ::poll (polled.data(), polled.size(), timeoutMs) <= 0)
        for (auto& p : polled)
            p.revents = 0;

    return polled;
}

// Calls on_fd for each ready fd that is still registered (an earlier call
// may have unregistered it).
void ClapHost::serveFds (const std::vector<pollfd>& polled)
{
    if (std::none_of (polled.begin(), polled.end(), [] (auto& p) { return p.revents != 0; }))
        return;

    auto* fdSupport = static_cast<const clap_plugin_posix_fd_support_t*> (plugin->get_extension (plugin, CLAP_EXT_POSIX_FD_SUPPORT));

    for (auto& p : polled)
    {
        if (p.revents == 0 || fdSupport == nullptr || fdSupport->on_fd == nullptr)
            continue;

        clap_posix_fd_flags_t flags = 0;
        // A hang-up is passed on as readable, so that the plug-in reads and finds the end of the
        // stream. poll reports POLLHUP, POLLERR and POLLNVAL without being asked for them.
        if ((p.revents & (POLLIN | POLLHUP)) != 0)      flags |= CLAP_POSIX_FD_READ;
        if ((p.revents & POLLOUT) != 0)                 flags |= CLAP_POSIX_FD_WRITE;
        if ((p.revents & (POLLERR | POLLNVAL)) != 0)    flags |= CLAP_POSIX_FD_ERROR;

        bool registered;

        {
            // Held for the look-up only: on_fd may call register_fd or unregister_fd, which lock
            // the same mutex and would deadlock.
            std::lock_guard<std::mutex> l (lock);
            registered = std::any_of (fds.begin(), fds.end(), [&] (auto& r) { return r.first == p.fd; });
        }

        if (registered)
            fdSupport->on_fd (plugin, p.fd, flags);
    }
}

// One round of main-thread work in a fixed order: descriptors, timers, callback, flush, rescan.
// The rescan is last, so it also picks up requests made by the calls before it.
void ClapHost::runMainThreadTasks()
{
    serveFds (pollFds (0));

    // Due timers; each is looked up again before its call, since an earlier
    // callback may unregister it.
    std::vector<clap_id> due;
    auto now = std::chrono::steady_clock::now();

    {
        std::lock_guard<std::mutex> l (lock);

        for (auto& t : timers)
        {
            if (t.due <= now)
            {
                due.push_back (t.id);
                // Counts from now, not from the old due time, so missed ticks are not made up.
                // With a period of 10 ms, a timer due at 100 ms and served at 137 ms fires once
                // and is next due at 147 ms.
                t.due = now + std::chrono::milliseconds (t.period);
            }
        }
    }

    if (! due.empty())
    {
        auto* timerSupport = static_cast<const clap_plugin_timer_support_t*> (plugin->get_extension (plugin, CLAP_EXT_TIMER_SUPPORT));

        for (auto id : due)
        {
            bool registered;

            {
                std::lock_guard<std::mutex> l (lock);
                registered = std::any_of (timers.begin(), timers.end(), [id] (auto& t) { return t.id == id; });
            }

            if (registered && timerSupport != nullptr && timerSupport->on_timer != nullptr)
                timerSupport->on_timer (plugin, id);
        }
    }

    // The flag is cleared before the call, so a request made from inside on_main_thread survives
    // until the next round.
    if (callbackRequested.exchange (false) && plugin->on_main_thread != nullptr)
        plugin->on_main_thread (plugin);

    // While processing, the process call takes the plug-in's output events;
    // otherwise the host flushes on its main thread, as CLAP asks.
    if (! processing && flushRequested.exchange (false))
    {
        if (auto* p = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, CLAP_EXT_PARAMS)))
        {
            // The flush carries no events in, and the output list accepts and discards what the
            // plug-in pushes.
            clap_input_events_t in {};
            in.size = [] (const clap_input_events_t*) -> uint32_t { return 0; };
            in.get = [] (const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; };
            clap_output_events_t out {};
            out.try_push = [] (const clap_output_events_t*, const clap_event_header_t*) { return true; };
            p->flush (plugin, &in, &out);
        }
    }

    // While processing, the flag stays set and the cached lists stay untouched, so pointers from
    // findParameter() are not invalidated during a render.
    if (! processing && rescanRequested)
        readPortsAndParameters();
}

} // namespace pentamor::tools
