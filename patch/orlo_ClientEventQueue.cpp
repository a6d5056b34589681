#include "orlo_ClientEventQueue.h"
#include "orlo_EndpointListeners.h"
#include "orlo_PatchParameter.h"
#include "orlo_PatchRenderer.h"
#include "orlo_PatchView.h"

#include "choc/gui/choc_MessageLoop.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace orlo
{

namespace
{
    uint16_t readLE16 (const uint8_t* d) noexcept   { return static_cast<uint16_t> (d[0] | (d[1] << 8)); }

    uint32_t readLE32 (const uint8_t* d) noexcept
    {
        return static_cast<uint32_t> (d[0]) | (static_cast<uint32_t> (d[1]) << 8)
             | (static_cast<uint32_t> (d[2]) << 16) | (static_cast<uint32_t> (d[3]) << 24);
    }

    float readFloatLE (const uint8_t* d) noexcept
    {
        auto bits = readLE32 (d);
        float f;
        std::memcpy (&f, &bits, 4);
        return f;
    }

    // Counts the bytes of a serialised value without storing them.
    struct ByteCounter
    {
        size_t size = 0;
        void write (const void*, size_t n) noexcept   { size += n; }
    };
}

//==============================================================================
MIDIEvents::SerialisedShortMIDIMessage::SerialisedShortMIDIMessage()
{
    auto message = choc::value::createObject ("Message", "message", static_cast<int32_t> (0x900000));
    auto serialised = message.serialise();
    bytes = std::move (serialised.data);

    // The packed data follows the type description, and the object's only
    // member is the int32, so it occupies the last four bytes.
    messageData = bytes.data() + bytes.size() - 4;
}

void MIDIEvents::SerialisedShortMIDIMessage::setMessage (uint32_t packedMessage) noexcept
{
    detail::writeLE32 (messageData, packedMessage);
}

//==============================================================================
Patch::ClientEventQueue::ClientEventQueue (Patch& p)  : patch (p)
{
    fifo.reset (fifoSize);

    // The load is reported per block of audio time: only the latest level
    // waits for the message thread.
    cpuLevelCallback = [this] (float level)
    {
        if (accepting.load (std::memory_order_acquire))
            latestCPULevel.store (level);

        setEventsPending();
    };
}

Patch::ClientEventQueue::~ClientEventQueue()
{
    stop();
}

void Patch::ClientEventQueue::prepare (double sampleRate)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    secondsPerFrame = sampleRate > 0 ? 1.0 / sampleRate : 0.0;
    smoothedLoad = 0;
    framesSinceReport = 0;

    // Emptied as its reader would empty it: another thread may be pushing
    // (a build running on a build thread sets its parameters), and resetting
    // the positions under a writer would corrupt the FIFO.
    fifo.popAllAvailable ([] (const void*, uint32_t) {});
    eventsPending.store (false, std::memory_order_release);
    drainPosted.store (false, std::memory_order_release);
    latestCPULevel.clear();
    parametersToResend.clear();

    dispatchCallback = [this] { dispatchClientEvents(); };

    // One draining call at a time waits on the message thread: while one is
    // posted and has not started, further wake-ups post nothing (it will take
    // their records too), so writers that wake the thread faster than the
    // message thread runs cannot flood its queue.
    //
    // Drains are posted at most once per minDrainInterval, so that the
    // message thread's work stays the same however fast the audio thread
    // renders: what arrives meanwhile waits in the FIFO and the latest-value
    // slots and goes with the next drain.
    dispatchThread.start (0, [this]
    {
        if (drainPosted.load (std::memory_order_acquire))
            return;   // the drain still to come takes it

        auto wait = lastDrainPostTime + minDrainInterval - std::chrono::steady_clock::now();

        if (wait > std::chrono::steady_clock::duration::zero())
            std::this_thread::sleep_for (wait);

        lastDrainPostTime = std::chrono::steady_clock::now();
        postDrain();
    });

    accepting.store (true, std::memory_order_release);
}

void Patch::ClientEventQueue::postDrain()
{
    // [dispatch thread]
    if (! drainPosted.exchange (true, std::memory_order_acq_rel))
        choc::messageloop::postMessage ([callback = dispatchCallback] { callback(); });
}

void Patch::ClientEventQueue::stop()
{
    accepting.store (false, std::memory_order_release);
    dispatchCallback.reset();
    dispatchThread.stop();
}

