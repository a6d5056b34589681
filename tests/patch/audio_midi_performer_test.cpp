// The audio/MIDI performer over a fake engine: pieces, queued values and
// events, MIDI in and out, output events, failures and the input queue's
// item layout.

#include "performer_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

using namespace runtime_test;
using choc::value::Value;
using orlo::EndpointID;
using Call = PerformerCall;

namespace
{

// The size of each piece is read back from the advance calls, in call order, so a 513-frame block
// shows up as { 512, 1 }.
std::vector<uint32_t> pieceSizes (const FakePerformer& fake)
{
    std::vector<uint32_t> sizes;

    for (auto& c : fake.callsOf (Call::advance))
        sizes.push_back (c.number);

    return sizes;
}

/// Makes the fake's output echo its "in" stream, so the host output shows
/// which input frames reached the engine in each piece.
void echoInput (FakePerformer& fake, uint32_t inHandle)
{
    // The lambda is stored in the very object it points to, so the raw pointer stays good for as
    // long as the callback does.
    auto* f = &fake;
    fake.outputSample = [f, inHandle] (uint32_t, uint32_t channel, uint64_t frame)
    {
        // The frame argument counts from the engine's start, while inputSample wants an index
        // within the current piece. By the time output is read, framesAdvanced already includes
        // this piece. For the last frame of a 513-frame block it is 513 and blockSize is 1, so
        // pieceStart is 512 and frame 512 reads input index 0.
        auto pieceStart = f->framesAdvanced - f->blockSize;
        return double (f->inputSample (inHandle, uint32_t (frame - pieceStart), channel));
    };
}

//==============================================================================
TEST (AudioMIDIPerformer, BlocksOfAnyLengthRenderInPiecesOfAtMost512)
{
    struct Case { uint32_t frames; std::vector<uint32_t> pieces; };

    // A block is cut into 512s with the remainder last, so 1300 gives 512 + 512 + 276. Zero frames
    // still make one piece of size 0 rather than none, and 512 exactly leaves no empty piece
    // behind it.
    Case cases[] =
    {
        { 0,    { 0 } },
        { 1,    { 1 } },
        { 511,  { 511 } },
        { 512,  { 512 } },
        { 513,  { 512, 1 } },
        { 1300, { 512, 512, 276 } },
        { 4096, { 512, 512, 512, 512, 512, 512, 512, 512 } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.frames);
        FakePerformerRig rig (makeTypicalEngine(), 2, 2);
        echoInput (*rig.fake, rig.handle ("in"));

        HostBlock host (2, 2, c.frames);
        host.fillInputWithChannelPattern();
        ASSERT_TRUE (rig.performer->process (host.block(), true));

        EXPECT_EQ (pieceSizes (*rig.fake), c.pieces);
        EXPECT_EQ (rig.fake->blockSizeViolations, 0u);
        EXPECT_EQ (rig.performer->framesProcessed, c.frames);
        // The counter moves by two for each piece, so it is even when no piece is in progress. A
        // 1300-frame block has three pieces and leaves it at 6.
        EXPECT_EQ (rig.performer->busyCounter.load(), 2 * c.pieces.size());

        // With the echo in place, host output must equal host input sample for sample. A piece
        // that read or wrote at the wrong offset in the block would show up here, even though the
        // piece sizes were right.
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t f = 0; f < c.frames; ++f)
                ASSERT_EQ (host.output.getSample (ch, f), host.input.getSample (ch, f)) << "channel " << ch << " frame " << f;
    }
}

TEST (AudioMIDIPerformer, PieceSizeFollowsTheEnginesMaximumBlockSize)
{
    // The piece limit is the smaller of 512 and the engine's maximum, and a maximum of 0 counts as
    // 1. So 250 frames become 100 + 100 + 50 with a maximum of 100, or 250 single-frame pieces
    // with a maximum of 0.
    for (auto [engineMax, expected] : { std::pair<uint32_t, std::vector<uint32_t>> { 100, { 100, 100, 50 } },
                                        { 0, std::vector<uint32_t> (250, 1) },
                                        { 4096, { 512 } } })
    {
        auto engine = makeTypicalEngine();
        engine->maxBlockSize = engineMax;
        FakePerformerRig rig (engine, 2, 2);
        // The 4096 case gets a block of 512 frames, which must pass as one piece. The other two
        // use 250, which is not a multiple of 100 and so leaves a short last piece.
        HostBlock host (2, 2, engineMax == 4096 ? 512 : 250);
        ASSERT_TRUE (rig.performer->process (host.block(), true));
        EXPECT_EQ (pieceSizes (*rig.fake), expected) << engineMax;
    }
}

