#pragma once

// A CLAP host for the tests. It loads Pentamor.clap by path with dlopen, as a
// real host does (the tests never link the adapter's code), creates plug-in
// instances with a host record whose extensions it records, and offers the
// pieces a test needs around them: event lists, state streams that move
// bytes in small pieces or fail, stereo process buffers and a main-thread
// pump that runs the host's timers and the plug-in's main-thread callbacks.
//
//   clap_test::Module module (clap_test::builtModulePath());
//   clap_test::Host host;
//   clap_test::Instance plugin (module, host);   // created and initialised
//   plugin.activate (48000, 32, 512);
//   clap_test::StereoBlock block (512);
//   block.inEvents.addParamValue (10, 2, -6.0);
//   plugin.process (block, 64);
//
// Threads: a Host, its Instance and the event lists and streams belong to the
// thread that made them (the test's main thread), except that Instance::process
// (and whatever a test calls on its audio thread) may run on another thread;
// the host's own callbacks may be called by the plug-in from any thread and
// record what they were called with under a short lock. Nothing that the
// plug-in can reach from its process call allocates: records, events and
// stream bytes go into storage reserved beforehand.

#include <clap/clap.h>

#include <cstddef>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace clap_test
{

/// The path of the Pentamor.clap that this build made.
std::string builtModulePath();

//==============================================================================
/// One loaded module: dlopen'd, its `clap_entry` found and initialised.
/// Destruction calls the entry's deinit and closes the module; every instance
/// made from it must be destroyed first.
///
/// By default the module stays mapped after it is closed (RTLD_NODELETE), as
/// in a host that caches its plug-ins, so that the tests of one executable
/// share one copy of it; with `unmapOnClose` the close unmaps it where the
/// module allows that (only a first load in the process can, and Pentamor.clap
/// is itself linked to stay mapped).
class Module
{
public:
    /// Loads the module and calls init with its path. Throws std::runtime_error
    /// (with dlerror's text) when it cannot be opened, has no `clap_entry`, or
    /// its init answers false.
    explicit Module (const std::string& path, bool unmapOnClose = false);
    ~Module();

    Module (const Module&) = delete;
    Module& operator= (const Module&) = delete;

    const clap_plugin_entry_t& entry() const    { return *entryPoint; }

    /// The plug-in factory (get_factory with "clap.plugin-factory"), or null.
    const clap_plugin_factory_t* factory() const;

    /// The first descriptor of the factory; throws when there is none.
    const clap_plugin_descriptor_t& descriptor() const;

    const std::string path;

private:
    void* handle = nullptr;
    const clap_plugin_entry_t* entryPoint = nullptr;
};

//==============================================================================
/// One call the plug-in made to the host: the function (for example
/// "params.rescan"), its integer argument when it has one, and the thread.
struct HostCall
{
    char what[48] {};
    uint64_t arg = 0;
    bool hasArg = false;
    bool onMainThread = false;
    bool onAudioThread = false;
    std::string text;   ///< the message of a log call

    /// "what" or "what(arg)", the form tests compare with.
    std::string describe() const;
};

/// Which extensions the host offers, and what some of them answer.
struct HostOptions
{
    bool timerSupport = true, threadCheck = true, log = true, params = true, latency = true,
         audioPorts = true, notePorts = true, state = true;

    /// Offers "clap.posix-fd-support": pump() then polls the registered file
    /// descriptors (without waiting) and calls on_fd for each ready one.
    bool posixFdSupport = true;

    /// What audio-ports' is_rescan_flag_supported answers (for every flag).
    bool audioPortsRescanFlagsSupported = true;

    /// What note-ports' supported_dialects answers.
    uint32_t noteDialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;

    /// The CLAP version the host record reports.
    clap_version_t version = CLAP_VERSION_INIT;

    /// Logs are also written to standard error when set.
    bool echoLogs = false;

    /// As qtractor 0.9.31 does: latency.changed deactivates the attached
    /// plug-in and activates it again on the spot, with the settings of its
    /// last activation. Nested at most Host::maxReactivationDepth deep, so
    /// that a plug-in that recurses fails a test instead of overflowing the
    /// stack.
    bool reactivateOnLatencyChanged = false;
};

/// The host side of one plug-in instance. The thread that constructs it is the
/// host's main thread; the audio thread is whichever thread last ran
/// Instance::process (or was named with setAudioThread).
class Host
{
public:
    explicit Host (HostOptions = {});
    ~Host();

    Host (const Host&) = delete;
    Host& operator= (const Host&) = delete;

    /// The record handed to create_plugin.
    const clap_host_t* record() const   { return &hostRecord; }

    /// The instance whose timers and main-thread callbacks pump() runs.
    void attach (const clap_plugin_t* plugin)   { attached = plugin; }

    //==============================================================================
    /// Every call recorded since the last takeCalls (thread checks and
    /// extension queries are not recorded, see the counters below).
    std::vector<HostCall> calls() const;
    std::vector<HostCall> takeCalls();

    /// describe() of each call, optionally only those whose name starts with
    /// the prefix (e.g. "params.").
    std::vector<std::string> callNames (const std::string& prefix = {}) const;
    size_t countCalls (const std::string& what) const;
    void clearCalls();

    /// The extension ids the plug-in asked get_extension for, in order.
    std::vector<std::string> extensionQueries() const;

    std::atomic<uint32_t> threadCheckCalls { 0 };

    /// Calls that came from a thread that the CLAP rules do not allow
    /// (request_flush, rescans, timers ... off the main thread).
    std::atomic<uint32_t> wrongThreadCalls { 0 };

    //==============================================================================
    /// Runs, on the calling (main) thread, every timer that is due, on_fd
    /// for every registered file descriptor that is ready, and the
    /// plug-in's on_main_thread when request_callback was called. Returns the
    /// number of plug-in callbacks it made.
    uint32_t pump();

    /// Pumps for the given time, sleeping about a millisecond between rounds.
    void pumpFor (std::chrono::milliseconds);

    /// Pumps until the condition holds or the time is up; the last answer.
    bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeLimit);

    /// The timers the plug-in has registered and not unregistered: id, period.
    std::vector<std::pair<clap_id, uint32_t>> timers() const;

    /// The file descriptors the plug-in has registered and not unregistered:
    /// fd, flags.
    std::vector<std::pair<int, uint32_t>> fds() const;

    /// How many on_fd calls pump() has made.
    uint32_t fdCallbacks() const    { return fdCallbackCount.load(); }

    bool callbackRequested() const    { return callbackPending.load(); }

    /// Activates the plug-in as this host: remembers the settings and counts
    /// the call (Instance::activate comes here). [main thread]
    bool activatePlugin (const clap_plugin_t*, double sampleRate, uint32_t minFrames, uint32_t maxFrames);

    /// Every activate call this host made, the nested ones included.
    uint32_t activations() const        { return activationCount; }

    /// The deepest nesting of activations seen (1 when none was nested).
    uint32_t deepestActivation() const  { return deepestNesting; }

    static constexpr uint32_t maxReactivationDepth = 16;

    void setAudioThread (std::thread::id id)    { audioThread.store (id); }
    std::thread::id mainThread() const          { return mainThreadID; }

    const HostOptions options;

private:
    struct Timer { clap_id id; uint32_t period; std::chrono::steady_clock::time_point due; };

    void record (const char* what, std::optional<uint64_t> arg = {}, const char* text = nullptr);
    bool isMain() const     { return std::this_thread::get_id() == mainThreadID; }
    bool isAudio() const    { return std::this_thread::get_id() == audioThread.load(); }
    static Host& from (const clap_host_t*);

    static const void* getExtension (const clap_host_t*, const char*);
    static void requestRestart (const clap_host_t*);
    static void requestProcess (const clap_host_t*);
    static void requestCallback (const clap_host_t*);

    clap_host_t hostRecord {};
    const clap_plugin_t* attached = nullptr;
    const std::thread::id mainThreadID;
    std::atomic<std::thread::id> audioThread {};
    std::atomic<bool> callbackPending { false };

    struct ActivationSettings { double sampleRate; uint32_t minFrames, maxFrames; };
    std::optional<ActivationSettings> lastActivation;
    uint32_t activationCount = 0, nesting = 0, deepestNesting = 0;

    mutable std::mutex lock;
    std::vector<HostCall> recorded;
    std::vector<std::array<char, 48>> queries;
    std::vector<Timer> activeTimers;
    clap_id nextTimerID = 1;
    std::vector<std::pair<int, uint32_t>> registeredFDs;
    std::atomic<uint32_t> fdCallbackCount { 0 };

    friend struct HostExtensions;
};

