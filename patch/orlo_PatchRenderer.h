#pragma once

// orlo::Patch::PatchRenderer: one built instance of a patch - its manifest,
// endpoints, program details and diagnostics, the live parameters, the
// AudioMIDIPerformer that renders audio, the views' endpoint listeners, the
// output-event thread that carries output events to the message thread, and
// processLock, the mutex held while a block is rendered.
//
// Ownership: always owned by a std::shared_ptr (a Build makes it, the patch
// installs it, a build or a posted hand-over may hold it for a moment). It
// owns its performer, its patch worker, its listeners and its threads; its
// parameters are shared with whoever holds them and keep only a weak
// reference back. The posted drain of output events holds only
// outputEventDrain, never the renderer, so it does nothing once the renderer
// is gone.
//
// Output events reach the views bounded in wall-clock time: the output-event
// thread keeps the latest outputEventsKeptPerEndpoint events of each event
// output endpoint that the message thread has not taken yet (past that a
// newer one replaces the oldest) and posts one drain at a time, which
// delivers all of them in order. In real-time playback that loses nothing,
// even with host blocks of several thousand frames; rendered faster than
// real time, or while the host does not serve the message thread, the
// message thread's work per drain is still at most that many messages per
// view and endpoint, and nothing piles up.
//
// Threads: `build` runs on the building thread (the message thread, or a
// build thread). The performer is then driven only by the audio thread,
// under processLock. The message thread takes processLock only to swap the
// engine performer (resetToInitialState) and to change the listeners.