// An earlier block of 100 frames moves the engine's frame count away from zero, so that frames
// counted within a piece, within the block and from construction are three different numbers and
// cannot be mistaken for one another.
TEST (AudioMIDIPerformer, WorkedExampleOf1300Frames)
{
    auto engine = makeTypicalEngine();
    auto midiOut = engine->handleOf ("midiOut"), level = engine->handleOf ("level");
    // Scripted frames count from the engine's start: 100 for the first block, then 522 = 512 + 10
    // into the second block.
    engine->scriptEvent ({ 100 + 522, midiOut, 0, bytesOf (int32_t (0x903C64)) });     // frame 10 of the second piece
    engine->scriptEvent ({ 100 + 1024 + 3, level, 0, bytesOf (0.5f) });                // frame 3 of the third piece
    FakePerformerRig rig (engine, 2, 2);

    HostBlock first (2, 2, 100);
    ASSERT_TRUE (rig.performer->process (first.block(), true));

    HostBlock host (2, 2, 1300);
    host.addMIDI ({ 0xC0, 0x05 });
    host.addMIDI ({ 0x90, 60, 100 });
    host.recordMIDIOutput();
    // Dropping the calls of the 100-frame block keeps them out of the piece sizes and MIDI checked
    // below.
    rig.fake->calls.clear();
    ASSERT_TRUE (rig.performer->process (host.block(), true));

    EXPECT_EQ (pieceSizes (*rig.fake), (std::vector<uint32_t> { 512, 512, 276 }));

    // Block MIDI reaches the engine in the first piece only, before it advances.
    auto midiIn = rig.fake->callsOf (Call::addInputEvent, rig.handle ("midiIn"));
    ASSERT_EQ (midiIn.size(), 2u);
    EXPECT_EQ (midiIn[0].get<int32_t>(), 0xC00500);
    EXPECT_EQ (midiIn[1].get<int32_t>(), 0x903C64);
    // blockStart is the engine's frame count when the event arrived. It is 100 for both messages,
    // so neither waited for the second piece, which starts at 612.
    EXPECT_EQ (midiIn[0].blockStart, 100u);
    EXPECT_EQ (midiIn[1].blockStart, 100u);

    // MIDI output keeps its frame relative to the whole block.
    ASSERT_EQ (host.midiOut.size(), 1u);
    // The engine produced this at frame 622 of its own count. Taking off the 100 frames of the
    // earlier block gives 522, not the 10 it has within its piece.
    EXPECT_EQ (host.midiOut[0].first, 522u);
    EXPECT_EQ (host.midiOut[0].second, (std::vector<uint8_t> { 0x90, 0x3C, 0x64 }));

    // Output events carry frame numbers counted from construction.
    auto events = rig.takeOutputEvents();
    ASSERT_EQ (events.size(), 1u);
    // Unlike the MIDI callback, queued events keep the running count, so the 100 frames of the
    // first block stay in: 100 + 1024 + 3 = 1127.
    EXPECT_EQ (events[0].frame, 100u + 1024u + 3u);
    EXPECT_EQ (events[0].endpointID, "level");
    EXPECT_EQ (events[0].value.getFloat32(), 0.5f);
    // Only the third piece queued anything. The MIDI message of the second piece went to the MIDI
    // callback and so does not trigger the event handler.
    EXPECT_EQ (rig.outputEventCallbacks, 1);
    EXPECT_EQ (rig.performer->framesProcessed, 1400u);
}

TEST (AudioMIDIPerformer, BlockMIDIIsPackedForEveryMIDIInput)
{
    auto engine = FakeEngine::create ({ midiEndpoint ("midiA"), midiEndpoint ("midiB") }, {});
    FakePerformerRig rig (engine, 0, 0);

    // A message is packed into one int32 with the status byte highest and missing data bytes as
    // zero: { 0x90, 60, 100 } becomes 0x903C64 and { 0xC0, 0x05 } becomes 0xC00500. The empty
    // message and the four-byte one cannot be packed this way and are left out without failing the
    // block.
    struct Case { std::vector<uint8_t> bytes; int64_t packed; };   // -1: skipped
    Case cases[] =
    {
        { { 0xC0, 0x05 },             0xC00500 },
        { { 0x90, 60, 100 },          0x903C64 },
        { { 0xF8 },                   0xF80000 },
        { {},                         -1 },
        { { 0xF0, 0x01, 0x02, 0xF7 }, -1 },
    };

    HostBlock host (0, 0, 16);

    for (auto& c : cases)
        host.addMIDI (c.bytes);

    ASSERT_TRUE (rig.performer->process (host.block(), true));

    std::vector<int32_t> expected;

    // Skipped cases leave no gap or placeholder, so the expected list is just the packed values in
    // their original order.
    for (auto& c : cases)
        if (c.packed >= 0)
            expected.push_back (static_cast<int32_t> (c.packed));

    // Block MIDI is not shared out between the inputs: both endpoints must receive the complete
    // list, in the same order.
    for (auto endpoint : { "midiA", "midiB" })
    {
        std::vector<int32_t> received;

        for (auto& call : rig.fake->callsOf (Call::addInputEvent, rig.handle (endpoint)))
        {
            EXPECT_EQ (call.number, 0u);   // type index
            received.push_back (call.get<int32_t>());
        }

        EXPECT_EQ (received, expected) << endpoint;
    }
}

TEST (AudioMIDIPerformer, MIDIOutputComesInFrameOrder)
{
    auto engine = makeTypicalEngine();
    auto a = engine->handleOf ("midiOut"), b = engine->handleOf ("midiOut2");
    // The script is out of order on purpose. Frame 5 is listed before frame 2, and frame 2 is used
    // by both endpoints, so both the ordering by frame and the rule for ties are put to the test.
    engine->scriptEvent ({ 5, a, 0, bytesOf (int32_t (0x903C64)) });
    engine->scriptEvent ({ 2, a, 0, bytesOf (int32_t (0xC00500)) });
    engine->scriptEvent ({ 2, b, 0, bytesOf (int32_t (0x803C00)) });
    FakePerformerRig rig (engine, 2, 2);

    HostBlock host (2, 2, 64);
    host.recordMIDIOutput();
    ASSERT_TRUE (rig.performer->process (host.block(), true));

    using Out = std::pair<uint32_t, std::vector<uint8_t>>;
    EXPECT_EQ (host.midiOut, (std::vector<Out> { { 2, { 0xC0, 0x05 } },            // program change: 2 bytes
                                                 { 2, { 0x80, 0x3C, 0x00 } },      // same frame: endpoint order
                                                 { 5, { 0x90, 0x3C, 0x64 } } }));
    // MIDI handed to the callback must not be queued as output events too, or a host would receive
    // it twice.
    EXPECT_TRUE (rig.takeOutputEvents().empty());

    // Without a MIDI-output callback they reach the output events instead,
    // whether or not the block is split.
    for (uint32_t frames : { 64u, 1300u })
    {
        // The script stays with the engine, so a new rig built on it plays the same three events
        // again from its own frame 0.
        FakePerformerRig quiet (engine, 2, 2);
        HostBlock silent (2, 2, frames);
        ASSERT_TRUE (quiet.performer->process (silent.block(), true));
        auto events = quiet.takeOutputEvents();
        // All three messages are queued, and the first is again the one at frame 2 on midiOut, so
        // the ordering holds on this route as well.
        ASSERT_EQ (events.size(), 3u);
        EXPECT_EQ (events[0].endpointID, "midiOut");
        EXPECT_EQ (events[0].frame, 2u);
        // As an event the message stays packed, held in the "message" member of an object, instead
        // of being unpacked into bytes as it is for the callback.
        EXPECT_EQ (events[0].value["message"].getInt32(), 0xC00500);
    }
}

