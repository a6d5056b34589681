// Parameters and the other routes by which values reach a running patch.

#include "orlo_PatchParameter.h"
#include "orlo_ClientEventQueue.h"
#include "orlo_PatchRenderer.h"
#include "orlo_ValueReading.h"

#include <algorithm>
#include <cstring>

namespace orlo
{

// Carries values from controls, views and hosts to the performer, and reports them to the views. A
// parameter change is snapped and stored in setValue, then postParameterChange queues it for the
// performer first and the client event queue second. Message-thread values enter through
// sendEventOrValueToPatch, which diverts those addressed to a parameter into setValue and sends
// the rest straight to the performer. MIDI and timeline positions are posted on the audio thread
// by writing into value objects the renderer already holds. processMIDIBlock only reports messages
// to monitors and posts nothing to the performer.
PatchParameter::PatchParameter (const std::shared_ptr<Patch::PatchRenderer>& owner, const EndpointDetails& details, uint32_t handle)
    : properties (details), endpointHandle (handle), currentValue (properties.defaultValue), renderer (owner)
{
}

bool PatchParameter::setValue (float newValue, bool forceSend, int32_t rampFrames, uint32_t timeoutMs)
{
    // Snapping comes before the comparison so that inputs landing on the same step count as
    // unchanged: with range 0 to 1 and step 0.25, 0.3 becomes 0.25 and is not sent again if 0.25
    // is current. A NaN that survives snapping never compares equal, so it is always sent.
    newValue = properties.snapAndConstrainValue (newValue);

    if (newValue == currentValue.load (std::memory_order_relaxed) && ! forceSend)
        return true;

    // Relaxed order is enough because the atomic publishes nothing but the number itself.
    currentValue.store (newValue, std::memory_order_relaxed);

    if (auto r = renderer.lock())
        if (! r->postParameterChange (properties, endpointHandle, newValue, rampFrames, timeoutMs, this))
            return false;

    if (valueChanged)
        valueChanged (newValue);

    return true;
}

//==============================================================================
bool Patch::PatchRenderer::postParameterChange (const PatchParameterProperties& properties, uint32_t endpointHandle,
                                                float value, int32_t rampFrames, uint32_t timeoutMs,
                                                PatchParameter* parameter)
{
    if (performer != nullptr)
    {
        auto v = choc::value::createFloat32 (value);

        // Only value endpoints ramp. A negative rampFrames selects the parameter's own ramp
        // length, while 0 is passed on as it is.
        bool posted = properties.isEvent
                        ? performer->postEvent (endpointHandle, v, timeoutMs)
                        : performer->postValue (endpointHandle, v,
                                                rampFrames < 0 ? properties.rampFrames : static_cast<uint32_t> (rampFrames),
                                                timeoutMs);
        if (! posted)
            return false;
    }

    auto& queue = *patch.clientEventQueue;
    queue.postParameterValue (properties.endpointID, value, parameter);
    queue.triggerDispatch();
    return true;
}

bool Patch::PatchRenderer::sendEventOrValueToPatch (ClientEventQueue& queue, const EndpointID& endpointID,
                                                    const choc::value::ValueView& value,
                                                    int32_t rampFrames, uint32_t timeoutMs)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (performer == nullptr)
        return false;

    if (endpointID.isValid())
    {
        auto found = parameterIDMap.find (endpointID.toString());

        if (found != parameterIDMap.end())
        {
            auto& parameter = *found->second;
            // Text that is neither an option nor a number leaves the default here, so the
            // parameter is set to its default, not left alone.
            auto number = parameter.properties.defaultValue;

            if (value.isString())
            {
                // With the value texts "Off|On|Auto" and no min or max, the range is 0 to 2, so
                // "on" gives 0 + 2 * (1 / 2) = 1.
                if (auto v = parameter.properties.getStringAsValue (value.getString()))
                    number = *v;
            }
            else
            {
                number = detail::readFloat32 (value, parameter.properties.defaultValue);
            }

            // Returns before the monitor loop below: views learn of parameter changes through
            // postParameterChange instead.
            return parameter.setValue (number, false, rampFrames, timeoutMs);
        }
    }