//==============================================================================
/// Input events for one process or flush call, in the order they were added
/// (a test may add them out of time order on purpose). Events are copied;
/// nothing is allocated while the plug-in reads them.
class InputEvents
{
public:
    InputEvents();

    void addParamValue (uint32_t time, clap_id param, double value);
    void addNoteOn (uint32_t time, int16_t port, int16_t channel, int16_t key, double velocity);
    void addNoteOff (uint32_t time, int16_t port, int16_t channel, int16_t key, double velocity);
    void addMidi (uint32_t time, uint16_t port, uint8_t b0, uint8_t b1, uint8_t b2);
    void addGesture (uint32_t time, clap_id param, bool begin);

    /// Any event, copied by its header's size (at most 512 bytes).
    void add (const clap_event_header_t&);

    void clear();
    uint32_t size() const   { return static_cast<uint32_t> (offsets.size()); }

    const clap_input_events_t* list() const     { return &events; }

private:
    static uint32_t sizeOf (const clap_input_events_t*);
    static const clap_event_header_t* get (const clap_input_events_t*, uint32_t);

    std::vector<std::max_align_t> storage;
    size_t used = 0;
    std::vector<size_t> offsets;
    clap_input_events_t events {};
};

/// Collects what the plug-in pushes. It accepts up to `capacity` events (and
/// 256 kB of them) and refuses the rest; push never allocates.
class OutputEvents
{
public:
    explicit OutputEvents (uint32_t capacity = 4096);

