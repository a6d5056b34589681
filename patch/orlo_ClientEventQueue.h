#pragma once

// orlo::Patch::ClientEventQueue: carries what the patch tells its views from
// the threads where it happens (the audio thread above all, and any thread
// that sets a parameter) to the message thread, and measures the CPU load of
// the audio callback for the "cpu_info" reports.
//
// Writers never wait: each item is a small binary record pushed into a byte
// FIFO (under the FIFO's spin flag), and a record that does not fit is
// dropped. A dispatch thread, woken when something is pending, posts one
// draining call to the message thread, which turns each record into a view
// message. The patch owns exactly one queue, made with it and kept across
// loads; the patch prepares it for each playable renderer it installs and
// stops it when it unloads.
//
// Records (byte 0 is the type; multi-byte fields little-endian, unaligned):
//   0 parameter value  [0][value f32][endpoint ID bytes]
//   1 audio min/max    [1][view ID u16][channels c u16][c x (min f32, max f32)][reply type]
//   2 audio full data  [2][view ID u16][channels c u8][frames f u16][c x f f32, channel after channel][reply type]
//   3 endpoint event   [3][view ID u16][reply type length L u8, 0 = 256][L bytes reply type][serialised value]
// Reply types must be 1 to 256 bytes long for records 1 to 3; records with
// an empty or longer reply type are refused (a length byte of 0 means 256).
//
// What the audio thread produces per block of audio time (level reports and
// the load) does not go through the FIFO: each audio level monitor keeps its
// latest report and the queue its latest load level, a newer one replacing
// one not yet delivered, so that the message thread's work per drain stays
// the same at any render speed and nothing grows while the host does not
// serve the message thread. Parameter values are never dropped: a value the
// FIFO has no room for marks its parameter, and the drains send the views
// that parameter's current value until the FIFO carries none of its older
// values. Drains are posted at most once per minDrainInterval, and a drain
// stops after drainTimeBudget of work, leaving the rest to the next one.

#include "orlo_LatestValue.h"
#include "orlo_Patch.h"
#include "orlo_PatchView.h"