TEST (AudioMIDIPerformer, PostedValuesAndEventsReachTheEngineBeforeTheNextPiece)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2);
    auto& p = *rig.performer;

    // The last argument of the post calls is the timeout in milliseconds, where 0 means do not
    // wait. The 100 before it is the ramp length in frames.
    EXPECT_TRUE (p.postValue (rig.handle ("bypass"), Value (true), 100, 0));
    // The "multi" input accepts more than one type. An int32 matches its second type exactly,
    // while the float64 below matches none and is converted to the first, float32.
    EXPECT_TRUE (p.postEvent (rig.handle ("multi"), Value (int32_t (7)), 0));
    EXPECT_TRUE (p.postEvent (rig.handle ("multi"), Value (2.5), 0));
    // postEventOrValue picks the route from the endpoint's kind. For "gain", an event input, the
    // ramp of 55 is dropped; for "bypass", a value input, the ramp of 20 is kept.
    EXPECT_TRUE (p.postEventOrValue (EndpointID::create ("gain"), Value (3.0), 55, 0));
    EXPECT_TRUE (p.postEventOrValue (EndpointID::create ("bypass"), Value (false), 20, 0));

    // Four posts are refused: an unknown endpoint, a value for an event input, an event for a
    // value input, and an empty value. None of them may leave an item in the queue, which the
    // count of 5 below confirms.
    EXPECT_FALSE (p.postEventOrValue (EndpointID::create ("nope"), Value (1), 0, 0));
    EXPECT_FALSE (p.postValue (rig.handle ("gain"), Value (1.0f), 0, 0));
    EXPECT_FALSE (p.postEvent (rig.handle ("bypass"), Value (true), 0));
    EXPECT_FALSE (p.postEvent (rig.handle ("gain"), Value(), 0));

    HostBlock host (2, 2, 1300);
    ASSERT_TRUE (p.process (host.block(), true));

    auto& calls = rig.fake->calls;
    std::vector<Call> inputs;

    // Stopping at the first advance collects only what arrived ahead of the first piece. Keeping
    // values and events in one list also checks that they arrive in the order they were posted,
    // across both kinds.
    for (auto& c : calls)
    {
        if (c.kind == Call::advance)
            break;

        if (c.kind == Call::setInputValue || c.kind == Call::addInputEvent)
            inputs.push_back (c);
    }

    ASSERT_EQ (inputs.size(), 5u);
    EXPECT_EQ (inputs[0].kind, Call::setInputValue);
    EXPECT_EQ (inputs[0].number, 100u);                 // ramp frames
    // The engine receives a bool as an int32, so true arrives as 1.
    EXPECT_EQ (inputs[0].get<int32_t>(), 1);
    EXPECT_EQ (inputs[1].kind, Call::addInputEvent);
    EXPECT_EQ (inputs[1].number, 1u);                   // exact int32 match: type index 1
    EXPECT_EQ (inputs[1].get<int32_t>(), 7);
    EXPECT_EQ (inputs[2].number, 0u);                   // float64 converts to the float32 type first
    EXPECT_EQ (inputs[2].get<float>(), 2.5f);
    EXPECT_EQ (inputs[3].kind, Call::addInputEvent);    // an event whatever the ramp
    EXPECT_EQ (inputs[3].handle, rig.handle ("gain"));
    EXPECT_EQ (inputs[3].get<float>(), 3.0f);
    EXPECT_EQ (inputs[4].kind, Call::setInputValue);
    EXPECT_EQ (inputs[4].number, 20u);

    // Nothing more arrives in the later pieces.
    EXPECT_EQ (rig.fake->callsOf (Call::setInputValue).size() + rig.fake->callsOf (Call::addInputEvent).size(), 5u);
}

// The queue is emptied as part of running a piece, and a zero-frame block still runs one piece of
// size 0. Posts therefore get through even when the host asks for no audio.
TEST (AudioMIDIPerformer, AZeroFrameBlockDeliversQueuedValues)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2);
    ASSERT_TRUE (rig.performer->postEvent (rig.handle ("gain"), Value (-6.0f), 0));

    HostBlock host (2, 2, 0);
    ASSERT_TRUE (rig.performer->process (host.block(), true));

    EXPECT_EQ (rig.fake->callsOf (Call::addInputEvent, rig.handle ("gain")).size(), 1u);
    EXPECT_EQ (pieceSizes (*rig.fake), (std::vector<uint32_t> { 0 }));
    EXPECT_EQ (rig.performer->framesProcessed, 0u);
}

