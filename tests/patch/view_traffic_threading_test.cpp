// What reaches a view while the message thread is not served: the audio
// thread renders far faster than real time (as in a host's offline export)
// and nothing pumps the message loop. The traffic waiting for the message
// thread must stay bounded however long that lasts - at most one pending
// message per view and endpoint for meters, waveform, levels and load - and
// once the loop runs again each view gets the latest value of every endpoint
// it listens to and every parameter value, in order. The output-event thread
// is a real thread here, so this runs again under ThreadSanitizer.

#include "patch_views_fixture.h"

#include <thread>

using namespace orlo;
using namespace orlo::test;

namespace
{
    struct ViewTraffic  : public ::testing::Test
    {
        ViewTraffic()
        {
            for (auto request : { R"({"type": "add_endpoint_listener", "endpoint": "waveformEvent", "replyType": "wave"})",
                                  R"({"type": "add_endpoint_listener", "endpoint": "rmsDifferenceEvent", "replyType": "rms"})",
                                  R"({"type": "add_endpoint_listener", "endpoint": "distortionLevelEvent", "replyType": "dist"})",
                                  R"({"type": "add_endpoint_listener", "endpoint": "in", "replyType": "levels", "granularity": 64})",
                                  R"({"type": "add_endpoint_listener", "endpoint": "out", "replyType": "data", "granularity": 64, "fullAudioData": true})",
                                  R"({"type": "set_cpu_info_rate", "framesPerCallback": 128})" })
                EXPECT_TRUE (p.patch.handleClientMessage (view, choc::json::parse (request)));

            p.deliver();
            view.received.clear();
        }

        /// Renders `seconds` of constant input in 512-frame blocks, without
        /// serving the message thread.
        void renderSeconds (double seconds, float level)
        {
            const auto blocks = static_cast<int> (seconds * 44100.0 / 512.0);

            for (int i = 0; i < blocks; ++i)
                p.render (512, [level] (uint32_t, uint32_t) { return level; });
        }

        /// Lets the output-event thread (which runs every few milliseconds)
        /// take what the audio thread left for it and hand it on.
        void letTheOutputEventThreadRun()
        {
            auto& queue = p.patch.renderer->performer->outputEventQueue;

            for (int i = 0; i < 1000 && queue.getUsedSpace() != 0; ++i)
                std::this_thread::sleep_for (5ms);

            std::this_thread::sleep_for (50ms);
        }

        EmbeddedPatch p;
        RecordingView view { p.patch };
    };
}

TEST_F (ViewTraffic, AStalledMessageThreadGetsBoundedWorkThenTheLatestValues)
{
    const float knees[] = { -3.0f, -6.0f, -9.0f, -12.0f };

    // A minute of audio with the message thread never served; the editor
    // changes the knee now and then meanwhile.
    for (auto knee : knees)
    {
        p.parameter ("kneeParam").setValue (knee, false, 0, 0);
        renderSeconds (15.0, 0.1f);
    }

    // The last stretch at another level, so that the latest values differ
    // from everything before.
    renderSeconds (2.0, 0.5f);
    letTheOutputEventThreadRun();

    // Nothing piled up for the message thread: a few draining calls, not one
    // per event or report.
    auto callsMade = choc::messageloop::dispatchPendingMessages();
    EXPECT_LE (callsMade, 8u);
    p.deliver();

    // Every parameter value arrived, in order.
    std::vector<std::string> expectedKnees;

    for (auto knee : knees)
        expectedKnees.push_back (R"({"endpointID": "kneeParam", "value": )" + std::to_string (static_cast<int> (knee)) + "}");

    EXPECT_EQ (view.contentsOf ("param_value"), expectedKnees);

    // One message per endpoint, holding the latest value.
    auto waves = view.contentsOf ("wave");
    ASSERT_EQ (waves.size(), 1u);
    auto wave = choc::json::parse (waves.front());
    EXPECT_FLOAT_EQ (wave["min"].get<float>(), 0.5f);
    EXPECT_FLOAT_EQ (wave["max"].get<float>(), 0.5f);

    EXPECT_EQ (view.contentsOf ("rms").size(), 1u);
    EXPECT_EQ (view.contentsOf ("dist").size(), 1u);
    EXPECT_EQ (view.contentsOf ("cpu_info").size(), 1u);

    auto levels = view.contentsOf ("levels");
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_EQ (levels.front(), R"({"min": [0.5, 0.5], "max": [0.5, 0.5]})");

    auto data = view.contentsOf ("data");
    ASSERT_EQ (data.size(), 1u);
    auto frames = choc::json::parse (data.front())["data"];
    ASSERT_EQ (frames.size(), 2u);
    EXPECT_EQ (frames[0].size(), 64u);

    // Once the loop is served again, traffic flows as before.
    view.received.clear();
    renderSeconds (0.5, 0.25f);
    letTheOutputEventThreadRun();
    p.deliver();

    waves = view.contentsOf ("wave");
    ASSERT_FALSE (waves.empty());
    EXPECT_FLOAT_EQ (choc::json::parse (waves.back())["max"].get<float>(), 0.25f);
    ASSERT_FALSE (view.contentsOf ("levels").empty());
    EXPECT_EQ (view.contentsOf ("levels").back(), R"({"min": [0.25, 0.25], "max": [0.25, 0.25]})");
}

TEST_F (ViewTraffic, ParameterValuesAreNeverLostWhileTheQueueIsFull)
{
    // The editor's changes keep coming while the message thread is stalled
    // for so long that the client queue cannot hold them all: the views
    // still end on the value the parameter holds.
    // (Blocks are rendered in between, so that the performer's own queue
    // takes every value.)
    for (int i = 0; i < 20000; ++i)
    {
        p.parameter ("kneeParam").setValue (-1.0f - static_cast<float> (i % 10), false, 0, 0);

        if (i % 50 == 0)
            p.render (512);
    }

    p.parameter ("kneeParam").setValue (-13.0f, false, 0, 0);
    renderSeconds (1.0, 0.1f);
    p.deliver();

    auto knees = view.contentsOf ("param_value");
    ASSERT_FALSE (knees.empty());
    EXPECT_EQ (knees.back(), R"({"endpointID": "kneeParam", "value": -13})");
}
