/*
 * Plays the part of a CLAP host in one process, so that tests can load a built plug-in module and
 * drive it. A Module opens the library and supplies its factory, an Instance creates a plug-in
 * from that for a Host, and the plug-in calls back through the Host's record and extension tables.
 * Those calls are logged under one lock, while timers, descriptors and callback requests wait
 * until pump() serves them. Event lists, streams and audio blocks lend the plug-in pointers into
 * their own memory. A Module must outlive its Instances, and a Host the Instance attached to it.
 */
#include "clap_test_host.h"

#include <poll.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace clap_test
{

// The path is fixed at build time when the macro is defined. The fallback has no slash, so dlopen
// looks for it along the library search path and not in the working directory.
std::string builtModulePath()
{
   #ifdef PENTAMOR_CLAP_MODULE_PATH
    return PENTAMOR_CLAP_MODULE_PATH;
   #else
    return "Pentamor.clap";
   #endif
}

//==============================================================================
Module::Module (const std::string& modulePath, bool unmapOnClose)  : path (modulePath)
{
    // Drops an error left by an earlier dl call, so that the text read after a failure belongs to
    // this dlopen.
    dlerror();
    // RTLD_NODELETE keeps the library mapped, with its static data, after dlclose; with
    // unmapOnClose the last dlclose may really remove it.
    handle = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL | (unmapOnClose ? 0 : RTLD_NODELETE));

    if (handle == nullptr)
    {
        const char* why = dlerror();
        throw std::runtime_error ("cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
    }

    // The entry is data inside the module, so the pointer is good only while the handle is open.
    entryPoint = static_cast<const clap_plugin_entry_t*> (dlsym (handle, "clap_entry"));

    // The tests run left to right, so init is reached only when both the entry and its init
    // pointer exist.
    if (entryPoint == nullptr || entryPoint->init == nullptr || ! entryPoint->init (path.c_str()))
    {
        // A destructor does not run for an object whose constructor throws, so the handle has to
        // be closed here.
        dlclose (handle);
        throw std::runtime_error (path + (entryPoint == nullptr ? " exports no clap_entry" : ": clap_entry's init failed"));
    }
}

// deinit is code in the module and must run before dlclose may unmap it. The entry needs no null
// test, because the constructor throws without one.
Module::~Module()
{
    if (entryPoint->deinit != nullptr)
        entryPoint->deinit();

    dlclose (handle);
}

// The answer may be null when the module does not know the factory id; descriptor() and Instance
// test for that.
const clap_plugin_factory_t* Module::factory() const
{
    return static_cast<const clap_plugin_factory_t*> (entryPoint->get_factory (CLAP_PLUGIN_FACTORY_ID));
}

// Looks at the module's first plug-in only. The reference points to the module's own record and
// must not be used once the Module is gone.
const clap_plugin_descriptor_t& Module::descriptor() const
{
    auto* f = factory();

    if (f == nullptr || f->get_plugin_count (f) == 0 || f->get_plugin_descriptor (f, 0) == nullptr)
        throw std::runtime_error (path + " has no plug-in descriptor");

    return *f->get_plugin_descriptor (f, 0);
}

//==============================================================================
std::string HostCall::describe() const
{
    // For the log's readers: a timer registered with period 30 gives "timer.register(30)", a call
    // without an argument just its name.
    return hasArg ? std::string (what) + "(" + std::to_string (arg) + ")" : std::string (what);
}

/// The tables of the host extensions; each function finds its Host through
/// the host record's host_data.
struct HostExtensions
{
    /// A host function that the plug-in may call on the main thread only:
    /// counts a call from elsewhere and records it.
    static Host& mainThreadCall (const clap_host_t* host, const char* what, std::optional<uint64_t> arg = {})
    {
        auto& h = Host::from (host);

        // A call from the wrong thread is counted and still carried out, so a test finds it in the
        // counter and not as a failure at the call.
        if (! h.isMain())
            ++h.wrongThreadCalls;

        h.record (what, arg);
        return h;
    }

    static bool registerTimer (const clap_host_t* host, uint32_t period, clap_id* id)
    {
        // Recorded before the checks, so a refused registration shows in the log too.
        auto& h = mainThreadCall (host, "timer.register", period);

        if (id == nullptr)
            return false;

        // Taken after mainThreadCall has returned, because record() locks the same mutex and a
        // std::mutex cannot be locked twice by one thread. The other timer and descriptor
        // functions keep this order.
        std::lock_guard<std::mutex> l (h.lock);
        *id = h.nextTimerID++;
        // The first call falls due one period from now: with a period of 30, the first pump() at
        // least 30 ms later serves it.
        h.activeTimers.push_back ({ *id, period, std::chrono::steady_clock::now() + std::chrono::milliseconds (period) });
        return true;
    }

    // May be called from inside a timer callback: pump() holds no lock then, and it looks a timer
    // up again before serving it. An unknown id answers false.
    static bool unregisterTimer (const clap_host_t* host, clap_id id)
    {
        auto& h = mainThreadCall (host, "timer.unregister", id);
        std::lock_guard<std::mutex> l (h.lock);
        auto found = std::find_if (h.activeTimers.begin(), h.activeTimers.end(), [id] (auto& t) { return t.id == id; });

        if (found == h.activeTimers.end())
            return false;

        h.activeTimers.erase (found);
        return true;
    }

    // A second registration of one fd is refused, as an unknown fd is on
    // modify or unregister; flags must name something to wait for.
    static bool registerFd (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags)
    {
        auto& h = mainThreadCall (host, "fd.register", static_cast<uint64_t> (fd));
        std::lock_guard<std::mutex> l (h.lock);

        // Bits outside read, write and error are refused, as is a negative descriptor. Refusing
        // duplicates keeps one entry per descriptor, which modifyFd relies on when it stops at the
        // first match.
        if (fd < 0 || (flags & ~uint32_t (CLAP_POSIX_FD_READ | CLAP_POSIX_FD_WRITE | CLAP_POSIX_FD_ERROR)) != 0
             || std::any_of (h.registeredFDs.begin(), h.registeredFDs.end(), [fd] (auto& r) { return r.first == fd; }))
            return false;

        h.registeredFDs.emplace_back (fd, flags);
        return true;
    }

    static bool modifyFd (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags)
    {
        auto& h = mainThreadCall (host, "fd.modify", static_cast<uint64_t> (fd));
        std::lock_guard<std::mutex> l (h.lock);

        // The comma expression stores the new flags and then answers true; the next pump() polls
        // with them.
        for (auto& r : h.registeredFDs)
            if (r.first == fd)
                return (r.second = flags), true;

        return false;
    }

    static bool unregisterFd (const clap_host_t* host, int fd)
    {
        auto& h = mainThreadCall (host, "fd.unregister", static_cast<uint64_t> (fd));
        std::lock_guard<std::mutex> l (h.lock);
        // erase_if answers how many entries it removed, so an unknown descriptor gives 0 and thus
        // false.
        return std::erase_if (h.registeredFDs, [fd] (auto& r) { return r.first == fd; }) != 0;
    }

    // Thread questions are counted and not logged, so that frequent checks do not fill the call
    // log. The same holds for isAudioThread.
    static bool isMainThread (const clap_host_t* host)
    {
        auto& h = Host::from (host);
        ++h.threadCheckCalls;
        return h.isMain();
    }

    static bool isAudioThread (const clap_host_t* host)
    {
        auto& h = Host::from (host);
        ++h.threadCheckCalls;
        return h.isAudio();
    }

    // Takes messages from whichever thread sends them, so it goes to record() directly and not
    // through mainThreadCall, which would count a wrong thread.
    static void log (const clap_host_t* host, clap_log_severity severity, const char* message)
    {
        auto& h = Host::from (host);
        h.record ("log", static_cast<uint64_t> (severity), message != nullptr ? message : "(null)");

        if (h.options.echoLogs)
            std::fprintf (stderr, "[plug-in log %d] %s\n", static_cast<int> (severity), message != nullptr ? message : "(null)");
    }

    static void paramsRescan (const clap_host_t* host, clap_param_rescan_flags flags)
    {
        mainThreadCall (host, "params.rescan", flags);
    }

    static void paramsClear (const clap_host_t* host, clap_id id, clap_param_clear_flags flags)
    {
        // Packs both values into the one logged argument, the id in the upper 32 bits: id 5 with
        // flags 1 is logged as 21474836481.
        mainThreadCall (host, "params.clear", (static_cast<uint64_t> (id) << 32) | flags);
    }

    // Other threads than the main one may ask for a flush, so mainThreadCall does not fit; a call
    // from the audio thread is what counts as wrong here.
    static void paramsRequestFlush (const clap_host_t* host)
    {
        auto& h = Host::from (host);

        if (h.isAudio())
            ++h.wrongThreadCalls;   // the plug-in must not ask for a flush from its process call

        h.record ("params.request_flush");
    }

    // Can answer a latency change by restarting the plug-in on the spot, with the settings of its
    // last activation. If the plug-in reports a change from within activate, this recurses: the
    // first activation has nesting 1, the one started here 2, and so on until maxReactivationDepth
    // stops it.
    static void latencyChanged (const clap_host_t* host)
    {
        auto& h = mainThreadCall (host, "latency.changed");

        if (h.options.reactivateOnLatencyChanged && h.attached != nullptr && h.lastActivation.has_value()
             && h.nesting < Host::maxReactivationDepth)
        {
            auto settings = *h.lastActivation;
            h.attached->deactivate (h.attached);
            h.activatePlugin (h.attached, settings.sampleRate, settings.minFrames, settings.maxFrames);
        }
    }

    static bool audioPortsIsRescanFlagSupported (const clap_host_t* host, uint32_t flag)
    {
        // mainThreadCall hands back the Host, so the call is logged first and then answered from
        // the options the test chose.
        return mainThreadCall (host, "audio_ports.is_rescan_flag_supported", flag).options.audioPortsRescanFlagsSupported;
    }

    static void audioPortsRescan (const clap_host_t* host, uint32_t flags)
    {
        mainThreadCall (host, "audio_ports.rescan", flags);
    }

    static uint32_t notePortsSupportedDialects (const clap_host_t* host)
    {
        return mainThreadCall (host, "note_ports.supported_dialects").options.noteDialects;
    }

    static void notePortsRescan (const clap_host_t* host, uint32_t flags)
    {
        mainThreadCall (host, "note_ports.rescan", flags);
    }

    static void stateMarkDirty (const clap_host_t* host)
    {
        mainThreadCall (host, "state.mark_dirty");
    }

    // The initialisers fill the CLAP structs by position, so the functions must stand in the order
    // of the struct's members. The tables are static and shared by all Hosts; what belongs to one
    // Host is reached through host_data.
    static inline const clap_host_timer_support_t timerSupport { registerTimer, unregisterTimer };
    static inline const clap_host_posix_fd_support_t posixFdSupport { registerFd, modifyFd, unregisterFd };
    static inline const clap_host_thread_check_t threadCheck { isMainThread, isAudioThread };
    static inline const clap_host_log_t logTable { log };
    static inline const clap_host_params_t params { paramsRescan, paramsClear, paramsRequestFlush };
    static inline const clap_host_latency_t latency { latencyChanged };
    static inline const clap_host_audio_ports_t audioPorts { audioPortsIsRescanFlagSupported, audioPortsRescan };
    static inline const clap_host_note_ports_t notePorts { notePortsSupportedDialects, notePortsRescan };
    static inline const clap_host_state_t state { stateMarkDirty };
};

//==============================================================================
Host::Host (HostOptions o)  : options (o), mainThreadID (std::this_thread::get_id())
{
    // These reserves are also the limits of both logs: record() and getExtension() drop what would
    // not fit, so that they need not allocate. The timer list may still grow past its reserve.
    recorded.reserve (16384);
    queries.reserve (16384);
    activeTimers.reserve (64);

    hostRecord.clap_version = options.version;
    // The plug-in's way back to this object, so a Host must stay at its address while a plug-in
    // holds the record.
    hostRecord.host_data = this;
    hostRecord.name = "Pentamor test host";
    hostRecord.vendor = "Halvoren";
    hostRecord.url = "";
    hostRecord.version = "1.0";
    hostRecord.get_extension = getExtension;
    hostRecord.request_restart = requestRestart;
    hostRecord.request_process = requestProcess;
    hostRecord.request_callback = requestCallback;
}

Host::~Host() = default;

// Activates through the Host and not directly, so that latencyChanged() can repeat the activation.
// A plug-in without an activate function gives false and changes no counter.
bool Host::activatePlugin (const clap_plugin_t* plugin, double sampleRate, uint32_t minFrames, uint32_t maxFrames)
{
    if (plugin->activate == nullptr)
        return false;

    // Stored before the call, because the plug-in may report a latency change from within
    // activate, and latencyChanged() then reads these settings. They stay stored when the plug-in
    // refuses.
    lastActivation = ActivationSettings { sampleRate, minFrames, maxFrames };
    ++activationCount;
    // Counts the activations now on the stack. It goes up before the call and down after it, so
    // that a nested latencyChanged() sees the true depth; deepestNesting keeps the peak for the
    // tests.
    ++nesting;
    deepestNesting = std::max (deepestNesting, nesting);
    bool result = plugin->activate (plugin, sampleRate, minFrames, maxFrames);
    --nesting;
    return result;
}

Host& Host::from (const clap_host_t* host)
{
    return *static_cast<Host*> (host->host_data);
}

// Builds the entry outside the lock and holds the lock just for the append. The thread marks
// describe the thread that made the call.
void Host::record (const char* what, std::optional<uint64_t> arg, const char* text)
{
    HostCall call;
    std::strncpy (call.what, what, sizeof (call.what) - 1);
    // An absent argument is stored as 0 too; hasArg tells it from a real 0.
    call.arg = arg.value_or (0);
    call.hasArg = arg.has_value();
    call.onMainThread = isMain();
    call.onAudioThread = isAudio();

    if (text != nullptr)
        call.text = text;

    std::lock_guard<std::mutex> l (lock);

    // Never grows: a call from the audio thread must not allocate here.
    if (recorded.size() < recorded.capacity())
        recorded.push_back (std::move (call));
}

// Logs the name asked for, whether or not the extension is offered, and then answers with a static
// table or null. A null name is not logged.
const void* Host::getExtension (const clap_host_t* host, const char* id)
{
    auto& h = from (host);

    if (id == nullptr)
        return nullptr;

    {
        std::lock_guard<std::mutex> l (h.lock);

        if (h.queries.size() < h.queries.capacity())
        {
            // A fixed, zero-filled array needs no heap and stays terminated: a name of 60
            // characters is kept as its first 47.
            std::array<char, 48> name {};
            std::strncpy (name.data(), id, name.size() - 1);
            h.queries.push_back (name);
        }
    }

    // Compares the text, since the plug-in's copy of an id has another address than the host's.
    auto is = [id] (const char* ext) { return std::strcmp (id, ext) == 0; };
    auto& o = h.options;

    // An extension switched off in the options falls through to the null at the end, just like an
    // unknown name, so a test can act as a host that lacks it.
    if (is (CLAP_EXT_TIMER_SUPPORT) && o.timerSupport)   return &HostExtensions::timerSupport;
    if (is (CLAP_EXT_POSIX_FD_SUPPORT) && o.posixFdSupport)  return &HostExtensions::posixFdSupport;
    if (is (CLAP_EXT_THREAD_CHECK) && o.threadCheck)     return &HostExtensions::threadCheck;
    if (is (CLAP_EXT_LOG) && o.log)                      return &HostExtensions::logTable;
    if (is (CLAP_EXT_PARAMS) && o.params)                return &HostExtensions::params;
    if (is (CLAP_EXT_LATENCY) && o.latency)              return &HostExtensions::latency;
    if (is (CLAP_EXT_AUDIO_PORTS) && o.audioPorts)       return &HostExtensions::audioPorts;
    if (is (CLAP_EXT_NOTE_PORTS) && o.notePorts)         return &HostExtensions::notePorts;
    if (is (CLAP_EXT_STATE) && o.state)                  return &HostExtensions::state;
    return nullptr;
}

// Restart and process requests are just logged; the test decides whether to act on them.
void Host::requestRestart (const clap_host_t* host)    { from (host).record ("request_restart"); }
void Host::requestProcess (const clap_host_t* host)    { from (host).record ("request_process"); }

void Host::requestCallback (const clap_host_t* host)
{
    auto& h = from (host);
    // Just a flag, so several requests before the next pump() lead to one on_main_thread call.
    h.callbackPending = true;
    h.record ("request_callback");
}

// Gives a copy, so the caller can walk through it while the plug-in goes on logging from other
// threads.
std::vector<HostCall> Host::calls() const
{
    std::lock_guard<std::mutex> l (lock);
    return recorded;
}

std::vector<HostCall> Host::takeCalls()
{
    std::lock_guard<std::mutex> l (lock);
    // Copied and not moved out: a moved-from vector would lose its reserve, and record(), which
    // stops at the capacity, could then drop what follows. clear() keeps the capacity.
    auto result = recorded;
    recorded.clear();
    return result;
}

// Empties the two logs. Timers, descriptors, a pending callback and the counters stay as they are.
void Host::clearCalls()
{
    std::lock_guard<std::mutex> l (lock);
    recorded.clear();
    queries.clear();
}

// Matches by prefix: "timer." finds "timer.register(30)" and "timer.unregister(1)", and an empty
// prefix finds every entry. It works on the copy from calls(), so the lock is free while the text
// is built.
std::vector<std::string> Host::callNames (const std::string& prefix) const
{
    std::vector<std::string> names;

    for (auto& c : calls())
        if (std::string_view (c.what).starts_with (prefix))
            names.push_back (c.describe());

    return names;
}

// Needs the whole name, unlike callNames(): "fd" finds nothing here, "fd.register" counts the
// registrations, refused ones included.
size_t Host::countCalls (const std::string& what) const
{
    auto all = calls();
    return static_cast<size_t> (std::count_if (all.begin(), all.end(), [&] (auto& c) { return what == c.what; }));
}

// In the order asked and with repeats, as far as the log had room.
std::vector<std::string> Host::extensionQueries() const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<std::string> result;

    for (auto& q : queries)
        result.emplace_back (q.data());

    return result;
}