TEST (AudioMIDIPerformer, UnpreparedPerformerTouchesNothingAndKeepsPosts)
{
    // The trailing arguments are the queue size, whether an event output handler is installed, and
    // whether the rig prepares the performer itself. Here preparing is left to the test.
    FakePerformerRig rig (makeTypicalEngine(), 2, 2, 65536, true, false);
    auto& p = *rig.performer;
    ASSERT_TRUE (p.postEvent (rig.handle ("gain"), Value (1.0f), 0));

    HostBlock host (2, 2, 64);
    // The 7.0 is a marker: finding it afterwards proves that process returned without even
    // clearing the output.
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t f = 0; f < 64; ++f)
            host.output.getSample (c, f) = 7.0f;

    EXPECT_FALSE (p.process (host.block(), true));
    EXPECT_EQ (p.busyCounter.load(), 0u);
    EXPECT_EQ (host.output.getSample (1, 63), 7.0f);
    // The post made before preparing must still be queued, as it is delivered by the first block
    // that runs after prepare below.
    EXPECT_GT (p.inputEventQueue.getUsedSpace(), 0u);

    ASSERT_TRUE (rig.prepare());
    ASSERT_TRUE (p.process (host.block(), true));
    EXPECT_EQ (rig.fake->callsOf (Call::addInputEvent, rig.handle ("gain")).size(), 1u);

    // A program that makes no performer cannot be prepared.
    auto failing = makeTypicalEngine();
    // With performer creation set to fail, prepare returns false and process goes on refusing
    // blocks, just as it does before preparing.
    failing->failCreatePerformer = true;
    FakePerformerRig broken (failing, 2, 2, 65536, true, false);
    EXPECT_FALSE (broken.prepare());
    EXPECT_FALSE (broken.performer->process (host.block(), true));
}

TEST (AudioMIDIPerformer, AFullQueueFailsAtOnceOrAfterTheTimeout)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2, 64);
    auto& p = *rig.performer;
    auto gain = rig.handle ("gain");

    // Nothing empties the 64-byte queue while the loop runs, so it has to end. The number accepted
    // is counted rather than fixed, because it depends on how much room the queue uses for each
    // item.
    int accepted = 0;
    while (p.postEvent (gain, Value (1.0f), 0))
        ++accepted;

    EXPECT_GT (accepted, 0);
    EXPECT_FALSE (p.postEvent (gain, Value (1.0f), 0));

    // With a timeout of 3 the post may give up only after more than 3 ms have passed. The steady
    // clock keeps the measurement free from changes to the system time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE (p.postEvent (gain, Value (1.0f), 3));
    EXPECT_GT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (3));

    HostBlock host (2, 2, 32);
    ASSERT_TRUE (p.process (host.block(), true));
    // The engine gets exactly the accepted posts, so the refused ones left nothing behind.
    // Handling them also frees the space that lets the next post succeed.
    EXPECT_EQ (rig.fake->callsOf (Call::addInputEvent, gain).size(), size_t (accepted));
    EXPECT_TRUE (p.postEvent (gain, Value (1.0f), 0));
}

TEST (AudioMIDIPerformer, AnExceptionEndsTheBlockAndTheNextOneRendersNormally)
{
    // Two kinds of throw are needed because only a std::exception carries text to print. The plain
    // int ends up in the message for unknown exceptions.
    struct Case { std::function<void()> thrower; const char* text; };
    Case cases[] =
    {
        { [] { throw std::runtime_error ("boom"); }, "Exception thrown in audio process callback: boom\n" },
        { [] { throw 42; },                           "Unknown exception thrown in audio process callback\n" },
    };

    for (auto& c : cases)
    {
        FakePerformerRig rig (makeTypicalEngine(), 2, 2);
        int advances = 0;
        // The throw comes on the second advance, after one full piece. The count then stays past
        // 2, so the block rendered afterwards makes the third call and runs undisturbed.
        rig.fake->beforeAdvance = [&] (FakePerformer&) { if (++advances == 2) c.thrower(); };

        HostBlock host (2, 2, 1300);
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t f = 0; f < 1300; ++f)
                host.output.getSample (ch, f) = 7.0f;

        testing::internal::CaptureStderr();
        EXPECT_FALSE (rig.performer->process (host.block(), true));
        EXPECT_EQ (testing::internal::GetCapturedStderr(), c.text);

        // Block sizes are set before the engine advances, so the failed piece is counted here
        // along with the finished one.
        EXPECT_EQ (rig.fake->callsOf (Call::setBlockSize).size(), 2u);     // the third piece never started
        // The counter must come back to an even value even though the exception left the piece
        // half way, or the performer would go on looking busy.
        EXPECT_EQ (rig.performer->busyCounter.load() % 2, 0u);
        EXPECT_NE (host.output.getSample (0, 511), 7.0f);                  // the first piece stands
        EXPECT_EQ (host.output.getSample (0, 512), 7.0f);                  // the failed piece wrote nothing
        // Only finished pieces add to the total: 512 after the failure, then 612 once the next 100
        // frames have rendered.
        EXPECT_EQ (rig.performer->framesProcessed, 512u);

        HostBlock next (2, 2, 100);
        EXPECT_TRUE (rig.performer->process (next.block(), true));
        EXPECT_EQ (rig.performer->framesProcessed, 612u);
    }
}

