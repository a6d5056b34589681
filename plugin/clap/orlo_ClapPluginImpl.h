#pragma once

// orlo::plugin::clap::detail::Plugin::Impl: the running instance behind one
// CLAP plug-in record. It owns the patch with the environment that configures
// it, the caches that the extensions answer from, the editor-to-host queue, a
// state that arrived while the patch could not play, and the editor.
//
// Threads: the host's main thread (which is also the message thread) runs
// construction, activation, the state and parameter-info calls and the GUI;
// the audio thread runs process, start/stop-processing, reset, and flush while
// active. The caches change only while the host does not process (construction
// and activation). Cross-thread members: the editor-to-host queue (written on
// the main thread, read by process or flush) and the host-value guard.

#include "orlo_ClapGui.h"
#include "orlo_ClapPlugin.h"

#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchParameter.h"
#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_ThreadRoles.h"
#include "view/remote/orlo_ChannelWatch.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orlo::plugin
{
    struct FrequencyAndBlockSize
    {
        double frequency = 0;
        uint32_t blockSize = 0;
    };
}

namespace orlo::plugin::clap::detail
{

/// A half-open range of frames within a host block.
template <typename T>
struct Range
{
    T start {}, end {};
};

/// The truncating copy used for every fixed-size CLAP text field: the text's
/// bytes up to its first zero byte, at most size - 1 of them, then a zero;
/// nothing for a size of 0. Cuts by bytes.
void copyAndNullTerminateTruncatingIfNecessary (const std::string& text, char* destination, size_t destinationSize) noexcept;

/// Dispatches the message loop's pending work and due timers on the host's
/// main thread; a call made while one is dispatching does nothing. Every
/// choke point of a main-thread callback calls it at its end when the host
/// offers no timer. [main thread]
void serveMessageLoop() noexcept;

struct Plugin::Impl
{
    /// Loads the patch once at 44100 Hz and 128 frames and fills the
    /// parameter, audio-port and note-port caches. Throws what the patch and
    /// the environment throw. [main thread]
    Impl (const clap_host_t&, const std::filesystem::path& manifestPath, const Environment&);
    ~Impl();

    Impl (const Impl&) = delete;
    Impl& operator= (const Impl&) = delete;

    //==============================================================================
    // Life cycle.

    /// Reads the manifest afresh and loads it at the given rate and block
    /// size, keeping the current parameter values. True when the patch is
    /// then playable. [main thread]
    bool loadPatch (const std::filesystem::path&, FrequencyAndBlockSize);

    /// False for a sample rate that is not a positive finite number or a
    /// maximum frame count of 0, changing nothing; else reloads and tells the
    /// host. [main thread]
    bool clapPlugin_activate (double sampleRate, uint32_t minimumFrames, uint32_t maximumFrames);
    void clapPlugin_deactivate();                     ///< [main thread]
    bool clapPlugin_startProcessing();                ///< [audio thread]
    void clapPlugin_stopProcessing();                 ///< [audio thread]
    void clapPlugin_reset();                          ///< [audio thread]

    bool isPlayable() const;

    //==============================================================================
    // Ports and latency.
    void updateAudioPortInfoCachesFromLoadedPatch();
    void updateNotePortInfoCachesFromLoadedPatch();
    uint32_t getLatency() const;                      ///< [main thread]

    /// The latency extension's get: answers getLatency and remembers it as
    /// the latency the host knows. [main thread]
    uint32_t getLatencyForHost();

    /// Calls the host's latency changed only when the latency differs from
    /// the one the host last read or was told of. A host that has never read
    /// it is not told: hosts read the latency after activating anyway, and
    /// some answer changed by deactivating and activating the plug-in on
    /// the spot, which must not lead back here. [main thread]
    void tellHostIfLatencyChanged();

    //==============================================================================
    // Parameters.

    /// A stepped parameter's linear maps between its own range and CLAP's
    /// step range 0..steps (neither snaps nor clamps).
    struct MappingFunctions
    {
        float min = 0, max = 1, steps = 1;