    const clap_output_events_t* list() const    { return &events; }

    uint32_t size() const   { return static_cast<uint32_t> (offsets.size()); }
    const clap_event_header_t& header (uint32_t index) const;

    template <typename EventType>
    const EventType& as (uint32_t index) const  { return *reinterpret_cast<const EventType*> (&header (index)); }

    /// How many pushes were refused since the last clear.
    uint32_t refused = 0;

    /// Makes every further push fail when false.
    bool accepting = true;

    void clear();

    /// "type@time" of each event, plus " id=value" for parameter values and
    /// " id" for gestures, e.g. "param_value@0 2=-6".
    std::vector<std::string> describe() const;

private:
    static bool tryPush (const clap_output_events_t*, const clap_event_header_t*);

    uint32_t capacity;
    std::vector<std::max_align_t> storage;
    size_t used = 0;
    std::vector<size_t> offsets;
    clap_output_events_t events {};
};

//==============================================================================
/// A host output stream that the plug-in's state save writes into. Each write
/// call takes at most `maxChunk` bytes (use small odd sizes to test that the
/// plug-in loops); `failAfterCalls` makes the call of that index (from 0) and
/// every later one answer -1; `zeroAfterCalls` makes them answer 0 (accepting
/// nothing, a stream that never makes progress).
class OutputStream
{
public:
    explicit OutputStream (size_t maxChunk = SIZE_MAX)  : maxChunk (maxChunk) { reset(); }

    const clap_ostream_t* stream() const    { return &streamRecord; }

    std::vector<uint8_t> bytes;
    size_t maxChunk;
    std::optional<uint32_t> failAfterCalls, zeroAfterCalls;
    uint32_t calls = 0;