//==============================================================================
bool Patch::ClientEventQueue::postParameterValue (std::string_view endpointID, float value, PatchParameter* parameter) noexcept
{
    if (! accepting.load (std::memory_order_acquire))
        return false;

    bool pushed = endpointID.size() < fifoSize
                    && pushRecord (static_cast<uint32_t> (5 + endpointID.size()), [&] (uint8_t* d)
                       {
                           d[0] = 0;
                           detail::writeFloatLE (d + 1, value);
                           std::memcpy (d + 5, endpointID.data(), endpointID.size());
                       });

    if (pushed || parameter == nullptr)
        return pushed;

    // No room: the views will be sent the parameter's current value instead.
    parameter->viewValueDropped.store (true, std::memory_order_release);
    return true;
}

bool Patch::ClientEventQueue::postEndpointEvent (const PatchView& view, std::string_view replyType,
                                                 const choc::value::ValueView& value)
{
    if (! detail::isUsableReplyType (replyType))
    {
        setEventsPending();
        return false;
    }

    auto serialised = value.serialise();
    const auto size = 4 + replyType.size() + serialised.data.size();
    bool pushed = false;

    if (size < fifoSize)
    {
        pushed = pushRecord (static_cast<uint32_t> (size), [&] (uint8_t* d)
        {
            d[0] = 3;
            detail::writeLE16 (d + 1, view.viewID);
            d[3] = static_cast<uint8_t> (replyType.size() & 0xff);
            std::memcpy (d + 4, replyType.data(), replyType.size());
            std::memcpy (d + 4 + replyType.size(), serialised.data.data(), serialised.data.size());
        });
    }

    setEventsPending();
    return pushed;
}

bool Patch::ClientEventQueue::postMIDIEvent (const PatchView& view, std::string_view replyType, uint32_t packedMessage) noexcept
{
    bool pushed = false;

    if (detail::isUsableReplyType (replyType))
    {
        midiMessage.setMessage (packedMessage);
        const auto size = static_cast<uint32_t> (4 + replyType.size() + midiMessage.size());

        pushed = pushRecord (size, [&] (uint8_t* d)
        {
            d[0] = 3;
            detail::writeLE16 (d + 1, view.viewID);
            d[3] = static_cast<uint8_t> (replyType.size() & 0xff);
            std::memcpy (d + 4, replyType.data(), replyType.size());
            std::memcpy (d + 4 + replyType.size(), midiMessage.data(), midiMessage.size());
        });
    }

    setEventsPending();
    return pushed;
}

//==============================================================================
void Patch::ClientEventQueue::startOfProcessCallback() noexcept
{
    ORLO_ASSERT_AUDIO_THREAD (patch.audioThread);
    blockFramesPerCallback = framesPerCallback.load (std::memory_order_relaxed);

    if (blockFramesPerCallback != 0)
    {
        blockStartTime = std::chrono::steady_clock::now();
    }
    else
    {
        smoothedLoad = 0;
        framesSinceReport = 0;
    }

    framesInBlock = 0;
}

void Patch::ClientEventQueue::endOfProcessCallback() noexcept
{
    ORLO_ASSERT_AUDIO_THREAD (patch.audioThread);

    if (blockFramesPerCallback != 0)
    {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - blockStartTime);
        measureLoad (static_cast<double> (elapsed.count()) / 1e9);
    }

    if (eventsPending.exchange (false, std::memory_order_acq_rel))
        dispatchThread.trigger();
}

void Patch::ClientEventQueue::measureLoad (double elapsedSeconds) noexcept
{
    const auto numFrames = framesInBlock;

    // A sub-block without frames has no real-time budget to compare with.
    if (numFrames == 0 || blockFramesPerCallback == 0 || secondsPerFrame <= 0)
        return;

    const auto load = elapsedSeconds / (numFrames * secondsPerFrame);
    smoothedLoad += (load - smoothedLoad) * 0.1;

    if (! (smoothedLoad >= 0.001))
        smoothedLoad = 0;

    framesSinceReport += numFrames;

    if (framesSinceReport < blockFramesPerCallback)
        return;

    framesSinceReport = 0;
    const auto level = static_cast<float> (smoothedLoad);

    if (++checksSinceReport <= 10 && std::abs (lastReportedLevel - level) <= 0.002f)
        return;

    checksSinceReport = 0;
    lastReportedLevel = level;

    if (cpuLevelCallback)
        cpuLevelCallback (level);
}