        float toClap (float patchValue) const noexcept;
        float fromClap (float clapValue) const noexcept;
    };

    void updateParameterInfoCachesFromLoadedPatch();

    /// Applies a value from the host (in CLAP units) to the parameter, without
    /// echoing it back to the host. Non-finite values and unknown ids are
    /// ignored. [audio thread; main thread while inactive]
    void setParameterValue (uint32_t id, float value);

    bool clapParameters_getValue (clap_id, double*) const;                        ///< [main thread]
    bool clapParameters_valueToText (clap_id, double, char*, uint32_t) const;     ///< [main thread]
    bool clapParameters_textToValue (clap_id, const char*, double*) const;        ///< [main thread]
    /// Applies the input events at once and hands the queued editor changes
    /// to the host. [audio thread while active, else main thread]
    void clapParameters_flush (const clap_input_events_t*, const clap_output_events_t*);

    //==============================================================================
    // Editor-to-host queue: parameter gestures and values made on the main
    // thread, waiting for the host's next process or flush call.
    struct BeginGesture { uint32_t parameterID; };
    struct EndGesture   { uint32_t parameterID; };
    struct SendValue    { uint32_t parameterID; float value; };
    using QueueItem = std::variant<BeginGesture, EndGesture, SendValue>;

    /// A ring of fixed capacity with one reader at a time (process or flush,
    /// which the host never runs together). Pushes are serialised among
    /// themselves by a lock that the reader never takes, so any number of
    /// non-audio threads may push; the reader never waits.
    struct EditorToHostQueue
    {
        void reset (uint32_t capacity);
        bool push (const QueueItem&);       ///< false when full [any thread but the audio thread]
        bool pop (QueueItem&);              ///< false when empty [the reader]

    private:
        std::vector<QueueItem> slots;
        std::atomic<uint32_t> readPos { 0 }, writePos { 0 };
        std::mutex writerLock;
        uint32_t next (uint32_t i) const noexcept   { return i + 1 == slots.size() ? 0 : i + 1; }
    };

    /// The parameter callbacks: forward editor-side changes to the host.
    void parameterValueChanged (uint32_t id, float value);
    void parameterGesture (uint32_t id, bool isStart);
    void queueForHost (const QueueItem&);

    /// Offers every queued item to the host's output list, at time 0.
    void consumeEventsFromEditor (const clap_output_events_t&);

    //==============================================================================
    // State.
    struct StateCache
    {
        std::vector<uint8_t> data;          ///< the bytes as received (or as written for a snapshot)
        choc::value::Value state;           ///< parsed from data
    };

    bool clapState_save (const clap_ostream_t*);      ///< [main thread]
    bool clapState_load (const clap_istream_t*);      ///< [main thread]

    /// The patch's stored state as one line of JSON, members of "values" in
    /// key order so that equal states give equal bytes.
    std::string getStateAsJSON() const;

    /// Sets one parameter's value inside the pending state (and its bytes).
    void setPendingParameterValue (const std::string& endpointID, float value);

    /// An error in the host's log, when the host offers one. [main thread]
    void logError (const std::string& message) const;

    /// The longest run of writes that take no bytes before a save gives up.
    static constexpr int maxWritesWithoutProgress = 1000;

    //==============================================================================
    // Processing.
    clap_process_status clapPlugin_process (const clap_process_t*);

    /// Applies one core-space host event, checked against its size.
    void dispatchEvent (const clap_event_header_t&, Patch::PatchRenderer*);
    void dispatchTransport (const clap_event_transport_t&, Patch::PatchRenderer*);

    //==============================================================================
    // The message loop inside a host (see orlo_ClapPlugin.cpp).
    void startServingMessageLoop();
    void stopServingMessageLoop();
    bool servesMessageLoopByTimer() const noexcept    { return timerID.has_value(); }
    bool watchesChannelsThroughHost() const noexcept  { return channelWatcher != nullptr; }