std::vector<std::pair<clap_id, uint32_t>> Host::timers() const
{
    std::lock_guard<std::mutex> l (lock);
    std::vector<std::pair<clap_id, uint32_t>> result;

    for (auto& t : activeTimers)
        result.emplace_back (t.id, t.period);

    return result;
}

std::vector<std::pair<int, uint32_t>> Host::fds() const
{
    std::lock_guard<std::mutex> l (lock);
    return registeredFDs;
}

// One round of a host's main loop, without waiting: due timers, then ready descriptors, then the
// requested callback. It answers how many plug-in functions it called. The lock is released before
// each of those calls, since the plug-in may call back into host functions that take it.
uint32_t Host::pump()
{
    uint32_t callbacks = 0;

    if (attached == nullptr)
        return 0;

    // The timers due now; each is looked up again before its call, because
    // an earlier callback may have unregistered it.
    std::vector<clap_id> due;
    auto now = std::chrono::steady_clock::now();

    {
        std::lock_guard<std::mutex> l (lock);

        for (auto& t : activeTimers)
        {
            if (t.due <= now)
            {
                due.push_back (t.id);
                // Counted from now and not from the missed time, so a late timer is called once
                // and does not catch up: with a period of 10 and a pump 35 ms late, there is one
                // call and the next is due in 10 ms. A period of 0 is treated as 1.
                t.due = now + std::chrono::milliseconds (std::max<uint32_t> (1, t.period));
            }
        }
    }

    if (! due.empty())
    {
        auto* timerExtension = static_cast<const clap_plugin_timer_support_t*> (attached->get_extension (attached, CLAP_EXT_TIMER_SUPPORT));

        for (auto id : due)
        {
            bool stillRegistered;

            {
                std::lock_guard<std::mutex> l (lock);
                stillRegistered = std::any_of (activeTimers.begin(), activeTimers.end(), [id] (auto& t) { return t.id == id; });
            }

            if (stillRegistered && timerExtension != nullptr && timerExtension->on_timer != nullptr)
            {
                timerExtension->on_timer (attached, id);
                ++callbacks;
            }
        }
    }

    // Ready file descriptors, polled without waiting; each is looked up
    // again before its call, as the timers are.
    std::vector<pollfd> polled;

    {
        std::lock_guard<std::mutex> l (lock);

        for (auto& [fd, flags] : registeredFDs)
        {
            // The error flag needs no event here, because poll reports errors, hang-ups and
            // invalid descriptors unasked. A descriptor registered for errors alone is polled with
            // 0.
            short events = 0;

            if ((flags & CLAP_POSIX_FD_READ) != 0)     events |= POLLIN;
            if ((flags & CLAP_POSIX_FD_WRITE) != 0)    events |= POLLOUT;

            polled.push_back ({ fd, events, 0 });
        }
    }

    // The timeout of 0 returns at once. A result of 0 or a failed poll skips this part until the
    // next round.
    if (! polled.empty() && ::poll (polled.data(), polled.size(), 0) > 0)
    {
        auto* fdExtension = static_cast<const clap_plugin_posix_fd_support_t*> (attached->get_extension (attached, CLAP_EXT_POSIX_FD_SUPPORT));

        for (auto& p : polled)
        {
            if (p.revents == 0)
                continue;

            clap_posix_fd_flags_t flags = 0;

            // A hang-up is passed on as readable, so that the plug-in reads and meets the end of
            // the stream. A closed pipe with POLLIN and POLLHUP thus gives the read flag alone;
            // with POLLERR it gives read and error.
            if ((p.revents & (POLLIN | POLLHUP)) != 0)      flags |= CLAP_POSIX_FD_READ;
            if ((p.revents & POLLOUT) != 0)                 flags |= CLAP_POSIX_FD_WRITE;
            if ((p.revents & (POLLERR | POLLNVAL)) != 0)    flags |= CLAP_POSIX_FD_ERROR;

            bool stillRegistered;

            {
                std::lock_guard<std::mutex> l (lock);
                stillRegistered = std::any_of (registeredFDs.begin(), registeredFDs.end(), [&] (auto& r) { return r.first == p.fd; });
            }

            if (stillRegistered && fdExtension != nullptr && fdExtension->on_fd != nullptr)
            {
                fdExtension->on_fd (attached, p.fd, flags);
                ++fdCallbackCount;
                ++callbacks;
            }
        }
    }

    // The flag is cleared before the call, so a request made inside on_main_thread is kept for the
    // next pump() and not lost, and a plug-in that keeps asking cannot hold this round forever.
    if (callbackPending.exchange (false) && attached->on_main_thread != nullptr)
    {
        attached->on_main_thread (attached);
        ++callbacks;
    }

    return callbacks;
}