#include "choc/containers/choc_VariableSizeFIFO.h"
#include "choc/threading/choc_TaskThread.h"
#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace orlo
{

struct PatchParameter;

namespace MIDIEvents
{
    /// The serialised form of a "Message" object {"message": int32}, made
    /// once, with a pointer to its int32 so that a packed short message can be
    /// written in place: copying the bytes then gives the serialised form of
    /// that message without any allocation.
    struct SerialisedShortMIDIMessage
    {
        SerialisedShortMIDIMessage();

        /// Writes byte0 << 16 | byte1 << 8 | byte2 into the int32.
        void setMessage (uint32_t packedMessage) noexcept;

        const void* data() const noexcept       { return bytes.data(); }
        uint32_t size() const noexcept          { return static_cast<uint32_t> (bytes.size()); }

        std::vector<uint8_t> bytes;
        uint8_t* messageData = nullptr;   ///< where the int32 lies inside `bytes`
    };
}

struct Patch::ClientEventQueue
{
    /// Leaves the queue inactive until prepare(): it accepts nothing before
    /// then. Allocates its FIFO here, once. [message thread]
    explicit ClientEventQueue (Patch&);

    /// Stops the dispatch thread; records still queued are never delivered.
    /// [message thread]
    ~ClientEventQueue();

    ClientEventQueue (const ClientEventQueue&) = delete;
    ClientEventQueue& operator= (const ClientEventQueue&) = delete;

    /// Starts a playback period at the given rate: resets the load
    /// measurement, discards every record still queued, installs the
    /// draining function and (re)starts the dispatch thread.
    /// [message thread, while the host does not process]
    void prepare (double sampleRate);

    /// Clears the draining function (posted calls become no-ops) and stops
    /// and joins the dispatch thread. Harmless when not running.
    /// [message thread]
    void stop();

    //==============================================================================
    // Writers. None of them waits, locks (other than the FIFO's spin flag) or
    // allocates, unless its comment says so; each returns false when the
    // record was dropped.

    /// A type-0 record; the caller wakes the dispatch thread. With the
    /// parameter given, a value that does not fit marks it, so that the
    /// views still get its current value; false only when the queue does not
    /// accept records (or, without a parameter, when the record was dropped).
    /// [any thread]
    bool postParameterValue (std::string_view endpointID, float value, PatchParameter* = nullptr) noexcept;

    /// Minimum and maximum per channel: frame 0 of each channel of `buffer`
    /// is the minimum, frame 1 the maximum. [audio thread]
    template <typename Buffer>
    bool postAudioMinMax (const PatchView&, std::string_view replyType, const Buffer& buffer) noexcept;

    /// Every frame of `buffer`, channel after channel. [audio thread]
    template <typename Buffer>
    bool postAudioFullData (const PatchView&, std::string_view replyType, const Buffer& buffer) noexcept;

    /// An event value for one view, serialised. Serialising may allocate, so
    /// this is not for the audio thread. [message thread or a build thread]
    bool postEndpointEvent (const PatchView&, std::string_view replyType, const choc::value::ValueView&);

    /// A MIDI message for one view, as a "Message" object, written from the
    /// pre-serialised `midiMessage`. [audio thread]
    bool postMIDIEvent (const PatchView&, std::string_view replyType, uint32_t packedMessage) noexcept;

    /// Marks records as pending: the next end of an audio block wakes the
    /// dispatch thread. [any thread]
    void setEventsPending() noexcept    { eventsPending.store (true, std::memory_order_release); }

    /// Wakes the dispatch thread now. [any thread]
    void triggerDispatch() noexcept     { dispatchThread.trigger(); }

    //==============================================================================
    /// At the start of each sub-block, before processLock is taken: reads the
    /// requested report interval, starts the block's timing (or, with
    /// reports off, forgets the measurement) and zeroes framesInBlock.
    /// [audio thread]
    void startOfProcessCallback() noexcept;

    /// At the end of each rendered sub-block, with processLock held and the
    /// sub-block's frames added to framesInBlock: measures and reports the
    /// load, then wakes the dispatch thread if anything is pending.
    /// [audio thread]
    void endOfProcessCallback() noexcept;

    /// The measurement step of endOfProcessCallback for a sub-block that took
    /// `elapsedSeconds`; a sub-block of 0 frames measures nothing.
    /// [audio thread]
    void measureLoad (double elapsedSeconds) noexcept;

    /// Drains the records present and turns each into view messages, then
    /// delivers the latest level reports, the latest load level and the
    /// current values of parameters whose values did not fit. Stops once
    /// drainTimeBudget has passed (after minRecordsPerDrain records at
    /// least), leaving the records left to the next drain. Every
    /// record taken is consumed: one whose delivery throws is lost for the
    /// view that threw, and nothing escapes. [message thread]
    void dispatchClientEvents();

    //==============================================================================
    Patch& patch;
    choc::fifo::VariableSizeFIFO fifo;
    choc::threading::TaskThread dispatchThread;
    choc::threading::ThreadSafeFunctor<std::function<void()>> dispatchCallback;
    MIDIEvents::SerialisedShortMIDIMessage midiMessage;   ///< written only by the audio thread
    std::atomic<bool> eventsPending { false };
    uint32_t framesInBlock = 0;
    std::function<void (float)> cpuLevelCallback;
    /// The latest load level not yet delivered.
    LatestValueSlot latestCPULevel;
    std::atomic<uint32_t> framesPerCallback { 0 };   ///< requested report interval in frames; 0 = off
    double secondsPerFrame = 0;
    std::chrono::steady_clock::time_point blockStartTime;
    double smoothedLoad = 0;
    uint32_t framesSinceReport = 0;
    uint32_t blockFramesPerCallback = 0;
    float lastReportedLevel = 0;
    uint32_t checksSinceReport = 0;

    /// Records are accepted only between prepare() and stop(), so that a
    /// queue that has not been prepared for playback delivers nothing.
    std::atomic<bool> accepting { false };
    /// A draining call has been posted and has not started yet.
    std::atomic<bool> drainPosted { false };

    static constexpr uint32_t fifoSize = 65536;
    /// How long one drain may deliver records before it leaves the rest to
    /// the next one, so that one call on the message thread stays short.
    static constexpr std::chrono::milliseconds drainTimeBudget { 2 };
    /// How many records a drain delivers before it looks at the time.
    static constexpr uint32_t minRecordsPerDrain = 64;
    /// The shortest time between two posted drains.
    static constexpr std::chrono::milliseconds minDrainInterval { 10 };
    static constexpr size_t maxReplyTypeLength = 256;

private:
    template <typename Writer>
    bool pushRecord (uint32_t size, Writer&&) noexcept;

    void dispatchRecord (const uint8_t* data, uint32_t size);
    void postDrain();
    void deliverLevelReports();
    void deliverCurrentValuesOfOverflowedParameters (bool tookEverything);

    /// [message thread] Parameters whose values did not all fit: their
    /// current value is sent after the drain that found them marked, and
    /// again after the next drain that takes every record it saw at its
    /// start (older records of theirs may still have been queued behind the
    /// first drain's).
    struct Resend
    {
        std::string endpointID;
        bool markedInThisDrain = false;
    };

    std::vector<Resend> parametersToResend;

    /// [dispatch thread] When the last drain was posted.
    std::chrono::steady_clock::time_point lastDrainPostTime;
    void deliverToView (PatchView&, std::string_view type, const choc::value::ValueView& message);
    void deliverToAllViews (std::string_view type, const choc::value::ValueView& message);
    PatchView* findView (uint16_t viewID) const;
};

//==============================================================================
// Implementation details follow.

namespace detail
{
    inline void writeLE16 (uint8_t* dest, uint16_t v) noexcept   { dest[0] = static_cast<uint8_t> (v); dest[1] = static_cast<uint8_t> (v >> 8); }
    inline void writeLE32 (uint8_t* dest, uint32_t v) noexcept   { for (int i = 0; i < 4; ++i) dest[i] = static_cast<uint8_t> (v >> (8 * i)); }

    inline void writeFloatLE (uint8_t* dest, float f) noexcept
    {
        uint32_t bits;
        std::memcpy (&bits, &f, 4);
        writeLE32 (dest, bits);
    }

    inline bool isUsableReplyType (std::string_view replyType) noexcept
    {
        return ! replyType.empty() && replyType.size() <= Patch::ClientEventQueue::maxReplyTypeLength;
    }
}

template <typename Writer>
bool Patch::ClientEventQueue::pushRecord (uint32_t size, Writer&& writer) noexcept
{
    if (! accepting.load (std::memory_order_acquire))
        return false;

    return fifo.push (size, [&] (void* dest) { writer (static_cast<uint8_t*> (dest)); });
}

template <typename Buffer>
bool Patch::ClientEventQueue::postAudioMinMax (const PatchView& view, std::string_view replyType, const Buffer& buffer) noexcept
{
    setEventsPending();

    if (! detail::isUsableReplyType (replyType))
        return false;

    const auto numChannels = static_cast<uint32_t> (buffer.getNumChannels());

    if (numChannels > 0xffff || buffer.getNumFrames() < 2)
        return false;

    const auto size = static_cast<uint32_t> (5 + 8 * numChannels + replyType.size());

    return pushRecord (size, [&] (uint8_t* d)
    {
        d[0] = 1;
        detail::writeLE16 (d + 1, view.viewID);
        detail::writeLE16 (d + 3, static_cast<uint16_t> (numChannels));

        for (uint32_t c = 0; c < numChannels; ++c)
        {
            detail::writeFloatLE (d + 5 + 8 * c, static_cast<float> (buffer.getSample (c, 0)));
            detail::writeFloatLE (d + 9 + 8 * c, static_cast<float> (buffer.getSample (c, 1)));
        }

        std::memcpy (d + 5 + 8 * numChannels, replyType.data(), replyType.size());
    });
}

template <typename Buffer>
bool Patch::ClientEventQueue::postAudioFullData (const PatchView& view, std::string_view replyType, const Buffer& buffer) noexcept
{
    setEventsPending();

    if (! detail::isUsableReplyType (replyType))
        return false;

    const auto numChannels = static_cast<uint32_t> (buffer.getNumChannels());
    const auto numFrames = static_cast<uint32_t> (buffer.getNumFrames());

    if (numChannels > 0xff || numFrames > 0xffff)
        return false;

    const auto sampleBytes = static_cast<uint64_t> (4) * numChannels * numFrames;
    const auto size = 6 + sampleBytes + replyType.size();

    if (size >= fifoSize)
        return false;

    return pushRecord (static_cast<uint32_t> (size), [&] (uint8_t* d)
    {
        d[0] = 2;
        detail::writeLE16 (d + 1, view.viewID);
        d[3] = static_cast<uint8_t> (numChannels);
        detail::writeLE16 (d + 4, static_cast<uint16_t> (numFrames));
        auto samples = d + 6;

        for (uint32_t c = 0; c < numChannels; ++c)
            for (uint32_t f = 0; f < numFrames; ++f, samples += 4)
                detail::writeFloatLE (samples, static_cast<float> (buffer.getSample (c, f)));

        std::memcpy (samples, replyType.data(), replyType.size());
    });
}

} // namespace orlo