TEST (AudioMIDIPerformer, AQueuedItemTheEngineThrowsOnIsDroppedAndTheNextCallRenders)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2);
    auto gain = rig.handle ("gain");
    // The hook runs before the fake records the call, so the item it throws on does not show up
    // among the received events.
    rig.fake->beforeInput = [] (uint32_t, const void* data)
    {
        float v;
        // The data arrives as an untyped pointer, and copying it out avoids assuming that it is
        // aligned for a float.
        std::memcpy (&v, data, sizeof (v));

        if (v == 2.0f)
            throw std::runtime_error ("bad");
    };

    ASSERT_TRUE (rig.performer->postEvent (gain, Value (1.0f), 0));
    ASSERT_TRUE (rig.performer->postEvent (gain, Value (2.0f), 0));    // the engine throws on this one
    ASSERT_TRUE (rig.performer->postEvent (gain, Value (3.0f), 0));

    HostBlock host (2, 2, 64);
    testing::internal::CaptureStderr();
    // This block delivers 1.0, then fails on 2.0 before any audio is rendered. The item must leave
    // the queue despite the exception, since otherwise each later block would meet it again and
    // fail too.
    EXPECT_FALSE (rig.performer->process (host.block(), true));
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "Exception thrown in audio process callback: bad\n");
    EXPECT_EQ (rig.performer->busyCounter.load() % 2, 0u);

    // Each item reaches the engine once; the one it refused is not offered
    // again, and the one after it waits for the next piece.
    EXPECT_TRUE (rig.performer->process (host.block(), true));

    std::vector<float> received;
    for (auto& c : rig.fake->callsOf (Call::addInputEvent, gain))
        received.push_back (c.get<float>());

    EXPECT_EQ (received, (std::vector<float> { 1.0f, 3.0f }));
    EXPECT_EQ (rig.performer->inputEventQueue.getUsedSpace(), 0u);
}

TEST (AudioMIDIPerformer, OutputEventsGoThroughTheQueueToTheHandler)
{
    auto engine = makeTypicalEngine();
    auto level = engine->handleOf ("level");
    // Frames 10 and 700 fall on either side of the cut at 512, so the two events come from
    // different pieces and the handler is called twice.
    engine->scriptEvent ({ 10, level, 0, bytesOf (0.25f) });
    engine->scriptEvent ({ 700, level, 0, bytesOf (0.75f) });
    FakePerformerRig rig (engine, 2, 2);

    HostBlock host (2, 2, 1024);
    host.recordMIDIOutput();
    ASSERT_TRUE (rig.performer->process (host.block(), true));
    EXPECT_EQ (rig.outputEventCallbacks, 2);      // once per piece that produced events

    // Items for endpoints that are not event outputs, or too short for their
    // data type, are skipped.
    auto pushOutput = [&] (uint32_t handle, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> item (16 + data.size());
        uint64_t frame = 5;
        std::memcpy (item.data(), &handle, 4);
        std::memcpy (item.data() + 8, &frame, 8);
        std::memcpy (item.data() + 16, data.data(), data.size());
        ASSERT_TRUE (rig.performer->outputEventQueue.push (item.data(), uint32_t (item.size())));
    };

    pushOutput (999, bytesOf (1.0f));
    pushOutput (level, { 1, 2 });

    // The two items pushed by hand sit behind the good ones. They must be consumed without
    // reaching the handler and without stopping the drain, so the second call finds nothing left.
    auto events = rig.takeOutputEvents();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].frame, 10u);
    EXPECT_EQ (events[0].value.getFloat32(), 0.25f);
    EXPECT_EQ (events[1].frame, 700u);
    EXPECT_EQ (events[1].value.getFloat32(), 0.75f);
    EXPECT_TRUE (rig.takeOutputEvents().empty());

    // Without a handler nothing is queued.
    FakePerformerRig noHandler (engine, 2, 2, 65536, false);
    HostBlock again (2, 2, 1024);
    ASSERT_TRUE (noHandler.performer->process (again.block(), true));
    EXPECT_TRUE (noHandler.takeOutputEvents().empty());
}

TEST (AudioMIDIPerformer, AFullOutputQueueDropsTheRestOfAPiecesEvents)
{
    auto engine = makeTypicalEngine();
    auto level = engine->handleOf ("level");

    // Twenty events in a single piece are far more than the queue can hold, and nothing takes
    // items out until the piece is over.
    for (uint64_t f = 0; f < 20; ++f)
        engine->scriptEvent ({ f, level, 0, bytesOf (float (f)) });

    FakePerformerRig rig (engine, 2, 2, 64);    // room for two 24-byte items
    HostBlock host (2, 2, 64);
    ASSERT_TRUE (rig.performer->process (host.block(), true));
    // The handler is still called once, even though most of the piece's events were dropped.
    EXPECT_EQ (rig.outputEventCallbacks, 1);

    auto events = rig.takeOutputEvents();
    // The earliest events are the ones kept, those of frames 0 and 1. Later ones do not push them
    // out.
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[1].value.getFloat32(), 1.0f);
}