    //==============================================================================
    /// An editor exists while editorOpen is set (from the GUI extension's
    /// create call to its destroy call, beside viewHolder); parameter
    /// callbacks forward editor changes to the host only then. hasEditor may
    /// be asked on any thread.
    void openEditor (ViewHolder&& holder)
    {
        viewHolder.emplace (std::move (holder));
        editorOpen.store (true, std::memory_order_release);
    }

    void closeEditor()
    {
        editorOpen.store (false, std::memory_order_release);
        viewHolder.reset();
    }

    bool hasEditor() const noexcept                    { return editorOpen.load (std::memory_order_acquire); }

    template <typename Extension>
    const Extension* getHostExtension (const char* id) const
    {
        if (host == nullptr || host->get_extension == nullptr)
            return nullptr;

        return static_cast<const Extension*> (host->get_extension (host, id));
    }

    //==============================================================================
    const clap_host_t* host;
    std::filesystem::path manifestPath;
    Environment environment;
    Patch patch;

    /// The thread that is applying a host value right now (none otherwise):
    /// a parameter callback on that thread is the echo of the host's value and
    /// is not sent back; changes made on other threads meanwhile still are.
    std::atomic<std::thread::id> hostValueThread {};

    std::vector<clap_param_info_t> parameterInfoCache;
    std::unordered_map<uint32_t, std::shared_ptr<PatchParameter>> parametersByID;
    std::unordered_map<uint32_t, MappingFunctions> mappingFunctionsByID;

    uint32_t hostNoteDialects = 0;
    std::vector<clap_note_port_info_t> noteInputPortInfoCache;
    std::vector<EndpointID> midiInputEndpointIDs;
    std::vector<clap_note_port_info_t> noteOutputPortInfoCache;
    std::vector<clap_audio_port_info_t> audioInputPortInfoCache;
    std::vector<clap_audio_port_info_t> audioOutputPortInfoCache;

    std::vector<const float*> inputChannelPointers;
    std::vector<float*> outputChannelPointers;
    /// Stand-ins for channels that the host fails to supply: silence to read,
    /// and a buffer to write into and discard. Sized at each load to at most
    /// maxStandInFrames, whatever the host's maximum block: while they are in
    /// use, longer ranges are rendered in pieces of their size.
    std::vector<float> silentInput, discardedOutput;
    /// The channel pointers of one piece while stand-ins are in use.
    std::vector<const float*> pieceInputPointers;
    std::vector<float*> pieceOutputPointers;

    /// The latency the host last read or was told of; -1 before it has read
    /// any. Main thread only; atomic so that a host asking on another
    /// thread cannot tear it.
    std::atomic<int64_t> latencyKnownToHost { -1 };

    FrequencyAndBlockSize lastActivation;
    std::atomic<bool> isActive { false };
    std::optional<StateCache> pendingState;
    EditorToHostQueue editorToHostQueue;

    std::optional<double> guiScale;
    std::optional<ViewHolder> viewHolder;
    std::atomic<bool> editorOpen { false };

    std::optional<clap_id> timerID;
    int wakeUpHandlerID = 0;
    /// Watches the editor channel's socket through the host's
    /// posix-fd-support, when it offers it (see orlo_ClapPlugin.cpp).
    std::unique_ptr<orlo::editor::channel_watch::Watcher> channelWatcher;
    orlo::detail::AudioThreadRole audioThread;

    static constexpr uint32_t editorToHostQueueCapacity = 8192;
    /// The longest range rendered at once over a stand-in channel: the piece
    /// size of the performer, so that a piece over stand-ins costs the
    /// engine no more than the performer's own pieces do, and activation
    /// allocates the same few kilobytes for any maximum block size.
    static constexpr uint32_t maxStandInFrames = 512;
    static constexpr uint32_t messageLoopTimerIntervalMs = 15;
};

} // namespace orlo::plugin::clap::detail