//==============================================================================
void Patch::ClientEventQueue::dispatchClientEvents()
{
    ORLO_ASSERT_MESSAGE_THREAD();
    drainPosted.store (false, std::memory_order_release);

    const auto deadline = std::chrono::steady_clock::now() + drainTimeBudget;
    bool tookEverything = true;

    // Every record popped is consumed, whatever its delivery does: a record
    // that threw and stayed in the FIFO would stop every later drain there.
    // Once the time is up the rest stays for the next drain.
    // The clock is read only after the first few records, so that a drain
    // always makes progress, even when the thread was preempted right away.
    uint32_t recordsTaken = 0;

    fifo.popAllAvailable ([&] (const void* data, uint32_t size)
    {
        if (++recordsTaken > minRecordsPerDrain && std::chrono::steady_clock::now() >= deadline)
        {
            tookEverything = false;
            return false;
        }

        try
        {
            dispatchRecord (static_cast<const uint8_t*> (data), size);
        }
        catch (...) {}

        return true;
    });

    deliverCurrentValuesOfOverflowedParameters (tookEverything);
    deliverLevelReports();

    if (auto level = latestCPULevel.take())
        deliverToAllViews ("cpu_info", choc::value::createObject ({}, "level", *level));

    // The rest goes with the next drain, at the usual pace.
    if (! tookEverything)
        dispatchThread.trigger();
}

void Patch::ClientEventQueue::deliverCurrentValuesOfOverflowedParameters (bool tookEverything)
{
    if (patch.renderer == nullptr)
        return;

    for (auto& p : patch.renderer->parameterList)
    {
        if (! p->viewValueDropped.exchange (false, std::memory_order_acq_rel))
            continue;

        auto id = p->properties.endpointID;
        auto existing = std::find_if (parametersToResend.begin(), parametersToResend.end(),
                                      [&] (const Resend& r) { return r.endpointID == id; });

        if (existing != parametersToResend.end())
            existing->markedInThisDrain = true;
        else
            parametersToResend.push_back ({ std::move (id), true });
    }

    if (parametersToResend.empty())
        return;

    auto resend = parametersToResend;

    // Done once a drain that started after the mark has taken every record
    // it saw: no older value of the parameter can be queued after that.
    std::erase_if (parametersToResend, [tookEverything] (const Resend& r) { return tookEverything && ! r.markedInThisDrain; });

    for (auto& r : parametersToResend)
        r.markedInThisDrain = false;

    for (auto& r : resend)
    {
        try
        {
            patch.sendCurrentParameterValueToViews (r.endpointID);
        }
        catch (...) {}
    }
}

namespace
{
    choc::value::Value makeMinMaxMessage (const float* data, uint32_t numChannels)
    {
        auto mins = choc::value::createEmptyArray();
        auto maxs = choc::value::createEmptyArray();

        for (uint32_t c = 0; c < numChannels; ++c)
        {
            mins.addArrayElement (data[2 * c]);
            maxs.addArrayElement (data[2 * c + 1]);
        }

        return choc::value::createObject ({}, "min", mins, "max", maxs);
    }

    choc::value::Value makeFullDataMessage (const float* data, uint32_t numChannels, uint32_t numFrames)
    {
        auto channels = choc::value::createEmptyArray();

        for (uint32_t c = 0; c < numChannels; ++c)
        {
            auto channel = choc::value::createEmptyArray();

            for (uint32_t f = 0; f < numFrames; ++f)
                channel.addArrayElement (*data++);

            channels.addArrayElement (channel);
        }

        return choc::value::createObject ({}, "data", channels);
    }
}

void Patch::ClientEventQueue::deliverLevelReports()
{
    if (patch.renderer == nullptr)
        return;

    struct Report
    {
        PatchView* view;
        std::string replyType;
        choc::value::Value message;
    };

    // Made first and delivered after: a view may change the listeners while
    // it takes a message.
    std::vector<Report> reports;

    for (auto& [endpointID, listener] : patch.renderer->endpointListeners.audioDataListeners)
    {
        for (auto& m : listener->levelMonitors)
        {
            if (auto data = m->latestReport.take())
            {
                const auto numChannels = m->buffer.getNumChannels();
                reports.push_back ({ &m->view, m->replyType,
                                     m->fullAudioData ? makeFullDataMessage (data, numChannels, m->granularity)
                                                      : makeMinMaxMessage (data, numChannels) });
            }
        }
    }

    for (auto& r : reports)
        deliverToView (*r.view, r.replyType, r.message);
}