TEST (AudioMIDIPerformer, InputItemsPushedByOtherCodeAreCheckedBeforeTheEngineSeesThem)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2);

    // An input item is the handle, a 32-bit word and then the data from byte 8. For an event the
    // word is the type index. For a value the top bit is set and the remaining bits hold the ramp
    // length.
    auto push = [&] (uint32_t handle, uint32_t word, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> item (8 + data.size());
        std::memcpy (item.data(), &handle, 4);
        std::memcpy (item.data() + 4, &word, 4);
        std::memcpy (item.data() + 8, data.data(), data.size());
        // A failed ASSERT returns from the lambda only, not from the test, and it compiles only
        // while the lambda returns void.
        ASSERT_TRUE (rig.performer->inputEventQueue.push (item.data(), uint32_t (item.size())));
    };

    push (rig.handle ("gain"), 0, bytesOf (1.5f));                         // well formed
    push (rig.handle ("bypass"), 0x80000000u | 12, bytesOf (int32_t (1)));  // a value, ramp 12
    push (999, 0, bytesOf (1.5f));                                         // unknown endpoint
    push (rig.handle ("gain"), 0, { 1, 2 });                               // too short
    push (rig.handle ("gain"), 3, bytesOf (1.5f));                         // no such type index
    push (rig.handle ("bypass"), 0, bytesOf (int32_t (1)));                // an event for a value input
    push (rig.handle ("in"), 0, bytesOf (1.5f));                           // a stream

    HostBlock host (2, 2, 16);
    ASSERT_TRUE (rig.performer->process (host.block(), true));

    // Of the seven items only the first two reach the engine. The other five are dropped one by
    // one: process still succeeds, and a bad item does not hold back its neighbours.
    auto events = rig.fake->callsOf (Call::addInputEvent);
    auto values = rig.fake->callsOf (Call::setInputValue);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].get<float>(), 1.5f);
    ASSERT_EQ (values.size(), 1u);
    // The top bit marking a value has been removed, leaving the ramp of 12.
    EXPECT_EQ (values[0].number, 12u);
}

//==============================================================================
// Channel mapping: which host channel feeds which endpoint channel, and which
// endpoint channels reach which host channel.
struct MappingCase
{
    const char* what;
    // Each entry is the channel count of one endpoint. The endpoints are named by position, "in0",
    // "in1" and so on, which is how the maps below refer to them.
    std::vector<uint32_t> inputWidths, outputWidths;   // audio endpoints, in order
    uint32_t hostInputs, hostOutputs;
    /// Per input endpoint, per endpoint channel: the host channel it receives (-1: silence).
    std::vector<std::vector<int>> inputMap;
    /// Per host output channel: the (output endpoint, endpoint channel) pairs summed into it.
    std::vector<std::vector<std::pair<int, int>>> outputMap;
};

