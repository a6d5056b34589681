// The client event queue: its records from writers to views, the waking rule
// and the CPU-load reporting rule.

#include "runtime_test_helpers.h"

#include <cmath>

using namespace orlo;
using namespace orlo::test;

namespace
{
    struct ClientQueue  : public ::testing::Test
    {
        void SetUp() override
        {
            queue.prepare (44100.0);
        }

        void TearDown() override
        {
            queue.stop();
            choc::messageloop::clearPendingMessages();
        }

        // The views below register on the message thread, so the loop that
        // names it is initialised before they are made.
        struct MessageLoop { MessageLoop() { choc::messageloop::initialise(); } } messageLoop;

        Patch patch;
        Patch::ClientEventQueue& queue = *patch.clientEventQueue;
        RecordingView first { patch }, second { patch };
    };

    std::string json (const choc::value::ValueView& v)   { return choc::json::toString (v); }
}

TEST_F (ClientQueue, RecordsBecomeViewMessages)
{
    // Minimum and maximum per channel: frame 0 holds the minimum, frame 1 the maximum.
    choc::buffer::ChannelArrayBuffer<float> minMax (2, 2);
    minMax.getSample (0, 0) = -0.5f;  minMax.getSample (0, 1) = 0.25f;
    minMax.getSample (1, 0) = -1.0f;  minMax.getSample (1, 1) = 1.0f;

    choc::buffer::ChannelArrayBuffer<float> full (2, 3);

    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t f = 0; f < 3; ++f)
            full.getSample (c, f) = static_cast<float> (c * 10 + f);

    const std::string longReplyType (256, 'r');

    EXPECT_TRUE (queue.postParameterValue ("kneeParam", -3.0f));
    EXPECT_TRUE (queue.postAudioMinMax (first, "levels", minMax));
    EXPECT_TRUE (queue.postAudioFullData (second, "samples", full));
    EXPECT_TRUE (queue.postEndpointEvent (second, longReplyType, choc::value::createObject ("Event", "x", 2.5f)));
    EXPECT_TRUE (queue.postMIDIEvent (first, "midi", 0x903C64));
    queue.cpuLevelCallback (0.25f);

    queue.dispatchClientEvents();

    EXPECT_EQ (json (first.messages.at (0)), R"({"type": "param_value", "message": {"endpointID": "kneeParam", "value": -3}})");
    EXPECT_EQ (json (second.messages.at (0)), json (first.messages.at (0)));
    EXPECT_EQ (json (first.messages.at (1)), R"({"type": "levels", "message": {"min": [-0.5, -1], "max": [0.25, 1]}})");
    EXPECT_EQ (json (second.messages.at (1)), R"({"type": "samples", "message": {"data": [[0.0, 1, 2], [10, 11, 12]]}})");
    EXPECT_EQ (json (second.messages.at (2)), R"({"type": ")" + longReplyType + R"(", "message": {"x": 2.5}})");
    EXPECT_EQ (second.messages.at (2)["message"].getObjectClassName(), "Event");
    EXPECT_EQ (json (first.messages.at (2)), R"({"type": "midi", "message": {"message": 9452644}})");   // 0x903C64
    EXPECT_EQ (first.messages.at (2)["message"].getObjectClassName(), "Message");
    EXPECT_EQ (json (first.messages.at (3)), R"({"type": "cpu_info", "message": {"level": 0.25}})");
    EXPECT_EQ (first.messages.size(), 4u);
    EXPECT_EQ (second.messages.size(), 4u);
}

