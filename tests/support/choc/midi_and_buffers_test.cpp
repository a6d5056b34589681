/*
 * Checks MIDI message types, sample-buffer views and the block struct that joins them. Views point
 * into memory owned elsewhere, here by local arrays, vectors and messages, while allocated buffers
 * and message copies hold their own bytes, so many checks write or compare addresses through one
 * and look at the other. Frame and channel indexes start at 0, and the sample values encode their
 * position (right[4] is 14), so a wrong offset or stride shows up as a wrong number.
 */
#include "choc/audio/choc_AudioMIDIBlockDispatcher.h"
#include "choc/audio/choc_MIDI.h"
#include "choc/audio/choc_SampleBuffers.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

using namespace choc;

TEST (MIDIMessages, ShortMessageLengthFollowsTheFirstByte)
{
    struct Case { uint8_t firstByte; uint32_t length; };

    // The length depends on the first byte alone, with the top bit ignored: 0x40 gives 2 like
    // 0xc0, and 0x72 gives 3 like 0xf2. Below 0xf0 the low four bits do not matter; from 0xf0 up
    // they select the length.
    const Case cases[] =
    {
        { 0x80, 3 }, { 0x9f, 3 }, { 0xa0, 3 }, { 0xbf, 3 },
        { 0xc0, 2 }, { 0xdf, 2 }, { 0xe0, 3 }, { 0xef, 3 },
        { 0xf0, 1 }, { 0xf1, 2 }, { 0xf2, 3 }, { 0xf3, 2 }, { 0xf4, 1 }, { 0xf8, 1 }, { 0xff, 1 },
        // below 0x80 the same bit pattern applies
        { 0x00, 3 }, { 0x3f, 3 }, { 0x40, 2 }, { 0x5f, 2 }, { 0x60, 3 }, { 0x70, 1 }, { 0x72, 3 }, { 0x73, 2 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (static_cast<int> (c.firstByte));
        midi::ShortMessage m (c.firstByte, 1, 2);
        EXPECT_EQ (m.size(), c.length);

        midi::MessageView view (m);
        // Equal addresses show that the view refers to the message's own bytes, so the message
        // must outlive the view.
        EXPECT_EQ (view.data(), m.data());
        EXPECT_EQ (view.size(), c.length);
    }

    EXPECT_TRUE (midi::ShortMessage().isNull());
    // A null message still reports three bytes, the same as a first byte of 0x00, so only isNull()
    // tells it apart.
    EXPECT_EQ (midi::ShortMessage().size(), 3u);
    EXPECT_FALSE (midi::ShortMessage (0x90, 60, 100).isNull());
}

TEST (MIDIMessages, AccessorsAndMakers)
{
    // The maker counts channels from 1 but the stored nibble and getChannel0to15 count from 0:
    // channel 2 becomes 0x91 and reads back as 1.
    auto on = midi::noteOn (2, 60, 100);
    EXPECT_EQ (on, midi::ShortMessage (0x91, 60, 100));
    EXPECT_TRUE (on.isNoteOn());
    EXPECT_FALSE (on.isNoteOff());
    EXPECT_EQ (on.getChannel0to15(), 1);
    EXPECT_EQ (on.getNoteNumber(), 60);
    EXPECT_EQ (on.getVelocity(), 100);

    EXPECT_TRUE (midi::ShortMessage (0x90, 60, 0).isNoteOff());   // note-on with velocity 0
    EXPECT_FALSE (midi::ShortMessage (0x90, 60, 0).isNoteOn());
    EXPECT_TRUE (midi::noteOff (1, 60, 0).isNoteOff());

    // The 14-bit value is stored low seven bits first: 8192 is 64 * 128 + 0, giving the bytes 0x00
    // and 0x40. Channel 16 becomes the low nibble 0xf.
    auto bend = midi::pitchBend (16, 8192);
    EXPECT_EQ (bend, midi::ShortMessage (0xef, 0x00, 0x40));
    EXPECT_TRUE (bend.isPitchWheel());
    EXPECT_EQ (bend.getPitchWheelValue(), 8192u);

    EXPECT_TRUE (midi::controlChange (1, 7, 127).isController());
    EXPECT_EQ (midi::programChange (1, 5).size(), 2u);

    const uint8_t sysex[] = { 0xf0, 0x7e, 0x01, 0xf7 };
    midi::LongMessage longMessage (sysex, sizeof (sysex));
    EXPECT_TRUE (longMessage.isSysex());
    // The 0xf0 byte on its own does not count as sysex.
    EXPECT_FALSE (midi::LongMessage (sysex, 1).isSysex());

    midi::MessageView view (longMessage);
    EXPECT_EQ (view, longMessage);
    EXPECT_NE (view, midi::LongMessage (sysex, 3));

    // Converting a view into owning storage copies the bytes.
    midi::ShortMessage shortCopy (midi::MessageView (on.data(), on.size()));
    EXPECT_EQ (shortCopy, on);
    EXPECT_NE (shortCopy.data(), on.data());
}

TEST (SampleBuffers, LayoutsAddressTheRightSamples)
{
    float left[6] = { 0, 1, 2, 3, 4, 5 }, right[6] = { 10, 11, 12, 13, 14, 15 };
    float* channels[] = { left, right };

    auto separate = buffer::createChannelArrayView (channels, 2, 6);
    // Narrowing steps combine: skipping 2 frames and keeping 3 leaves frames 2 to 4, so frame 0 of
    // the tail is right[2], which is 12. The start is held in data.offset, and getStart shortens
    // the view without changing it.
    auto tail = separate.fromFrame (2).getStart (3);
    EXPECT_EQ (tail.getNumFrames(), 3u);
    EXPECT_EQ (tail.getSample (1, 0), 12.0f);
    EXPECT_EQ (tail.data.offset, 2u);
    EXPECT_EQ (separate.getChannel (1).getSample (0, 5), 15.0f);
    EXPECT_EQ (separate.getEnd (2).getSample (0, 0), 4.0f);
    // The range is a start and an exclusive end; with the end cut to 6, 6 - 4 leaves 2 frames.
    EXPECT_EQ (separate.getFrameRange ({ 4, 99 }).getNumFrames(), 2u);   // clipped

    float interleaved[] = { 0, 10, 1, 11, 2, 12 };
    auto inter = buffer::createInterleavedView (interleaved, 2, 3);
    // Frame 2 of channel 1 sits at index 2 * 2 + 1 = 5. A single-channel view keeps the stride of
    // 2, so its frame 1 is index 1 + 2 = 3, which holds 11.
    EXPECT_EQ (inter.getSample (1, 2), 12.0f);
    EXPECT_EQ (inter.getChannel (1).getSample (0, 1), 11.0f);
    EXPECT_EQ (inter.fromFrame (1).getSample (0, 0), 1.0f);

    buffer::ChannelArrayView<const float> readOnly = separate;   // implicit to const
    static_assert (std::is_same_v<decltype (readOnly.getSample (0, 0)), const float&>);
    EXPECT_EQ (readOnly.getSample (0, 3), 3.0f);

    // Clearing the view writes to the caller's arrays, and only in frames 2 to 4 of both channels;
    // the neighbours at 1 and 5 keep their values.
    tail.clear();
    EXPECT_EQ (left[1], 1.0f);
    EXPECT_EQ (left[2], 0.0f);
    EXPECT_EQ (right[4], 0.0f);
    EXPECT_EQ (right[5], 15.0f);
}

TEST (SampleBuffers, OperationsWorkAcrossLayouts)
{
    buffer::InterleavedBuffer<float> source (2, 4);

    for (uint32_t f = 0; f < 4; ++f)
    {
        source.getSample (0, f) = static_cast<float> (f);
        source.getSample (1, f) = static_cast<float> (10 + f);
    }

    buffer::ChannelArrayBuffer<double> dest (3, 4);
    buffer::copy (dest, source);   // the intersection: channel 2 stays zero
    EXPECT_EQ (dest.getSample (1, 3), 13.0);
    EXPECT_EQ (dest.getSample (2, 3), 0.0);

    // After the copy, the add doubles the samples and the gain halves them again: frame 2 of
    // channel 0 goes 2, 4, 2.
    buffer::add (dest.getView(), source.getView());
    buffer::applyGain (dest.getView(), 0.5);
    EXPECT_EQ (dest.getSample (0, 2), 2.0);

    buffer::copyRemappingChannels (dest.getView(), source.getView().getChannelRange ({ 0, 1 }));
    EXPECT_EQ (dest.getSample (2, 3), 3.0);   // a mono source feeds every channel

    // Channel 2 still holds the mono samples from the previous call, so reading 0 here proves that
    // it was cleared and not just skipped.
    buffer::copyRemappingChannels (dest.getView(), source.getView());
    EXPECT_EQ (dest.getSample (2, 3), 0.0);   // channels beyond a multi-channel source are cleared
    EXPECT_FALSE (buffer::isAllZero (dest.getView()));
    dest.clear();
    EXPECT_TRUE (buffer::isAllZero (dest.getView()));
}

TEST (SampleBuffers, AllocatedBuffersCopyMoveAndResize)
{
    // Five floats take 20 bytes, which is not a multiple of 16, so the second channel needs
    // padding before it to be aligned.
    buffer::ChannelArrayBuffer<float> a (2, 5);
    EXPECT_TRUE (buffer::isAllZero (a.getView()));

    // Each channel starts on a 16-byte boundary inside one allocation.
    for (uint32_t c = 0; c < 2; ++c)
        EXPECT_EQ (reinterpret_cast<uintptr_t> (a.getView().data.channels[c]) % 16, 0u);

    a.getSample (1, 4) = 7.0f;
    auto copy = a;
    // Changing the source after the copy shows that the two share no storage.
    a.getSample (1, 4) = 1.0f;
    EXPECT_EQ (copy.getSample (1, 4), 7.0f);

    auto viewBeforeMove = copy.getView();
    auto moved = std::move (copy);
    // A move hands over the allocation itself, so the channel pointers stay the same and the
    // source is left with no channels.
    EXPECT_EQ (moved.getView().data.channels, viewBeforeMove.data.channels);
    EXPECT_EQ (copy.getNumChannels(), 0u);

    // The size is given as channels, then frames. Existing samples keep their channel and frame
    // position, and the added ones are zero.
    moved.resize ({ 3, 8 });
    EXPECT_EQ (moved.getSample (1, 4), 7.0f);
    EXPECT_EQ (moved.getSample (2, 7), 0.0f);

    // The temporary vector lives until the end of this full expression, long enough for the
    // constructor to copy from it. A view of it kept for later would dangle.
    buffer::ChannelArrayBuffer<float> fromView (buffer::createInterleavedView (std::vector<float> { 1, 2, 3, 4 }.data(), 2, 2));
    EXPECT_EQ (fromView.getSample (1, 1), 4.0f);
}

TEST (AudioMIDIBlock, IsMadeByAggregateInitialisationOverCallerBuffers)
{
    float in[4] = { 1, 2, 3, 4 }, out[4] = {};
    const float* inputs[] = { in };
    float* outputs[] = { out };

    std::vector<audio::AudioMIDIBlockDispatcher::MIDIMessage> messages (1);
    midi::ShortMessage note (0x90, 64, 1);
    messages[0].message = note;

    // Starts at a value the handler is never given, so the final check fails if the handler is not
    // called.
    uint32_t frameSeen = 99;
    audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn onOutput = [&] (uint32_t frame, midi::MessageView m)
    {
        frameSeen = frame;
        EXPECT_TRUE (m.isNoteOn());
    };

    // The members are filled by position: input, output, incoming messages, then the handler for
    // outgoing messages. Reordering them in the struct would break this.
    audio::AudioMIDIBlockDispatcher::Block block { buffer::createChannelArrayView (inputs, 1, 4),
                                                   buffer::createChannelArrayView (outputs, 1, 4),
                                                   messages, onOutput };

    buffer::copy (block.audioOutput, block.audioInput);
    EXPECT_EQ (out[3], 4.0f);
    ASSERT_EQ (block.midiMessages.size(), 1u);
    EXPECT_EQ (block.midiMessages[0].sourceDeviceID, nullptr);
    block.onMidiOutputMessage (2, block.midiMessages[0].message);
    EXPECT_EQ (frameSeen, 2u);
}