TEST (PerformerBuilder, ChannelMappingTable)
{
    using P = std::vector<std::pair<int, int>>;

    // Host channels are handed to endpoint channels in order until they run out, so three host
    // inputs over two stereo endpoints give { 0, 1 } and { 2, -1 }. A single host channel is the
    // exception: as an input it feeds both endpoint channels, and as an output it takes their sum.
    // An empty P is a host channel that must be silent.
    MappingCase cases[] =
    {
        { "stereo host, stereo endpoints",     { 2 }, { 2 }, 2, 2, { { 0, 1 } },         { P { { 0, 0 } }, P { { 0, 1 } } } },
        { "mono host input feeds both",        { 2 }, { 2 }, 1, 2, { { 0, 0 } },         { P { { 0, 0 } }, P { { 0, 1 } } } },
        { "mono host output hears the sum",    { 2 }, { 2 }, 2, 1, { { 0, 1 } },         { P { { 0, 0 }, { 0, 1 } } } },
        { "a mono output feeds two channels",  { 1 }, { 1 }, 2, 2, { { 0 } },            { P { { 0, 0 } }, P { { 0, 0 } } } },
        { "no host inputs: silence",           { 2 }, { 2 }, 0, 2, { { -1, -1 } },       { P { { 0, 0 } }, P { { 0, 1 } } } },
        { "no host outputs",                   { 2 }, { 2 }, 2, 0, { { 0, 1 } },         {} },
        { "three host inputs, two endpoints",  { 2, 2 }, { 2 }, 3, 2, { { 0, 1 }, { 2, -1 } }, { P { { 0, 0 } }, P { { 0, 1 } } } },
        { "two outputs take channels in turn", { 2 }, { 1, 2 }, 2, 4, { { 0, 1 } },      { P { { 0, 0 } }, P { { 1, 0 } }, P { { 1, 1 } }, P {} } },
        { "more host outputs are cleared",     { 2 }, { 2 }, 2, 4, { { 0, 1 } },         { P { { 0, 0 } }, P { { 0, 1 } }, P {}, P {} } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<FakeEndpoint> ins, outs;

        for (size_t i = 0; i < c.inputWidths.size(); ++i)
            ins.push_back (streamEndpoint ("in" + std::to_string (i), c.inputWidths[i]));

        for (size_t i = 0; i < c.outputWidths.size(); ++i)
            outs.push_back (streamEndpoint ("out" + std::to_string (i), c.outputWidths[i]));

        auto engine = FakeEngine::create (ins, outs);
        FakePerformerRig rig (engine, c.hostInputs, c.hostOutputs);

        // The host block has as many channels as the playback parameters said.
        HostBlock host (c.hostInputs, c.hostOutputs, 600);
        host.fillInputWithChannelPattern();

        // Filling the output with 7.0 first makes a host channel that is neither written nor
        // cleared stand out from real silence.
        for (uint32_t ch = 0; ch < host.output.getNumChannels(); ++ch)
            for (uint32_t f = 0; f < 600; ++f)
                host.output.getSample (ch, f) = 7.0f;

        ASSERT_TRUE (rig.performer->process (host.block(), true));

        // frames 512 to 599 came in the second piece
        for (size_t e = 0; e < c.inputMap.size(); ++e)
        {
            auto handle = rig.handle ("in" + std::to_string (e));

            for (size_t ch = 0; ch < c.inputMap[e].size(); ++ch)
            {
                auto h = c.inputMap[e][ch];
                // Host input channel h holds (h + 1) * 1000 plus the frame. The fake still has the
                // second piece's input, so its frame 5 is block frame 517, and host channel 0
                // gives 1517.
                auto expected = h < 0 ? 0.0f : float ((h + 1) * 1000 + 512 + 5);
                EXPECT_EQ (rig.fake->inputSample (handle, 5, uint32_t (ch)), expected) << "endpoint " << e << " channel " << ch;
            }

            auto& listener = *rig.listeners.at ("in" + std::to_string (e));
            EXPECT_EQ (listener.calls, 2);
            // The listener sees the endpoint's own channel count, however many channels the host
            // has.
            EXPECT_EQ (listener.numChannels, c.inputWidths[e]);
        }

        for (size_t h = 0; h < c.outputMap.size(); ++h)
        {
            // These are the first and last frames of each piece, where a wrong offset or length
            // would show.
            for (uint32_t f : { 0u, 511u, 512u, 599u })
            {
                double expected = 0;

                // The fake's default output is handle * 1000 + channel * 100 + frame % 100. Handle
                // 3, channel 1, frame 511 would give 3111. Several pairs add up, and an empty list
                // leaves 0, the silence expected of a cleared channel.
                for (auto [e, ch] : c.outputMap[h])
                    expected += rig.handle ("out" + std::to_string (e)) * 1000.0 + ch * 100.0 + f % 100;

                EXPECT_EQ (host.output.getSample (uint32_t (h), f), float (expected)) << "host channel " << h << " frame " << f;
            }
        }

        for (auto& [id, listener] : rig.listeners)
            EXPECT_EQ (listener->calls, 2) << id;      // listeners see every piece, with or without host channels
    }
}

TEST (PerformerBuilder, AddingKeepsWhatTheHostChannelsHeld)
{
    FakePerformerRig rig (FakeEngine::create ({}, { streamEndpoint ("out", 2) }), 0, 2);
    // The block has two more output channels than the performer was built for, so there are
    // channels that no endpoint writes to.
    HostBlock host (0, 4, 8);

    for (uint32_t ch = 0; ch < 4; ++ch)
        for (uint32_t f = 0; f < 8; ++f)
            host.output.getSample (ch, f) = 1.0f;

    // Passing false adds to the host's samples instead of replacing them: frame 3 of channel 0
    // becomes 1 + 1000 + 3 = 1004.
    ASSERT_TRUE (rig.performer->process (host.block(), false));
    EXPECT_EQ (host.output.getSample (0, 3), 1.0f + 1000.0f + 3.0f);
    EXPECT_EQ (host.output.getSample (1, 3), 1.0f + 1100.0f + 3.0f);
    EXPECT_EQ (host.output.getSample (2, 3), 1.0f);     // the clear action replaces only
}

TEST (PerformerBuilder, Float64OutputsReachTheHostAsFloat)
{
    auto engine = FakeEngine::create ({}, { streamEndpoint ("out", 2, Type::createFloat64()) });
    FakePerformerRig rig (engine, 0, 2);
    // Steps of 0.1 give values that differ between float and double, so a conversion made too
    // early would be noticed.
    rig.fake->outputSample = [] (uint32_t, uint32_t channel, uint64_t frame) { return 0.1 * double (frame) + double (channel); };

    HostBlock host (0, 2, 8);
    ASSERT_TRUE (rig.performer->process (host.block(), true));

    EXPECT_EQ (host.output.getSample (1, 3), float (0.1 * 3.0 + 1.0));
    auto& listener = *rig.listeners.at ("out");
    EXPECT_TRUE (listener.usedDouble);
    // The listener must get the engine's own double, unrounded. Only the copy that goes to the
    // host is narrowed to float.
    EXPECT_EQ (listener.sample (3, 1), 0.1 * 3.0 + 1.0);
}

TEST (PerformerBuilder, AMonoOutputIsWrittenStraightIntoTheHostChannel)
{
    auto engine = FakeEngine::create ({}, { streamEndpoint ("out", 1) });
    FakePerformerRig rig (engine, 0, 2);
    HostBlock host (0, 2, 8);
    ASSERT_TRUE (rig.performer->process (host.block(), true));

    auto& listener = *rig.listeners.at ("out");
    // A stride of 1 means the samples lie next to each other, as they do in a single host channel.
    EXPECT_EQ (listener.stride, 1u);
    EXPECT_EQ (listener.sample (4, 0), 1004.0);
    EXPECT_EQ (host.output.getSample (0, 4), 1004.0f);
    EXPECT_EQ (host.output.getSample (1, 4), 1004.0f);

    // A block without the first host channel still feeds the listener.
    HostBlock none (0, 0, 8);
    ASSERT_TRUE (rig.performer->process (none.block(), true));
    EXPECT_EQ (listener.calls, 2);
    // The engine had already rendered 8 frames, so frame 4 of this block is its frame 12, giving
    // 1000 + 12. Rendering goes on although there is no host channel to write to.
    EXPECT_EQ (listener.sample (4, 0), 1012.0);
}

TEST (PerformerBuilder, ABlockWithFewerChannelsThanThePlaybackParametersIsSafe)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2);
    echoInput (*rig.fake, rig.handle ("in"));

    // The mapping was fixed for two channels each way when the performer was built, and the block
    // brings only one. The channel lookup must therefore allow for channels the block does not
    // have.
    HostBlock narrow (1, 1, 600);
    narrow.fillInputWithChannelPattern();
    ASSERT_TRUE (rig.performer->process (narrow.block(), true));

    EXPECT_EQ (narrow.output.getSample (0, 599), 1599.0f);
    // The single channel is not spread over both endpoint channels as it is for a host set up as
    // mono, because the mapping was built for two.
    EXPECT_EQ (rig.fake->inputSample (rig.handle ("in"), 10, 1), 0.0f);   // the missing host channel reads as silence
}