// Pumps at least once, even for a duration of 0, since the time is tested after the round. A slow
// plug-in callback can make it last longer than asked.
void Host::pumpFor (std::chrono::milliseconds duration)
{
    auto end = std::chrono::steady_clock::now() + duration;

    do
    {
        pump();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    while (std::chrono::steady_clock::now() < end);
}

// Tests the condition before the time, so a change made by the last round still counts. With a
// condition that holds already, or a limit of 0, it returns without pumping. The limit cannot
// interrupt a callback that hangs.
bool Host::pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeLimit)
{
    auto end = std::chrono::steady_clock::now() + timeLimit;

    for (;;)
    {
        if (condition())
            return true;

        if (std::chrono::steady_clock::now() >= end)
            return false;

        pump();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

//==============================================================================
namespace
{
    constexpr size_t maxEventBytes = 512;
    constexpr size_t inputStorageBytes = 1u << 20;
    constexpr size_t outputStorageBytes = 256u << 10;
    // Rounds a size up so that the next event in the storage starts aligned for its type. With an
    // alignment of 16, 40 bytes take 48, and 48 stay 48.
    constexpr size_t slot (size_t bytes)   { return (bytes + alignof (std::max_align_t) - 1) / alignof (std::max_align_t) * alignof (std::max_align_t); }

    template <typename EventType>
    EventType makeEvent (uint32_t time, uint16_t type)
    {
        EventType e;
        // Zeroes the padding and the fields that a caller does not set. header.size holds the size
        // of the whole event, which add() relies on to copy it.
        std::memset (&e, 0, sizeof (e));
        e.header.size = sizeof (EventType);
        e.header.time = time;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = type;
        e.header.flags = 0;
        return e;
    }

    /// A note on or off with no note id.
    clap_event_note_t makeNoteEvent (uint32_t time, uint16_t type, int16_t port, int16_t channel, int16_t key, double velocity)
    {
        auto e = makeEvent<clap_event_note_t> (time, type);
        e.note_id = -1;
        e.port_index = port;
        e.channel = channel;
        e.key = key;
        e.velocity = velocity;
        return e;
    }
}

InputEvents::InputEvents()
{
    // Sized once and not resized by add(), so pointers handed out by get() stay good while events
    // are added. The element type gives the bytes the strictest standard alignment.
    storage.resize (inputStorageBytes / sizeof (std::max_align_t));
    offsets.reserve (8192);
    // The list leads back to this object by address, so it must not be moved or copied while a
    // plug-in uses the list.
    events.ctx = this;
    events.size = sizeOf;
    events.get = get;
}

// Takes the header of a larger event and copies header.size bytes from there, so the header must
// be the start of a complete event of that size. Events keep the order in which they were added;
// nothing sorts them by time.
void InputEvents::add (const clap_event_header_t& e)
{
    if (e.size < sizeof (clap_event_header_t) || e.size > maxEventBytes)
        throw std::invalid_argument ("an event of " + std::to_string (e.size) + " bytes");

    // Tests the rounded size, since that is what the event will occupy. Both checks throw before
    // the list is changed.
    if (used + slot (e.size) > inputStorageBytes)
        throw std::length_error ("too many input events for one list");

    std::memcpy (reinterpret_cast<char*> (storage.data()) + used, &e, e.size);
    offsets.push_back (used);
    used += slot (e.size);
}

void InputEvents::addParamValue (uint32_t time, clap_id param, double value)
{
    auto e = makeEvent<clap_event_param_value_t> (time, CLAP_EVENT_PARAM_VALUE);
    e.param_id = param;
    e.cookie = nullptr;
    // In CLAP, -1 stands for no particular note, port, channel or key, so the value applies to the
    // parameter as a whole.
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    add (e.header);
}

void InputEvents::addNoteOn (uint32_t time, int16_t port, int16_t channel, int16_t key, double velocity)
{
    // The event is a temporary that lives until the end of this statement; that is enough, because
    // add() copies it.
    add (makeNoteEvent (time, CLAP_EVENT_NOTE_ON, port, channel, key, velocity).header);
}

void InputEvents::addNoteOff (uint32_t time, int16_t port, int16_t channel, int16_t key, double velocity)
{
    add (makeNoteEvent (time, CLAP_EVENT_NOTE_OFF, port, channel, key, velocity).header);
}

void InputEvents::addMidi (uint32_t time, uint16_t port, uint8_t b0, uint8_t b1, uint8_t b2)
{
    auto e = makeEvent<clap_event_midi_t> (time, CLAP_EVENT_MIDI);
    e.port_index = port;
    e.data[0] = b0;
    e.data[1] = b1;
    e.data[2] = b2;
    add (e.header);
}

void InputEvents::addGesture (uint32_t time, clap_id param, bool begin)
{
    auto e = makeEvent<clap_event_param_gesture_t> (time, begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END);
    e.param_id = param;
    add (e.header);
}

// Forgets the events and keeps the memory, so a list can be refilled in an audio loop without new
// storage. Pointers from get() must not be used afterwards, as the next add() overwrites their
// bytes.
void InputEvents::clear()
{
    offsets.clear();
    used = 0;
}

uint32_t InputEvents::sizeOf (const clap_input_events_t* list)
{
    return static_cast<const InputEvents*> (list->ctx)->size();
}

const clap_event_header_t* InputEvents::get (const clap_input_events_t* list, uint32_t index)
{
    auto& self = *static_cast<const InputEvents*> (list->ctx);

    // An index past the end gets null, so a plug-in that reads too far is answered without
    // touching the storage.
    if (index >= self.offsets.size())
        return nullptr;

    return reinterpret_cast<const clap_event_header_t*> (reinterpret_cast<const char*> (self.storage.data()) + self.offsets[index]);
}

//==============================================================================
OutputEvents::OutputEvents (uint32_t maxEvents)  : capacity (maxEvents)
{
    storage.resize (outputStorageBytes / sizeof (std::max_align_t));
    // Room for the full number of events at once, so that tryPush() does not allocate on the audio
    // thread.
    offsets.reserve (capacity);
    events.ctx = this;
    events.try_push = tryPush;
}

bool OutputEvents::tryPush (const clap_output_events_t* list, const clap_event_header_t* e)
{
    auto& self = *static_cast<OutputEvents*> (list->ctx);

    // The null test comes first because the later ones read e->size. An event is refused, and
    // counted, when accepting is off, when the count or the bytes run out, or when its size cannot
    // be right.
    if (e == nullptr || ! self.accepting || self.offsets.size() >= self.capacity
         || e->size < sizeof (clap_event_header_t) || e->size > maxEventBytes
         || self.used + slot (e->size) > outputStorageBytes)
    {
        ++self.refused;
        return false;
    }

    // The bytes are copied, so the plug-in may build its event on the stack.
    std::memcpy (reinterpret_cast<char*> (self.storage.data()) + self.used, e, e->size);
    self.offsets.push_back (self.used);
    self.used += slot (e->size);
    return true;
}

// The pointer arithmetic itself has no bounds check; at() throws for an index past the end.
const clap_event_header_t& OutputEvents::header (uint32_t index) const
{
    return *reinterpret_cast<const clap_event_header_t*> (reinterpret_cast<const char*> (storage.data()) + offsets.at (index));
}

// Resets the count of refusals too, but leaves accepting as the test set it.
void OutputEvents::clear()
{
    offsets.clear();
    used = 0;
    refused = 0;
}

// Gives each event as a short text that a test can compare: parameter 2 set to -6 at frame 0 reads
// "param_value@0 2=-6", and three MIDI bytes read like "midi@0 90 3c 64". Types without a case of
// their own show just their number and time.
std::vector<std::string> OutputEvents::describe() const
{
    std::vector<std::string> result;

    for (uint32_t i = 0; i < size(); ++i)
    {
        auto& h = header (i);
        char text[128];

        switch (h.type)
        {
            case CLAP_EVENT_PARAM_VALUE:
            {
                auto& v = as<clap_event_param_value_t> (i);
                std::snprintf (text, sizeof (text), "param_value@%u %u=%g", h.time, v.param_id, v.value);
                break;
            }
            case CLAP_EVENT_PARAM_GESTURE_BEGIN:
            case CLAP_EVENT_PARAM_GESTURE_END:
                std::snprintf (text, sizeof (text), "%s@%u %u", h.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "gesture_begin" : "gesture_end",
                               h.time, as<clap_event_param_gesture_t> (i).param_id);
                break;
            case CLAP_EVENT_MIDI:
            {
                auto& m = as<clap_event_midi_t> (i);
                std::snprintf (text, sizeof (text), "midi@%u %02x %02x %02x", h.time, m.data[0], m.data[1], m.data[2]);
                break;
            }
            case CLAP_EVENT_NOTE_ON:
            case CLAP_EVENT_NOTE_OFF:
            {
                auto& n = as<clap_event_note_t> (i);
                std::snprintf (text, sizeof (text), "%s@%u ch%d key%d vel%g", h.type == CLAP_EVENT_NOTE_ON ? "note_on" : "note_off",
                               h.time, n.channel, n.key, n.velocity);
                break;
            }
            default:
                std::snprintf (text, sizeof (text), "type%u@%u", h.type, h.time);
        }

        result.emplace_back (text);
    }

    return result;
}

//==============================================================================
void OutputStream::reset()
{
    // Connects the record to this object and reserves space; bytes already written and the call
    // count are left alone.
    bytes.reserve (1u << 16);
    streamRecord.ctx = this;
    streamRecord.write = write;
}

int64_t OutputStream::write (const clap_ostream_t* stream, const void* buffer, uint64_t size)
{
    auto& self = *static_cast<OutputStream*> (stream->ctx);
    // Counted before the checks, so refused calls count as well. The number is from 0: with
    // failAfterCalls at 2, two calls go through and the third and later ones fail.
    auto call = self.calls++;

    if (self.failAfterCalls && call >= *self.failAfterCalls)
        return -1;

    if (self.zeroAfterCalls && call >= *self.zeroAfterCalls)
        return 0;

    if (buffer == nullptr && size > 0)
        return -1;

    // Takes at most maxChunk bytes and says so: of 100 bytes with a chunk of 64 it takes 64, and
    // the plug-in has to offer the other 36 again.
    auto n = static_cast<size_t> (std::min<uint64_t> (size, self.maxChunk));
    auto* p = static_cast<const uint8_t*> (buffer);
    self.bytes.insert (self.bytes.end(), p, p + n);
    return static_cast<int64_t> (n);
}

InputStream::InputStream (std::string content, size_t chunk)
    : bytes (content.begin(), content.end()), maxChunk (chunk)
{
    reset();
}

InputStream::InputStream (std::vector<uint8_t> content, size_t chunk)
    : bytes (std::move (content)), maxChunk (chunk)
{
    reset();
}

// Connects the record to this object without rewinding the position.
void InputStream::reset()
{
    streamRecord.ctx = this;
    streamRecord.read = read;
}

int64_t InputStream::read (const clap_istream_t* stream, void* buffer, uint64_t size)
{
    auto& self = *static_cast<InputStream*> (stream->ctx);
    auto call = self.calls++;

    if (self.failAfterCalls && call >= *self.failAfterCalls)
        return -1;

    // The smallest of what was asked, the chunk and what is left: 10 bytes with a chunk of 4 are
    // read as 4, 4 and 2, and then 0 marks the end.
    auto n = static_cast<size_t> (std::min<uint64_t> ({ size, self.maxChunk, self.bytes.size() - self.position }));

    if (n > 0)
    {
        std::memcpy (buffer, self.bytes.data() + self.position, n);
        self.position += n;
        // With overclaim set, the answer names more bytes than were copied, while the position
        // moves by the true number. The 0 at the end is not raised.
        return static_cast<int64_t> (n + self.overclaim);
    }

    return 0;
}

//==============================================================================
StereoBlock::StereoBlock (uint32_t frames)
    : maxFrames (frames), inL (frames), inR (frames), outL (frames), outR (frames)
{
    // These pointers lead into the block's own vectors and arrays, so a copied or moved block
    // would still point at the old one.
    inputChannels[0] = inL.data();
    inputChannels[1] = inR.data();
    outputChannels[0] = outL.data();
    outputChannels[1] = outR.data();

    input.data32 = inputChannels;
    input.channel_count = 2;
    output.data32 = outputChannels;
    output.channel_count = 2;
}

// Fills in the process record for one call. The record belongs to the block, so the next prepare()
// overwrites it.
const clap_process_t* StereoBlock::prepare (uint32_t frames)
{
    if (frames > maxFrames)
        throw std::invalid_argument ("a block of " + std::to_string (frames) + " frames in buffers of " + std::to_string (maxFrames));

    // Fills the whole buffers and not just the frames asked for, so samples that the plug-in left
    // alone, also those past the block's end, still hold 1234.
    std::fill (outL.begin(), outL.end(), 1234.0f);
    std::fill (outR.begin(), outR.end(), 1234.0f);

    if (transport)
    {
        // Sets the part of the header that does not vary; tempo, position and flags are the test's
        // to fill in. Without a transport the plug-in gets null.
        transport->header.size = sizeof (clap_event_transport_t);
        transport->header.type = CLAP_EVENT_TRANSPORT;
        transport->header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    }

    process.steady_time = steadyTime;
    process.frames_count = frames;
    process.transport = transport ? &*transport : nullptr;
    process.audio_inputs = &input;
    process.audio_outputs = &output;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = inEvents.list();
    process.out_events = outEvents.list();
    // Moved on after it was stored, so a block gets the time of its first frame: after a block of
    // 32 frames, the next one's time is 32 higher.
    steadyTime += frames;
    return &process;
}

//==============================================================================
Instance::Instance (const Module& module, Host& h, bool initialise)  : host (h)
{
    auto* factory = module.factory();

    if (factory == nullptr)
        throw std::runtime_error (module.path + " has no plug-in factory");

    clapPlugin = factory->create_plugin (factory, host.record(), module.descriptor().id);

    if (clapPlugin == nullptr)
        throw std::runtime_error (module.path + ": create_plugin answered null");

    // Attached before init, so that host functions called during init already find the plug-in.
    host.attach (clapPlugin);

    // With initialise false the caller gets the plug-in as created and calls init() itself.
    if (initialise && ! init())
    {
        // The destructor will not run after the throw, so the plug-in is destroyed and detached
        // here.
        clapPlugin->destroy (clapPlugin);
        host.attach (nullptr);
        throw std::runtime_error (module.path + ": init answered false");
    }
}

// Goes back through the plug-in's states in the order CLAP asks for: stop processing, deactivate,
// destroy. Detaching makes later pumps return 0 at once, so they do not call into a destroyed
// plug-in.
Instance::~Instance()
{
    if (processing)
        stopProcessing();

    if (active)
        deactivate();

    clapPlugin->destroy (clapPlugin);
    host.attach (nullptr);
}

bool Instance::init()
{
    return clapPlugin->init (clapPlugin);
}

// A refused activation leaves active false, so the destructor does not deactivate a plug-in that
// was not activated.
bool Instance::activate (double sampleRate, uint32_t minFrames, uint32_t maxFrames)
{
    active = host.activatePlugin (clapPlugin, sampleRate, minFrames, maxFrames);
    return active;
}

void Instance::deactivate()
{
    if (clapPlugin->deactivate != nullptr)
        clapPlugin->deactivate (clapPlugin);

    active = false;
}

// A plug-in that refuses, or has no such function, counts as not processing, and the destructor
// then skips stopProcessing().
bool Instance::startProcessing()
{
    processing = clapPlugin->start_processing != nullptr && clapPlugin->start_processing (clapPlugin);
    return processing;
}

void Instance::stopProcessing()
{
    if (clapPlugin->stop_processing != nullptr)
        clapPlugin->stop_processing (clapPlugin);

    processing = false;
}

clap_process_status Instance::process (StereoBlock& block, uint32_t frames)
{
    // The calling thread becomes the host's audio thread before the plug-in runs, so the thread
    // check and the log are right within the call. Starting and stopping do not set it.
    host.setAudioThread (std::this_thread::get_id());
    return clapPlugin->process (clapPlugin, block.prepare (frames));
}

// Does nothing when the plug-in has no params extension. What the plug-in sends back is added to
// out, which is not cleared first.
void Instance::flush (const InputEvents& in, OutputEvents& out)
{
    if (auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS))
        params->flush (clapPlugin, in.list(), out.list());
}

// False means either that the plug-in cannot save or that its save failed, for instance because
// the stream was set to refuse; loadState() is alike.
bool Instance::saveState (OutputStream& stream)
{
    auto* state = extension<clap_plugin_state_t> (CLAP_EXT_STATE);
    return state != nullptr && state->save != nullptr && state->save (clapPlugin, stream.stream());
}

bool Instance::loadState (InputStream& stream)
{
    auto* state = extension<clap_plugin_state_t> (CLAP_EXT_STATE);
    return state != nullptr && state->load != nullptr && state->load (clapPlugin, stream.stream());
}

std::string Instance::saveStateText()
{
    OutputStream stream;

    if (! saveState (stream))
        throw std::runtime_error ("the state save failed");

    return stream.text();
}

// A small maxChunk hands the text over in pieces: with 1, the plug-in gets one byte per read and
// has to keep reading until 0.
bool Instance::loadStateText (const std::string& text, size_t maxChunk)
{
    InputStream stream (text, maxChunk);
    return loadState (stream);
}

// 0 stands for a missing extension or function as well as for a plug-in without parameters.
uint32_t Instance::paramCount() const
{
    auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    return params != nullptr && params->count != nullptr ? params->count (clapPlugin) : 0;
}

std::optional<clap_param_info_t> Instance::paramInfo (uint32_t index) const
{
    auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    clap_param_info_t info;
    // Filled with a pattern and not with zeros, so a field that the plug-in left unset does not
    // pass for a proper 0.
    std::memset (&info, 0xee, sizeof (info));

    if (params != nullptr && params->get_info != nullptr && params->get_info (clapPlugin, index, &info))
        return info;

    return {};
}

std::optional<double> Instance::paramValue (clap_id id) const
{
    auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    double value = 0;

    if (params != nullptr && params->get_value != nullptr && params->get_value (clapPlugin, id, &value))
        return value;

    return {};
}

std::optional<std::string> Instance::valueToText (clap_id id, double value, uint32_t bufferSize) const
{
    auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    // Filled with a character that is not zero, so a missing terminator is not hidden. The 16
    // spare bytes take a small overrun, and the minimum of 1 keeps the size sensible for 0.
    std::vector<char> buffer (std::max<uint32_t> (bufferSize, 1) + 16, '#');

    if (params == nullptr || params->value_to_text == nullptr || ! params->value_to_text (clapPlugin, id, value, buffer.data(), bufferSize))
        return {};

    if (bufferSize == 0)
        return std::string();

    // Looks for the terminator within bufferSize only: with a size of 4, "-6." and its zero give
    // three characters, and four characters without a zero give all four.
    return std::string (buffer.data(), strnlen (buffer.data(), bufferSize));
}

// An empty result means that the plug-in refused the text or cannot convert it; a converted 0
// comes back as a value.
std::optional<double> Instance::textToValue (clap_id id, const char* text) const
{
    auto* params = extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    double value = 0;

    if (params != nullptr && params->text_to_value != nullptr && params->text_to_value (clapPlugin, id, text, &value))
        return value;

    return {};
}

} // namespace clap_test
