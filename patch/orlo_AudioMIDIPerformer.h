#pragma once

// AudioMIDIPerformer drives one engine performer block by block: it feeds the
// host's input channels, the values and events queued for the audio thread
// and the block's MIDI to the engine, advances it in pieces of at most
// min (engine maximum block size, 512) frames, and hands back the output
// channels, the MIDI output and the output events.
//
//   AudioMIDIPerformer::Builder builder (engine, 65536);
//   builder.connectEndpoints (numInputChannels, numOutputChannels, makeListener);
//   builder.setEventOutputHandler ([&] { outputEventThread.trigger(); });
//   auto performer = builder.createPerformer();
//   performer->prepareToStart();
//   ...
//   performer->postValue (handle, choc::value::Value (0.5f), 0, 10);  // any thread
//   performer->process (block, true);                                 // audio thread
//   performer->handlePendingOutputEvents (handler);                    // output-event thread
//
// Ownership: the performer owns its engine, the engine performer, both
// queues, the value coercion and every scratch buffer; its copy functions and
// listeners are made by the Builder and live with it.
//
// Threads:
//   - process runs on the audio thread, with the renderer's process lock held
//     by the caller. In steady operation it neither allocates, locks nor
//     prints (it prints only when the engine throws).
//   - postEvent, postValue and postEventOrValue may be called from any
//     thread at once: the converted bytes are written straight into the
//     input queue item, under the queue's own writer flag, so posting
//     threads share no scratch. A post allocates nothing, except for an
//     object of the "_type" form, which is converted to a new object first.
//   - handlePendingOutputEvents runs on one thread at a time (the renderer's
//     output-event thread), the single reader of the output queue.
//   - Everything else (construction, the builder, prepareToStart) runs on the
//     thread that builds the patch, before the performer is shared.
//
// Queue items, little-endian, packed, each after the queue's own 32-bit size:
//   input:  [u32 endpoint handle][u32 type index, or 0x80000000 | ramp frames for a value][data]
//   output: [u32 endpoint handle][u32 type index][u64 frame number][data]
// Other code may push input items of that layout itself (the plug-in adapter
// does); the audio thread skips an item for an unknown endpoint or type
// index, or whose data is shorter than that data type.

#include "orlo_Engine.h"
#include "orlo_EndpointDetails.h"
#include "orlo_EndpointValueCoercion.h"
#include "orlo_ThreadRoles.h"