TEST (PerformerBuilder, InputFramesBeyondTheBlocksOutputFramesAreNotPassedOn)
{
    // A mono input beside a stereo one: the shared scratch holds 1024 of its frames.
    FakePerformerRig rig (FakeEngine::create ({ streamEndpoint ("in", 2), streamEndpoint ("mono", 1) },
                                              { streamEndpoint ("out", 2) }), 3, 2);
    HostBlock host (3, 2, 1000);
    host.fillInputWithChannelPattern();

    // Both sizes are below the 1000 input frames. One fits in a single piece and the other needs
    // two, so the limit is checked in a short last piece too.
    for (uint32_t outputFrames : { 100u, 600u })
    {
        SCOPED_TRACE (outputFrames);
        rig.fake->calls.clear();
        // The output view is cut short while the input view keeps its full length. The output
        // alone decides how many frames are processed.
        AudioMIDIPerformer::Block block { host.input.getView(), host.output.getView().getStart (outputFrames), {}, host.onMIDIOutput };
        ASSERT_TRUE (rig.performer->process (block, true));

        for (auto& call : rig.fake->callsOf (Call::setInputFrames))
            EXPECT_LE (call.number, std::min (outputFrames, 512u));

        // The listener holds the last piece only: 100 frames in the first case and 600 - 512 = 88
        // in the second. A count taken from the input would be larger.
        EXPECT_EQ (rig.listeners.at ("mono")->frames.size(), size_t (outputFrames > 512 ? outputFrames - 512 : outputFrames));
    }
}

TEST (PerformerBuilder, CrossedAndStraightStereoCopiesKeepEveryFrame)
{
    // 21 frames: whole groups of eight and a tail; crossed channels and the
    // straight ones take different copy paths.
    for (bool crossed : { false, true })
    {
        SCOPED_TRACE (crossed ? "crossed" : "straight");
        auto engine = FakeEngine::create ({ streamEndpoint ("in", 2) }, { streamEndpoint ("out", 2) });
        auto handle = engine->makeLinkedHandle();
        AudioMIDIPerformer::Builder builder (handle, 1024);
        // order[h] is the endpoint channel joined to host channel h. The same list serves input
        // and output, so { 1, 0 } crosses both directions. The builder is used directly because
        // the order has to be chosen by hand.
        const std::vector<uint32_t> order = crossed ? std::vector<uint32_t> { 1, 0 } : std::vector<uint32_t> { 0, 1 };
        ASSERT_TRUE (builder.connectAudioInputTo ({ 0, 1 }, handle.getInputEndpoints()[0], order, nullptr));
        ASSERT_TRUE (builder.connectAudioOutputTo (handle.getOutputEndpoints()[0], order, { 0, 1 }, nullptr));
        auto performer = builder.createPerformer();
        ASSERT_TRUE (performer->prepareToStart());
        // The fake performer is fetched after prepareToStart has succeeded, when the engine is
        // sure to have made one.
        auto& fake = *engine->lastPerformer;

        HostBlock host (2, 2, 21);
        host.fillInputWithChannelPattern();
        ASSERT_TRUE (performer->process (host.block(), true));

        auto in = engine->handleOf ("in"), out = engine->handleOf ("out");

        for (uint32_t f = 0; f < 21; ++f)
        {
            for (uint32_t h = 0; h < 2; ++h)
            {
                auto e = order[h];
                // When crossed, host channel 0 goes to endpoint channel 1, which must then hold
                // 1000 + f. The host hears that same endpoint channel back as out * 1000 + 100 +
                // f.
                EXPECT_EQ (fake.inputSample (in, f, e), float ((h + 1) * 1000 + f)) << "frame " << f;
                EXPECT_EQ (host.output.getSample (h, f), float (out * 1000 + e * 100 + f)) << "frame " << f;
            }
        }
    }
}

TEST (PerformerBuilder, ConnectionsRefuseEndpointsOfTheWrongKind)
{
    auto engine = makeTypicalEngine();
    AudioMIDIPerformer::Builder builder (engine->makeLinkedHandle(), 1024);
    auto inputs = engine->makeLinkedHandle().getInputEndpoints();
    // These positions rely on the order in which the typical engine declares its inputs. Adding an
    // endpoint ahead of them would make the checks below test the wrong kinds.
    auto& audio = inputs[0];
    auto& gain = inputs[1];
    auto& midi = inputs[4];

    EXPECT_FALSE (builder.connectAudioInputTo ({ 0 }, gain, { 0 }, nullptr));
    EXPECT_FALSE (builder.connectAudioOutputTo (midi, { 0 }, { 0 }, nullptr));
    EXPECT_FALSE (builder.connectMIDIInputTo (audio));
    EXPECT_FALSE (builder.connectMIDIOutputTo (gain));
    EXPECT_TRUE (builder.connectMIDIInputTo (midi));

    // An empty function is refused and leaves the list of event outputs empty. The list is filled
    // only once a usable handler is given.
    EXPECT_FALSE (builder.setEventOutputHandler ({}));
    EXPECT_TRUE (builder.result->eventOutputEndpoints.empty());
    EXPECT_TRUE (builder.setEventOutputHandler ([] {}));

    std::vector<std::string> listed;
    for (auto& e : builder.result->eventOutputEndpoints)
        listed.push_back (e.endpointID);

    // MIDI outputs are listed beside "level", in declaration order, which is what lets MIDI reach
    // the output events when a block has no MIDI callback. Audio streams are left out.
    EXPECT_EQ (listed, (std::vector<std::string> { "midiOut", "midiOut2", "level" }));

    // Without a loaded engine every handle is 0, and no event output is listed.
    AudioMIDIPerformer::Builder unloaded (makeTypicalEngine()->makeHandle(), 1024);
    EXPECT_FALSE (unloaded.setEventOutputHandler ([] {}));
}

} // namespace