void Patch::ClientEventQueue::deliverToView (PatchView& view, std::string_view type, const choc::value::ValueView& message)
{
    // A view that throws loses this message; the other views and the records
    // after it are still delivered.
    try
    {
        patch.sendMessageToView (view, type, message);
    }
    catch (...) {}
}

void Patch::ClientEventQueue::deliverToAllViews (std::string_view type, const choc::value::ValueView& message)
{
    // A view may unregister while another handles a message: walk a copy
    // (sendMessageToView skips the views that have gone).
    auto receivers = patch.views;

    for (auto v : receivers)
        deliverToView (*v, type, message);
}

PatchView* Patch::ClientEventQueue::findView (uint16_t viewID) const
{
    for (auto v : patch.views)
        if (v->viewID == viewID)
            return v;

    return nullptr;
}

void Patch::ClientEventQueue::dispatchRecord (const uint8_t* d, uint32_t size)
{
    if (size == 0)
        return;

    auto replyTypeFrom = [&] (uint32_t offset)
    {
        return std::string_view (reinterpret_cast<const char*> (d + offset), size - offset);
    };

    switch (d[0])
    {
        case 0:
        {
            if (size <= 5)
                return;

            auto value = readFloatLE (d + 1);
            auto endpointID = std::string (reinterpret_cast<const char*> (d + 5), size - 5);
            deliverToAllViews ("param_value", choc::value::createObject ({},
                                                                         "endpointID", endpointID,
                                                                         "value", value));
            return;
        }

        case 1:
        {
            if (size < 5)
                return;

            const uint32_t numChannels = readLE16 (d + 3);

            if (size < 5 + 8 * numChannels)
                return;

            auto view = findView (readLE16 (d + 1));

            if (view == nullptr)
                return;

            auto mins = choc::value::createEmptyArray();
            auto maxs = choc::value::createEmptyArray();

            for (uint32_t c = 0; c < numChannels; ++c)
            {
                mins.addArrayElement (readFloatLE (d + 5 + 8 * c));
                maxs.addArrayElement (readFloatLE (d + 9 + 8 * c));
            }

            deliverToView (*view, replyTypeFrom (5 + 8 * numChannels),
                                     choc::value::createObject ({}, "min", mins, "max", maxs));
            return;
        }

        case 2:
        {
            if (size < 6)
                return;

            const uint32_t numChannels = d[3];
            const uint32_t numFrames = readLE16 (d + 4);
            const uint64_t end = 6 + static_cast<uint64_t> (4) * numChannels * numFrames;

            if (size < end)
                return;

            auto view = findView (readLE16 (d + 1));

            if (view == nullptr)
                return;

            auto channels = choc::value::createEmptyArray();
            auto samples = d + 6;

            for (uint32_t c = 0; c < numChannels; ++c)
            {
                auto channel = choc::value::createEmptyArray();

                for (uint32_t f = 0; f < numFrames; ++f, samples += 4)
                    channel.addArrayElement (readFloatLE (samples));

                channels.addArrayElement (channel);
            }

            deliverToView (*view, replyTypeFrom (static_cast<uint32_t> (end)),
                                     choc::value::createObject ({}, "data", channels));
            return;
        }

        case 3:
        {
            if (size < 4)
                return;

            const uint32_t replyTypeLength = d[3] == 0 ? 256u : d[3];

            if (size < 4 + replyTypeLength)
                return;

            auto view = findView (readLE16 (d + 1));

            if (view == nullptr)
                return;

            auto replyType = std::string_view (reinterpret_cast<const char*> (d + 4), replyTypeLength);
            choc::value::InputData input { d + 4 + replyTypeLength, d + size };

            try
            {
                auto value = choc::value::Value::deserialise (input);
                deliverToView (*view, replyType, value);
            }
            catch (const choc::value::Error&) {}   // a malformed record is dropped

            return;
        }

        default:
            return;
    }
}

} // namespace orlo