#include "choc/audio/choc_AudioMIDIBlockDispatcher.h"
#include "choc/audio/choc_MIDI.h"
#include "choc/audio/choc_SampleBuffers.h"
#include "choc/containers/choc_Value.h"
#include "choc/containers/choc_VariableSizeFIFO.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orlo
{

/// Float channels of a stream endpoint: 0 unless a stream; by its first data
/// type, float32 or float64: 1, a vector of them: its size, else 0.
uint32_t getNumFloatChannelsInStream (const EndpointDetails&);

/// float32, or a vector whose element type is float32.
bool isFloat32 (const choc::value::Type&);

//==============================================================================
class AudioMIDIPerformer
{
public:
    class Builder;

    /// Observer of one audio endpoint's frames, one piece at a time, on the
    /// audio thread: interleaved, stride = the endpoint's channel count. It
    /// must not allocate, lock or block.
    struct AudioDataListener
    {
        virtual ~AudioDataListener() = default;
        virtual void process (const choc::buffer::InterleavedView<float>&) = 0;
        virtual void process (const choc::buffer::InterleavedView<double>&) = 0;
    };

    using Block = choc::audio::AudioMIDIBlockDispatcher::Block;
    using CopyFunction = std::function<void (const Block&)>;
    using OutputEventHandler = std::function<void (uint64_t frame, std::string_view endpointID, const choc::value::ValueView&)>;

    /// The largest piece the performer renders at once.
    static constexpr uint32_t maxPieceSize = 512;

    /// [build thread] Takes over the engine and sizes both queues to
    /// eventQueueSize bytes. Made only by the Builder. May throw std::bad_alloc.
    AudioMIDIPerformer (Engine, uint32_t eventQueueSize);
    /// [build or message thread] Releases the engine performer, then the engine.
    ~AudioMIDIPerformer();

    AudioMIDIPerformer (const AudioMIDIPerformer&) = delete;
    AudioMIDIPerformer& operator= (const AudioMIDIPerformer&) = delete;

    /// [build thread, or the message thread under the process lock] Creates a
    /// new engine performer from the linked engine, replacing any previous
    /// one. False (and no performer) when the engine is not linked.
    bool prepareToStart();

    /// [audio thread, process lock held] Renders the block's frames, the
    /// frame count of its output view, in pieces. False, touching nothing,
    /// before prepareToStart succeeded; false when the engine threw (the text
    /// goes to standard error and the rest of the block is not rendered).
    /// replaceOutput false adds to the output channels instead. Never throws.
    bool process (const Block&, bool replaceOutput);

    /// [audio thread, process lock held] Resets the engine performer, which
    /// clears the signal's state (filters, meters) and keeps the values
    /// already applied; values and events still queued are applied with the
    /// next piece as usual. False, touching nothing, before prepareToStart
    /// succeeded; false when the engine threw (the text goes to standard
    /// error). Never throws.
    bool resetProcessingState();

    /// [any thread] Queues an event for an event input. False, queueing
    /// nothing, when the value fits none of the endpoint's data types or the
    /// handle is not an event input; when the queue stays full, false at once
    /// for timeoutMs 0, else after more than timeoutMs (retrying every 1 ms).
    /// Throws choc::value::Error for a string source without a dictionary.
    bool postEvent (uint32_t endpointHandle, const choc::value::ValueView&, uint32_t timeoutMs);

    /// [any thread] Queues a value for a value input, ramped over rampFrames
    /// frames (31 bits); as postEvent otherwise.
    bool postValue (uint32_t endpointHandle, const choc::value::ValueView&, uint32_t rampFrames, uint32_t timeoutMs);

    /// [any thread] postEvent for an event input, else postValue; false for an
    /// unknown endpoint ID.
    bool postEventOrValue (const EndpointID&, const choc::value::ValueView&, uint32_t rampFrames, uint32_t timeoutMs);

    /// [output-event thread] Calls the handler (frame number, endpoint ID,
    /// typed view of the data) for every output event queued so far; the view
    /// is valid only during the call.
    void handlePendingOutputEvents (OutputEventHandler&&);

    /// [any thread, while nobody processes] Forgets which thread processes,
    /// for a host that restarts processing on another thread. Only the debug
    /// check of the audio thread uses it.
    void resetAudioThread() noexcept            { audioThread.reset(); }

    //==============================================================================
    // The parts below are read (and some written) directly by the Builder,
    // the renderer, the process watchdog and the plug-in adapter, each as its
    // comment says.

    Engine engine;
    /// Empty until prepareToStart succeeds. [audio thread; replaced only under the process lock]
    Performer performer;
    /// Filled at construction, read-only afterwards.
    EndpointTypeCoercionHelperList coercion;

    std::vector<CopyFunction> inputCopyFunctions;
    std::vector<CopyFunction> outputReplaceFunctions;
    std::vector<CopyFunction> outputAddFunctions;
    std::vector<uint32_t> midiInputEndpoints;
    std::vector<uint32_t> midiOutputEndpoints;

    struct EventOutput
    {
        uint32_t handle = 0;
        std::string endpointID;
    };

    std::vector<EventOutput> eventOutputEndpoints;
    /// Every input endpoint's ID and handle (0 when the engine was not loaded).
    std::unordered_map<std::string, uint32_t> inputEndpointHandles;

    /// [any thread writes, the audio thread reads] Values and events for the engine.
    choc::fifo::VariableSizeFIFO inputEventQueue;
    /// [the audio thread writes, the output-event thread reads]
    choc::fifo::VariableSizeFIFO outputEventQueue;
    /// Called on the audio thread after a piece that produced output events.
    std::function<void()> outputEventHandler;

    std::vector<std::pair<choc::midi::ShortMessage, uint32_t>> midiOutputScratch;
    std::vector<float> inputScratch;
    std::vector<uint8_t> outputScratch;

    /// Frames rendered since construction; the base of output event frame numbers.
    uint64_t framesProcessed = 0;
    /// The piece size: the engine performer's maximum block size, 1 to 512.
    uint32_t maxBlockSize = 0;
    /// Incremented on entry to and exit from each piece: odd while rendering.
    /// [the audio thread writes, the watchdog reads]
    std::atomic<uint32_t> busyCounter { 0 };
    /// [watchdog only]
    uint32_t lastBusyCounterSeen = 0;
    int64_t lastBusyCounterTime = 0;

private:
    detail::AudioThreadRole audioThread;
    /// Forwards a piece's MIDI output to the whole block's callback, offset
    /// by the piece's start frame; made once so that pieces allocate nothing.
    const choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn* currentBlockMIDIOutput = nullptr;
    uint32_t currentPieceStart = 0;
    choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn pieceMIDIOutput;
    const choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn noMIDIOutput;

    void allocateScratch();
    bool processPiece (const Block&, bool replaceOutput);
    void applyQueuedInputs();
    void sendBlockMIDI (const Block&);
    void dispatchMIDIOutputEvents (const Block&);
    bool moveOutputEventsToQueue();
    bool pushInputItem (uint32_t handle, uint32_t word, const EndpointTypeCoercionHelperList::Conversion&,
                        const choc::value::ValueView&, uint32_t timeoutMs);
};

//==============================================================================
/// Makes an AudioMIDIPerformer for one engine and wires its endpoints into
/// the copy functions it runs per piece. Lives only during one renderer
/// build, on the thread that builds; destroyed before createPerformer, it
/// deletes the unfinished performer.
class AudioMIDIPerformer::Builder
{
public:
    using ListenerFactory = std::function<std::shared_ptr<AudioDataListener> (const EndpointID&)>;

    /// May throw std::bad_alloc.
    Builder (Engine, uint32_t eventQueueSize);

    /// Maps host channels to the engine's audio endpoints and connects its
    /// MIDI endpoints: input endpoint channels take host input channels in
    /// turn, across endpoints, until those run out (one host channel feeds
    /// them all); output endpoint channels likewise, except that a single
    /// mono output feeds the first two host channels, and with one host
    /// output channel every endpoint channel adds into it. The listener
    /// factory (may be empty, and may return null) gives each audio
    /// endpoint's listener.
    void connectEndpoints (uint32_t numInputChannels, uint32_t numOutputChannels, const ListenerFactory&);

    /// Host channels hostChannels[i] feed endpoint channels endpointChannels[i].
    /// False, adding nothing, for an endpoint without float channels.
    bool connectAudioInputTo (const std::vector<uint32_t>& hostChannels, const EndpointDetails&,
                              const std::vector<uint32_t>& endpointChannels, std::shared_ptr<AudioDataListener>);

    /// Endpoint channels endpointChannels[i] go to host channels hostChannels[i].
    bool connectAudioOutputTo (const EndpointDetails&, const std::vector<uint32_t>& endpointChannels,
                               const std::vector<uint32_t>& hostChannels, std::shared_ptr<AudioDataListener>);

    /// False for an endpoint that is not MIDI.
    bool connectMIDIInputTo (const EndpointDetails&);
    bool connectMIDIOutputTo (const EndpointDetails&);

    /// Sets the handler and lists the event outputs with non-zero handles;
    /// true when there are any (and the handler is set).
    bool setEventOutputHandler (std::function<void()>);

    /// Adds the clear action for unwritten host channels and hands the
    /// performer over; the builder is empty afterwards.
    std::unique_ptr<AudioMIDIPerformer> createPerformer();

    std::unique_ptr<AudioMIDIPerformer> result;
    /// One flag per host output channel that an output copy writes first.
    std::vector<bool> outputChannelsUsed;

private:
    template <typename SampleType>
    void addOutputCopyFunction (uint32_t handle, uint32_t numChannels, const std::vector<uint32_t>& endpointChannels,
                                const std::vector<uint32_t>& hostChannels, std::shared_ptr<AudioDataListener>);
    void createOutputChannelClearAction();
};

} // namespace orlo