#include "orlo_AudioMIDIPerformer.h"
#include "orlo_EndpointListeners.h"
#include "orlo_LatestValue.h"
#include "orlo_Patch.h"
#include "orlo_PatchParameter.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/threading/choc_TaskThread.h"
#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlo
{

/// Value templates for the timeline inputs of a patch, all members zero:
/// "TimeSignature" {numerator, denominator: int32}, "Tempo" {bpm: float32},
/// "TransportState" {flags: int32}, "Position" {frameIndex: int64,
/// quarterNote, barStartQuarterNote: float64}. A sender sets the members of
/// one template in place and posts it.
struct TimelineEventGenerator
{
    TimelineEventGenerator();

    choc::value::Value timeSignature, tempo, transportState, position;
};

struct Patch::PatchRenderer  : public std::enable_shared_from_this<PatchRenderer>
{
    /// An empty renderer whose output-event handler forwards to the patch.
    explicit PatchRenderer (Patch&);

    /// Deletes the patch worker, stops the watchdog, clears the output-event
    /// handler (posted events then do nothing), then joins the output-event
    /// thread before the performer goes. [message thread, or the build thread
    /// of a discarded build]
    ~PatchRenderer();

    PatchRenderer (const PatchRenderer&) = delete;
    PatchRenderer& operator= (const PatchRenderer&) = delete;

    using SourceTransformerFn = std::function<std::string (DiagnosticMessageList&, const std::string& fileName, const std::string& content)>;
    using EndpointListeners = orlo::EndpointListeners;

    /// Builds the program: loads it, scans the endpoints into parameters,
    /// maps the audio endpoints to the host channels and, when asked to link,
    /// links and starts a performer and gives every parameter its initial
    /// value. Parse and run-time errors become one error diagnostic in
    /// `errors`; the stop check may throw anything, which passes out.
    /// Must be owned by a shared pointer first. [build thread]
    void build (Engine&, LoadParams&, PlaybackParams, bool shouldLink,
                choc::com::Ptr<CacheDatabaseInterface> cacheToUse,
                const SourceTransformerFn&, const std::function<void()>& stopCheck,
                uint32_t eventQueueSize);

    bool loadProgram (Engine&, const PlaybackParams&, const SourceTransformerFn&, const std::function<void()>& stopCheck);
    void scanEndpointList (const Engine&);

    /// Maps the audio endpoints to the host's channels and connects the MIDI
    /// endpoints. [build thread]
    void connectPerformerEndpoints (const PlaybackParams&, AudioMIDIPerformer::Builder&);

    /// The view-side observer of an audio endpoint's frames, or null.
    std::shared_ptr<AudioMIDIPerformer::AudioDataListener> createAudioDataListener (const EndpointID&);

    /// Swaps in a fresh engine performer under processLock and sends every
    /// parameter's default. [message thread]
    void resetToInitialState();

    //==============================================================================
    // Value delivery (orlo_PatchParameter.cpp).

    /// Queues a parameter's new value for the audio thread (when there is a
    /// performer) and for the views (a value the client queue has no room
    /// for marks the parameter, whose current value then reaches the views).
    /// False when the performer refused it. [any thread]
    bool postParameterChange (const PatchParameterProperties&, uint32_t endpointHandle,
                              float value, int32_t rampFrames, uint32_t timeoutMs,
                              PatchParameter* = nullptr);

    /// A view's "send_value": a parameter is set through setValue, any other
    /// input gets an event or a value, echoed to its event monitors.
    /// [message thread]
    bool sendEventOrValueToPatch (ClientEventQueue&, const EndpointID&, const choc::value::ValueView&,
                                  int32_t rampFrames, uint32_t timeoutMs);

    /// One short MIDI message from the host to a MIDI input, echoed to the
    /// views that listen to that input. Allocates nothing; takes processLock
    /// briefly to read the listeners, so it must not be called with it held.
    /// [audio thread, between sub-blocks]
    bool sendMIDIInputEvent (ClientEventQueue&, const EndpointID&,
                             choc::midi::Message<choc::midi::ShortMIDIMessageStorage>, uint32_t timeoutMs);

    /// The host's transport position to the position input, if there is one.
    /// [audio thread]
    bool sendPosition (int64_t frameIndex, double quarterNote, double barStartQuarterNote, uint32_t timeoutMs);

    /// Queues the block's incoming MIDI for the views that listen to MIDI.
    /// [audio thread, with processLock held]
    void processMIDIBlock (const choc::audio::AudioMIDIBlockDispatcher::Block&);

    /// Starts the process watchdog with the patch's callback (see
    /// orlo_PatchFileChangeChecker.cpp). [message thread]
    void startInfiniteLoopCheck (std::function<void()> handleInfiniteLoop);

    /// The details of the first input, else output, endpoint with that ID.
    const EndpointDetails* findEndpointDetails (const EndpointID&) const;

    /// Adds a listener of the view to an audio or event endpoint (see
    /// orlo_EndpointListeners.h); false, adding nothing, for an unknown ID or
    /// a value endpoint. The same view, endpoint and reply type twice make two
    /// listeners. [message thread; takes processLock]
    bool startEndpointData (PatchView&, const EndpointID&, const std::string& replyType,
                            uint32_t granularity, bool fullAudioData);

    /// Removes the view's listeners of that endpoint and reply type; true when
    /// any was removed. [message thread; takes processLock]
    bool stopEndpointData (PatchView&, const EndpointID&, const std::string& replyType);

    //==============================================================================
    Patch& patch;
    PatchManifest manifest;
    DiagnosticMessageList errors;
    PlaybackParams playbackParams;
    choc::value::Value programDetails;
    std::vector<std::shared_ptr<PatchParameter>> parameterList;
    EndpointDetailsList inputEndpoints, outputEndpoints;
    double sampleRate = 0;
    double latency = 0;
    bool hasTimelineEndpoints = false;
    std::unique_ptr<PatchView> patchWorker;
    EndpointListeners endpointListeners;
    std::unique_ptr<AudioMIDIPerformer> performer;
    std::unordered_map<std::string, std::shared_ptr<PatchParameter>> parameterIDMap;
    choc::threading::ThreadSafeFunctor<std::function<void (uint64_t, std::string_view, const choc::value::ValueView&)>> outputEventHandler;

    /// How many output events of one endpoint wait for the message thread at
    /// most. Drains are posted every outputEventIntervalMs (10 ms), but a
    /// host hands the audio over in blocks: in real time at 48 kHz a block of
    /// 8192 frames holds 8.5 events of the waveform meter (one per 960
    /// frames), all of which arrive in one round of the output-event thread.
    /// Twice that leaves room for a message thread that comes a block late.
    /// (The engine's own lists hold 32 events per 512-frame piece; only
    /// faster than real time do that many reach this point, and then the
    /// latest ones are what a view shows.)
    static constexpr size_t outputEventsKeptPerEndpoint = 16;

    /// The latest output events of each event output endpoint that the
    /// message thread has not taken yet. Written by the output-event thread,
    /// taken by the message thread; its lock is held by those two threads
    /// only, never by the audio thread. One entry per event output, each with
    /// its ring of outputEventsKeptPerEndpoint slots, made before the
    /// output-event thread starts; the slots' values are overwritten in place,
    /// so in steady operation keeping an event allocates nothing.
    struct LatestOutputEvents
    {
        struct Event
        {
            uint64_t frame = 0;
            choc::value::Value value;
        };

        struct Entry
        {
            std::string endpointID;
            LatestItemsRing<Event> events { outputEventsKeptPerEndpoint };
        };

        /// One event taken by the message thread.
        struct Taken
        {
            std::string endpointID;
            uint64_t frame = 0;
            choc::value::Value value;
        };

        std::mutex lock;
        std::vector<Entry> entries;
        /// A drain has been posted to the message thread and has not started.
        std::atomic<bool> drainPosted { false };
        /// [output-event thread] Entries have changed since the last post,
        /// and when that post was.
        bool unposted = false;
        std::chrono::steady_clock::time_point lastDrainPost;
    };

    LatestOutputEvents latestOutputEvents;
    /// Delivers the pending entries of latestOutputEvents through
    /// outputEventHandler; cleared by the destructor. [message thread]
    choc::threading::ThreadSafeFunctor<std::function<void()>> outputEventDrain;
    choc::threading::TaskThread outputEventThread;
    choc::messageloop::Timer infiniteLoopCheckTimer;
    TimelineEventGenerator timelineEventGenerator;
    std::string timeSignatureEndpointID, tempoEndpointID, transportStateEndpointID, positionEndpointID;
    std::mutex processLock;

    /// How often the output-event thread carries output events to the
    /// message thread (sooner when the output queue is more than half full).
    static constexpr uint32_t outputEventIntervalMs = 10;

    /// A "Message" object whose int32 is overwritten for each host MIDI
    /// message, so that sending MIDI allocates nothing.
    choc::value::Value midiInputMessage;

    /// Takes the pending events out of latestOutputEvents, endpoint by
    /// endpoint in endpoint order, each endpoint's oldest first. Each value
    /// is a copy with "_type" added (see addTypeToValueAsProperty).
    /// [message thread]
    std::vector<LatestOutputEvents::Taken> takeLatestOutputEvents();

private:
    void sendOutputEventMessages();
};

/// A copy of the value; an object with a class name gets a member "_type"
/// holding that name.
choc::value::Value addTypeToValueAsProperty (const choc::value::ValueView&);

} // namespace orlo