    // There is no parameter ramp to fall back on here, so -1 becomes 0; cast unclamped it would
    // turn into 4294967295 frames.
    if (! performer->postEventOrValue (endpointID, value, static_cast<uint32_t> (std::max (rampFrames, 0)), timeoutMs))
        return false;

    for (auto& m : endpointListeners.eventMonitors)
        if (m->endpointID == endpointID)
            queue.postEndpointEvent (m->view, m->replyType, value);

    return true;
}

bool Patch::PatchRenderer::sendMIDIInputEvent (ClientEventQueue& queue, const EndpointID& endpointID,
                                               choc::midi::Message<choc::midi::ShortMIDIMessageStorage> message,
                                               uint32_t timeoutMs)
{
    ORLO_ASSERT_AUDIO_THREAD (patch.audioThread);

    if (performer == nullptr)
        return false;

    // The first byte goes highest: 0x90, 0x3C, 0x64 pack to 0x903C64. The top byte stays zero, so
    // the cast to int32 below keeps the value positive.
    auto packed = (static_cast<uint32_t> (message.storage.bytes[0]) << 16)
                | (static_cast<uint32_t> (message.storage.bytes[1]) << 8)
                |  static_cast<uint32_t> (message.storage.bytes[2]);

    auto found = performer->inputEndpointHandles.find (endpointID.toString());

    if (found == performer->inputEndpointHandles.end())
        return false;

    // The object's only member is the int32, at the start of its data.
    auto packedAsInt = static_cast<int32_t> (packed);
    std::memcpy (midiInputMessage.getRawData(), &packedAsInt, sizeof (packedAsInt));

    // Posted before processLock is taken, so any wait for queue room does not hold the lock.
    if (! performer->postEvent (found->second, midiInputMessage, timeoutMs))
        return false;

    // The message thread changes the listeners under processLock.
    std::lock_guard<std::mutex> lock (processLock);

    for (auto& m : endpointListeners.eventMonitors)
        if (m->endpointID == endpointID)
            queue.postMIDIEvent (m->view, m->replyType, packed);

    return true;
}

bool Patch::PatchRenderer::sendPosition (int64_t frameIndex, double quarterNote, double barStartQuarterNote, uint32_t timeoutMs)
{
    ORLO_ASSERT_AUDIO_THREAD (patch.audioThread);

    // The ID stays empty unless scanEndpointList found a timeline position input.
    if (positionEndpointID.empty() || performer == nullptr)
        return false;

    auto& position = timelineEventGenerator.position;
    // These types must match the members TimelineEventGenerator creates: an int64 frame and two
    // doubles.
    position["frameIndex"].set (frameIndex);
    position["quarterNote"].set (quarterNote);
    position["barStartQuarterNote"].set (barStartQuarterNote);

    auto found = performer->inputEndpointHandles.find (positionEndpointID);

    if (found == performer->inputEndpointHandles.end())
        return false;

    return performer->postEvent (found->second, position, timeoutMs);
}

void Patch::PatchRenderer::processMIDIBlock (const choc::audio::AudioMIDIBlockDispatcher::Block& block)
{
    ORLO_ASSERT_AUDIO_THREAD (patch.audioThread);

    if (block.midiMessages.empty())
        return;

    auto& queue = *patch.clientEventQueue;

    // Endpoint IDs are not compared here, so each MIDI monitor receives the whole block, in block
    // order.
    for (auto& m : endpointListeners.eventMonitors)
    {
        if (! m->isMIDI)
            continue;

        for (auto& midi : block.midiMessages)
        {
            auto& message = midi.message;
            auto packed = (static_cast<uint32_t> (message.getByte (0)) << 16)
                        | (static_cast<uint32_t> (message.getByte (1)) << 8)
                        |  static_cast<uint32_t> (message.getByte (2));

            queue.postMIDIEvent (m->view, m->replyType, packed);
        }
    }
}

} // namespace orlo
