// The process call: editor changes to the host, the host's transport and
// events to the patch, and the block rendered in sub-blocks split at the
// events' times. Runs on the audio thread: nothing here allocates, prints or
// waits, apart from the renderer's processLock that Patch::process takes.
//
// What the host hands over is checked before it is used: event times beyond
// the block are applied at its end, events shorter than their type's record
// are skipped, and channels that the host does not supply (missing buffers,
// null pointers, fewer channels than the ports have) are read as silence and
// written to a buffer that is thrown away.

#include "orlo_ClapEventConversion.h"
#include "orlo_ClapPluginImpl.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace orlo::plugin::clap::detail
{

namespace
{
    /// What the MIDI-output callback of a sub-block needs; the callback
    /// holds one pointer to it, so that it fits the callable's own storage.
    struct MIDIOutputContext
    {
        const Plugin::Impl& impl;
        const clap_output_events_t* out;
        Range<uint32_t> range;

        void send (uint32_t frame, const choc::midi::MessageView& message) const noexcept
        {
            if (out == nullptr || impl.noteOutputPortInfoCache.empty())
                return;

            std::array<uint8_t, 3> bytes { message.getByte (0), message.getByte (1), message.getByte (2) };
            auto record = toClapOutputEvent (range.start + frame, impl.hostNoteDialects, bytes);
            out->try_push (out, &record.header);
        }
    };

    template <typename Event>
    const Event* asEvent (const clap_event_header_t& e) noexcept
    {
        return e.size >= sizeof (Event) ? reinterpret_cast<const Event*> (&e) : nullptr;
    }

    bool isAppliedInProcess (const clap_event_header_t& e) noexcept
    {
        return e.space_id == CLAP_CORE_EVENT_SPACE_ID
                && (e.type == CLAP_EVENT_NOTE_ON || e.type == CLAP_EVENT_NOTE_OFF
                     || e.type == CLAP_EVENT_PARAM_VALUE || e.type == CLAP_EVENT_MIDI);
    }
}

//==============================================================================
void Plugin::Impl::dispatchEvent (const clap_event_header_t& e, Patch::PatchRenderer* renderer)
{
    auto sendMIDI = [&] (uint32_t port, const std::array<uint8_t, 3>& bytes)
    {
        if (renderer == nullptr || port >= midiInputEndpointIDs.size())
            return;

        choc::midi::Message<choc::midi::ShortMIDIMessageStorage> message;
        message.storage = choc::midi::ShortMIDIMessageStorage (bytes[0], bytes[1], bytes[2]);

        if (! renderer->sendMIDIInputEvent (*patch.clientEventQueue, midiInputEndpointIDs[port], message, 0))
            if (patch.handleSendFailure)
                patch.handleSendFailure();
    };

    switch (e.type)
    {
        case CLAP_EVENT_NOTE_ON:
        case CLAP_EVENT_NOTE_OFF:
            if (auto note = asEvent<clap_event_note_t> (e); note != nullptr && note->port_index >= 0)
                sendMIDI (static_cast<uint32_t> (note->port_index),
                          noteToMIDI (e.type == CLAP_EVENT_NOTE_ON ? 0x90 : 0x80, note->channel, note->key, note->velocity));
            break;

        case CLAP_EVENT_PARAM_VALUE:
            if (auto value = asEvent<clap_event_param_value_t> (e))
                setParameterValue (value->param_id, static_cast<float> (value->value));
            break;

        case CLAP_EVENT_TRANSPORT:
            if (auto transport = asEvent<clap_event_transport_t> (e))
                dispatchTransport (*transport, renderer);
            break;

        case CLAP_EVENT_MIDI:
            if (auto midi = asEvent<clap_event_midi_t> (e))
                sendMIDI (midi->port_index, { midi->data[0], midi->data[1], midi->data[2] });
            break;

        default:
            break;
    }
}

void Plugin::Impl::dispatchTransport (const clap_event_transport_t& transport, Patch::PatchRenderer* renderer)
{
    if (renderer == nullptr || ! renderer->hasTimelineEndpoints || renderer->performer == nullptr)
        return;

    auto timeline = convertTransport (transport, lastActivation.frequency);
    auto& values = renderer->timelineEventGenerator;
    auto& performer = *renderer->performer;

    auto post = [&] (const std::string& endpointID, const choc::value::Value& value)
    {
        if (endpointID.empty())
            return;

        if (auto found = performer.inputEndpointHandles.find (endpointID); found != performer.inputEndpointHandles.end())
            performer.postEvent (found->second, value, 0);
    };

    if (! renderer->transportStateEndpointID.empty())
    {
        values.transportState["flags"].set (timeline.transportStateFlags);
        post (renderer->transportStateEndpointID, values.transportState);
    }

    if (timeline.tempo.has_value() && ! renderer->tempoEndpointID.empty())
    {
        values.tempo["bpm"].set (*timeline.tempo);
        post (renderer->tempoEndpointID, values.tempo);
    }

    if (timeline.timeSignature.has_value() && ! renderer->timeSignatureEndpointID.empty())
    {
        values.timeSignature["numerator"].set ((*timeline.timeSignature)[0]);
        values.timeSignature["denominator"].set ((*timeline.timeSignature)[1]);
        post (renderer->timeSignatureEndpointID, values.timeSignature);
    }

    if (timeline.hasPosition)
        renderer->sendPosition (timeline.frameIndex, timeline.quarterNote, timeline.barStartQuarterNote, 0);
}

//==============================================================================
clap_process_status Plugin::Impl::clapPlugin_process (const clap_process_t* process)
{
    // One use of the renderer for the whole call: the message thread does not
    // replace it meanwhile, and without a playable one nothing is touched.
    Patch::AudioRendererUse use (patch);

    if (! use)
        return CLAP_PROCESS_ERROR;

    auto renderer = use.get();
    auto out = (process->out_events != nullptr && process->out_events->try_push != nullptr) ? process->out_events : nullptr;

    if (out != nullptr)
        consumeEventsFromEditor (*out);

    // Where the host passes it says what it is, whatever its header holds.
    if (process->transport != nullptr)
        dispatchTransport (*process->transport, renderer);

    const uint32_t numFrames = process->frames_count;
    bool usesStandIns = false;

    auto fillChannels = [&] (const std::vector<clap_audio_port_info_t>& ports, const clap_audio_buffer_t* buffers,
                             uint32_t numBuffers, auto& pointers, auto* standIn)
    {
        size_t slot = 0;

        for (uint32_t port = 0; port < ports.size(); ++port)
        {
            auto channels = ports[port].channel_count;
            auto buffer = (buffers != nullptr && port < numBuffers) ? buffers + port : nullptr;
            auto data = buffer != nullptr ? buffer->data32 : nullptr;
            auto supplied = data != nullptr ? std::min (channels, buffer->channel_count) : 0u;

            for (uint32_t c = 0; c < channels && slot < pointers.size(); ++c, ++slot)
            {
                std::remove_reference_t<decltype (pointers[slot])> p = c < supplied ? data[c] : nullptr;

                if (p == nullptr)
                {
                    p = standIn;
                    usesStandIns = true;
                }

                pointers[slot] = p;
            }
        }

        for (; slot < pointers.size(); ++slot)
        {
            pointers[slot] = standIn;
            usesStandIns = true;
        }
    };

    fillChannels (audioInputPortInfoCache, process->audio_inputs, process->audio_inputs_count,
                  inputChannelPointers, static_cast<const float*> (silentInput.data()));
    fillChannels (audioOutputPortInfoCache, process->audio_outputs, process->audio_outputs_count,
                  outputChannelPointers, discardedOutput.data());

    // The stand-in buffers hold a bounded number of frames (at most the
    // activation's maximum block); while they are in use, longer ranges are
    // rendered in pieces of that size.
    const uint32_t longestRange = usesStandIns ? static_cast<uint32_t> (std::min (silentInput.size(), discardedOutput.size()))
                                               : numFrames;

    MIDIOutputContext midiOutput { *this, out, {} };
    const choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn onMIDIOutput
        = [context = &midiOutput] (uint32_t frame, choc::midi::MessageView message) { context->send (frame, message); };

    const auto silence = static_cast<const float*> (silentInput.data());
    const auto discard = discardedOutput.data();

    auto render = [&] (uint32_t start, uint32_t end)
    {
        while (start < end)
        {
            auto pieceEnd = start + std::min (end - start, std::max (longestRange, 1u));
            const uint32_t length = pieceEnd - start;
            const uint32_t numIn = static_cast<uint32_t> (inputChannelPointers.size());
            const uint32_t numOut = static_cast<uint32_t> (outputChannelPointers.size());
            midiOutput.range = { start, pieceEnd };

            if (usesStandIns)
            {
                // Each channel gets its own start: the host's buffers at the
                // piece's offset, the stand-ins from their beginning.
                for (uint32_t c = 0; c < numIn; ++c)
                    pieceInputPointers[c] = inputChannelPointers[c] == silence ? silence : inputChannelPointers[c] + start;

                for (uint32_t c = 0; c < numOut; ++c)
                    pieceOutputPointers[c] = outputChannelPointers[c] == discard ? discard : outputChannelPointers[c] + start;

                patch.process ({ { { pieceInputPointers.data(), 0 }, { numIn, length } },
                                 { { pieceOutputPointers.data(), 0 }, { numOut, length } },
                                 {}, onMIDIOutput });
            }
            else
            {
                patch.process ({ { { inputChannelPointers.data(), start }, { numIn, length } },
                                 { { outputChannelPointers.data(), start }, { numOut, length } },
                                 {}, onMIDIOutput });
            }

            start = pieceEnd;
        }
    };

    uint32_t last = 0;
    auto in = process->in_events;

    if (in != nullptr && in->size != nullptr && in->get != nullptr)
    {
        auto count = in->size (in);

        for (uint32_t i = 0; i < count; ++i)
        {
            auto e = in->get (in, i);

            if (e == nullptr || ! isAppliedInProcess (*e))
                continue;

            // An event at or after the end of the block applies at its end.
            auto time = std::min (e->time, numFrames);

            if (time > last)
            {
                render (last, time);
                last = time;
            }

            dispatchEvent (*e, renderer);
        }
    }

    if (last < numFrames)
        render (last, numFrames);

    return CLAP_PROCESS_CONTINUE;
}

} // namespace orlo::plugin::clap::detail
