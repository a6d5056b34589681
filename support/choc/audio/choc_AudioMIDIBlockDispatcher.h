// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::audio::AudioMIDIBlockDispatcher::Block: one block of audio and MIDI
// handed to a renderer - the host's input and output channels, the incoming
// MIDI messages, and a callback for MIDI output. (The dispatcher that splits
// device streams into such blocks is not part of this subset.)
//
// A Block owns nothing: its views, its messages and the callback it refers
// to belong to the caller and must outlive the Block. Because of its
// reference member a Block is made by aggregate initialisation of all four
// members, in order, and cannot be reassigned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "choc/audio/choc_MIDI.h"
#include "choc/audio/choc_SampleBuffers.h"
#include "choc/containers/choc_Span.h"

namespace choc::audio
{

struct AudioMIDIBlockDispatcher
{
    /// One incoming MIDI message.
    struct MIDIMessage
    {
        /// When it arrived; default (epoch) when unknown.
        std::chrono::high_resolution_clock::time_point time {};
        /// The device's name, or null.
        const char* sourceDeviceID = nullptr;
        /// The bytes, owned by whoever made the block.
        choc::midi::MessageView message;
    };

    /// Called with a frame index relative to the block's start. May be empty.
    using HandleMIDIMessageFn = std::function<void (uint32_t frame, choc::midi::MessageView)>;

    struct Block
    {
        choc::buffer::ChannelArrayView<const float> audioInput;
        choc::buffer::ChannelArrayView<float> audioOutput;
        choc::span<const MIDIMessage> midiMessages;
        const HandleMIDIMessageFn& onMidiOutputMessage;
    };
};

} // namespace choc::audio