TEST_F (ClientQueue, UnusableRecordsAreDroppedWithoutHarm)
{
    // Reply types that the length byte cannot describe are refused.
    EXPECT_FALSE (queue.postEndpointEvent (first, "", choc::value::createInt32 (1)));
    EXPECT_FALSE (queue.postEndpointEvent (first, std::string (257, 'x'), choc::value::createInt32 (1)));
    EXPECT_FALSE (queue.postMIDIEvent (first, "", 0x900000));

    // Full data of 2 channels x 8192 frames can never fit the 65536-byte FIFO.
    choc::buffer::ChannelArrayBuffer<float> tooLarge (2, 8192);
    EXPECT_FALSE (queue.postAudioFullData (first, "big", tooLarge));

    // A record for a view that is gone, a type the dispatcher does not know,
    // and a truncated record are skipped; the records around them arrive.
    {
        RecordingView gone (patch);
        EXPECT_TRUE (queue.postEndpointEvent (gone, "late", choc::value::createInt32 (1)));
    }

    const uint8_t unknownType[] = { 5, 1, 2, 3 };
    const uint8_t truncated[] = { 3, 1, 0, 9, 'a' };
    EXPECT_TRUE (queue.fifo.push (unknownType, sizeof (unknownType)));
    EXPECT_TRUE (queue.fifo.push (truncated, sizeof (truncated)));
    EXPECT_TRUE (queue.postEndpointEvent (first, "ok", choc::value::createInt32 (7)));

    queue.dispatchClientEvents();

    ASSERT_EQ (first.messages.size(), 1u);
    EXPECT_EQ (json (first.messages[0]), R"({"type": "ok", "message": 7})");
    EXPECT_TRUE (second.messages.empty());
}

// A view that throws while it takes a message loses that message only: the
// record is consumed, the other views and the records after it still
// arrive, and later drains go on from there.
TEST_F (ClientQueue, AViewThatThrowsLosesOnlyItsOwnMessages)
{
    struct ThrowingView  : public RecordingView
    {
        using RecordingView::RecordingView;

        void sendMessage (const choc::value::ValueView&) override
        {
            ++attempts;
            throw std::runtime_error ("the view is broken");
        }

        int attempts = 0;
    };

    ThrowingView thrower { patch };
    RecordingView after { patch };   // registered after the one that throws

    EXPECT_TRUE (queue.postParameterValue ("kneeParam", -3.0f));
    EXPECT_TRUE (queue.postEndpointEvent (thrower, "event", choc::value::createInt32 (1)));
    EXPECT_TRUE (queue.postMIDIEvent (thrower, "midi", 0x903C64));
    EXPECT_TRUE (queue.postEndpointEvent (first, "ok", choc::value::createInt32 (7)));
    queue.cpuLevelCallback (0.25f);

    EXPECT_NO_THROW (queue.dispatchClientEvents());
    EXPECT_EQ (thrower.attempts, 4);   // the broadcasts and its own two records

    for (auto* view : { &first, &second, &after })
    {
        EXPECT_EQ (view->count ("param_value"), 1u);
        EXPECT_EQ (view->count ("cpu_info"), 1u);
    }

    ASSERT_EQ (first.messages.size(), 3u);
    EXPECT_EQ (json (first.messages[1]), R"({"type": "ok", "message": 7})");

    // The next drain starts after what the first one consumed.
    EXPECT_TRUE (queue.postEndpointEvent (second, "next", choc::value::createInt32 (2)));
    EXPECT_NO_THROW (queue.dispatchClientEvents());
    EXPECT_EQ (thrower.attempts, 4);
    EXPECT_EQ (first.messages.size(), 3u);
    ASSERT_EQ (second.messages.size(), 3u);
    EXPECT_EQ (json (second.messages[2]), R"({"type": "next", "message": 2})");
}

TEST_F (ClientQueue, NothingIsAcceptedBeforePrepareOrAfterStop)
{
    Patch fresh;
    RecordingView view (fresh);
    EXPECT_FALSE (fresh.clientEventQueue->postParameterValue ("x", 1.0f));
    EXPECT_FALSE (fresh.clientEventQueue->postEndpointEvent (view, "t", choc::value::createInt32 (1)));

    // Records still queued when the queue stops are never delivered.
    EXPECT_TRUE (queue.postParameterValue ("x", 1.0f));
    queue.stop();
    EXPECT_FALSE (queue.postParameterValue ("y", 2.0f));
    queue.prepare (48000.0);
    queue.dispatchClientEvents();
    EXPECT_TRUE (first.messages.empty());
}