    std::string text() const    { return std::string (bytes.begin(), bytes.end()); }

private:
    void reset();
    static int64_t write (const clap_ostream_t*, const void*, uint64_t);
    clap_ostream_t streamRecord {};
};

/// A host input stream that the plug-in's state load reads from, handing out
/// at most `maxChunk` bytes per call; `failAfterCalls` answers -1 from that
/// call on; `overclaim` makes every call that delivers bytes claim that many
/// more than it wrote (a misbehaving host).
class InputStream
{
public:
    explicit InputStream (std::string content = {}, size_t maxChunk = SIZE_MAX);
    InputStream (std::vector<uint8_t> content, size_t maxChunk = SIZE_MAX);

    const clap_istream_t* stream() const    { return &streamRecord; }

    std::vector<uint8_t> bytes;
    size_t position = 0, maxChunk;
    std::optional<uint32_t> failAfterCalls;
    uint64_t overclaim = 0;
    uint32_t calls = 0;

private:
    void reset();
    static int64_t read (const clap_istream_t*, void*, uint64_t);
    clap_istream_t streamRecord {};
};

//==============================================================================
/// Buffers and records for one process call on a stereo in, stereo out
/// plug-in: channel data of up to maxFrames frames, the audio buffer records,
/// the event lists and an optional transport. Input starts silent, output
/// is filled with a marker value (1234) before each call.
struct StereoBlock
{
    explicit StereoBlock (uint32_t maxFrames);

    StereoBlock (const StereoBlock&) = delete;
    StereoBlock& operator= (const StereoBlock&) = delete;

    /// Fills the process record for `frames` frames (at most maxFrames).
    const clap_process_t* prepare (uint32_t frames);

    const uint32_t maxFrames;
    std::vector<float> inL, inR, outL, outR;
    float* inputChannels[2] {};
    float* outputChannels[2] {};
    clap_audio_buffer_t input {}, output {};
    InputEvents inEvents;
    OutputEvents outEvents;
    std::optional<clap_event_transport_t> transport;
    int64_t steadyTime = 0;
    clap_process_t process {};
};

//==============================================================================
/// One plug-in instance of a module, created through the factory for the
/// module's first descriptor with the given host, attached to it and, unless
/// told otherwise, initialised. Destruction stops processing, deactivates and
/// destroys it as a host would.
class Instance
{
public:
    /// Throws std::runtime_error when the factory refuses or (with
    /// initialise true) init answers false.
    Instance (const Module&, Host&, bool initialise = true);
    ~Instance();

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    const clap_plugin_t* plugin() const     { return clapPlugin; }

    template <typename ExtensionType>
    const ExtensionType* extension (const char* id) const
    {
        return static_cast<const ExtensionType*> (clapPlugin->get_extension (clapPlugin, id));
    }

    bool init();
    bool activate (double sampleRate, uint32_t minFrames, uint32_t maxFrames);
    void deactivate();
    bool startProcessing();
    void stopProcessing();

    /// Runs the plug-in's process for `frames` frames of the block, on the
    /// calling thread, which the host takes as its audio thread.
    clap_process_status process (StereoBlock&, uint32_t frames);

    /// The parameters extension's flush with the events, on the calling thread.
    void flush (const InputEvents&, OutputEvents&);

    // The state extension.
    bool saveState (OutputStream&);
    bool loadState (InputStream&);
    std::string saveStateText();                 ///< throws when save fails
    bool loadStateText (const std::string&, size_t maxChunk = SIZE_MAX);

    // The parameters extension.
    uint32_t paramCount() const;
    std::optional<clap_param_info_t> paramInfo (uint32_t index) const;
    std::optional<double> paramValue (clap_id) const;
    std::optional<std::string> valueToText (clap_id, double value, uint32_t bufferSize = 256) const;
    std::optional<double> textToValue (clap_id, const char* text) const;

    bool isActive() const       { return active; }
    bool isProcessing() const   { return processing; }

    Host& host;

private:
    const clap_plugin_t* clapPlugin = nullptr;
    bool active = false, processing = false;
};

} // namespace clap_test