TEST_F (ClientQueue, PendingRecordsWaitForTheEndOfABlock)
{
    EXPECT_TRUE (queue.postEndpointEvent (first, "echo", choc::value::createInt32 (3)));
    pumpBriefly (50ms);
    EXPECT_TRUE (first.messages.empty());   // queued, but nothing woke the thread

    queue.endOfProcessCallback();
    EXPECT_TRUE (pumpUntil ([&] { return first.messages.size() == 1; }));

    // A parameter value wakes it at once, in order with what waited.
    EXPECT_TRUE (queue.postEndpointEvent (first, "echo", choc::value::createInt32 (4)));
    EXPECT_TRUE (queue.postParameterValue ("a", 1.0f));
    EXPECT_TRUE (queue.postParameterValue ("b", 2.0f));
    queue.triggerDispatch();

    ASSERT_TRUE (pumpUntil ([&] { return first.messages.size() == 4; }));
    EXPECT_EQ (json (first.messages[1]), R"({"type": "echo", "message": 4})");
    EXPECT_EQ (first.messages[2]["message"]["endpointID"].toString(), "a");
    EXPECT_EQ (first.messages[3]["message"]["endpointID"].toString(), "b");
}

TEST_F (ClientQueue, CPULoadReportingRule)
{
    struct Case
    {
        const char* what;
        double load;                       ///< each sub-block's elapsed time / its real-time budget
        std::vector<uint32_t> reportedAt;  ///< sub-blocks (1-based) after which a level is reported
        float lastLevel;
    };

    // 128-frame sub-blocks with a report interval of 512 frames: a check at
    // every fourth sub-block. A level that moves by at most 0.002 between
    // checks is still repeated at every eleventh check.
    const Case cases[] =
    {
        { "idle",                  0.0,   { 44, 88 },                                               0.0f },
        { "below 0.001 counts as 0", 0.005, { 44, 88 },                                             0.0f },
        { "full load settling",    1.0,   { 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 60 }, 0.998203f },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        queue.prepare (44100.0);
        queue.lastReportedLevel = 0;
        queue.checksSinceReport = 0;

        std::vector<uint32_t> reportedAt;
        float lastLevel = -1;
        uint32_t subBlock = 0;
        queue.cpuLevelCallback = [&] (float level) { reportedAt.push_back (subBlock); lastLevel = level; };

        queue.blockFramesPerCallback = 512;

        for (subBlock = 1; subBlock <= 100; ++subBlock)
        {
            queue.framesInBlock = 128;
            queue.measureLoad (c.load * 128.0 / 44100.0);

            // A sub-block of no frames measures nothing (and never divides by zero).
            queue.framesInBlock = 0;
            queue.measureLoad (0.001);
            ASSERT_FALSE (std::isnan (queue.smoothedLoad));
        }

        EXPECT_EQ (reportedAt, c.reportedAt);
        EXPECT_NEAR (lastLevel, c.lastLevel, 1e-6);
    }
}

struct ClientQueueWithPatch  : public EmbeddedPatchFixture {};

TEST_F (ClientQueueWithPatch, CPUInfoReachesViewsOnlyWhenRequested)
{
    ASSERT_TRUE (loadEmbedded());
    RecordingView view (patch);
    StereoAudio audio (512 * 200);

    // Interval 0: no reports, and the smoothed load stays 0.
    for (uint32_t i = 0; i < 50; ++i)
        patch.process (audio.block (i * 512, 512));

    pumpBriefly (50ms);
    EXPECT_EQ (view.count ("cpu_info"), 0u);
    EXPECT_EQ (patch.clientEventQueue->smoothedLoad, 0.0);

    patch.clientEventQueue->framesPerCallback = 1024;

    for (uint32_t i = 50; i < 200; ++i)
    {
        patch.process (audio.block (i * 512, 512));
        patch.process (audio.block (i * 512, 0));   // empty sub-blocks are harmless
    }

    ASSERT_TRUE (pumpUntil ([&] { return view.count ("cpu_info") > 0; }));

    for (auto& m : view.messagesOfType ("cpu_info"))
    {
        auto level = m["level"].getWithDefault<double> (-1);
        EXPECT_TRUE (level >= 0 && level < 100) << level;
    }
}
