// What reaches a view while the message thread is not served: the audio
// thread renders far faster than real time (as in a host's offline export)
// and nothing pumps the message loop. The traffic waiting for the message
// thread must stay bounded however long that lasts - a few of the latest
// events per view and event endpoint, and one pending message per view for
// levels and load - and once the loop runs again each view gets the latest
// value of every endpoint it listens to and every parameter value, in order.
// And what reaches a view in real-time playback with large host blocks: every
// output event, in order, whatever the block size. The output-event thread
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

    // Of the thousands of waveform events, only the latest few are kept, all
    // from the last stretch; the other event endpoints are bounded the same
    // way, and the load is one message.
    const auto kept = Patch::PatchRenderer::outputEventsKeptPerEndpoint;
    auto waves = view.contentsOf ("wave");
    ASSERT_EQ (waves.size(), kept);

    for (auto& w : waves)
    {
        auto wave = choc::json::parse (w);
        EXPECT_FLOAT_EQ (wave["min"].get<float>(), 0.5f);
        EXPECT_FLOAT_EQ (wave["max"].get<float>(), 0.5f);
    }

    for (auto replyType : { "rms", "dist" })
    {
        auto count = view.contentsOf (replyType).size();
        EXPECT_GE (count, 1u) << replyType;
        EXPECT_LE (count, kept) << replyType;
    }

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

namespace
{
    /// The waveform maxima a view receives for the same two seconds of a
    /// rising input, rendered in blocks of `blockSize` frames, with the
    /// message thread served after each block until the block's output events
    /// have been delivered - as in real-time playback, where a host hands over
    /// a block every blockSize / 44100 seconds and serves its main thread in
    /// between.
    std::vector<float> waveformMaximaInRealTime (uint32_t blockSize)
    {
        EmbeddedPatch p;
        RecordingView view { p.patch };
        EXPECT_TRUE (p.patch.handleClientMessage (view, choc::json::parse (
            R"({"type": "add_endpoint_listener", "endpoint": "waveformEvent", "replyType": "wave"})")));
        p.deliver();
        view.received.clear();

        auto& renderer = *p.patch.renderer;

        auto blockDelivered = [&]
        {
            if (renderer.performer->outputEventQueue.getUsedSpace() != 0)
                return false;

            std::lock_guard<std::mutex> lock (renderer.latestOutputEvents.lock);

            for (auto& e : renderer.latestOutputEvents.entries)
                if (! e.events.empty())
                    return false;

            return true;
        };

        constexpr uint32_t totalFrames = 86016; // 21 blocks of 4096
        uint32_t start = 0;

        for (; start < totalFrames; start += blockSize)
        {
            p.render (blockSize, [start] (uint32_t, uint32_t frame)
            {
                return 0.05f + 0.5f * static_cast<float> (start + frame) / static_cast<float> (totalFrames);
            });

            EXPECT_TRUE (p.pumpUntil (blockDelivered));
            p.deliver();
        }

        std::vector<float> maxima;

        for (auto& w : view.contentsOf ("wave"))
            maxima.push_back (choc::json::parse (w)["max"].get<float>());

        return maxima;
    }
}

TEST (ViewTrafficInRealTime, EveryWaveformEventReachesTheViewWhateverTheHostBlockSize)
{
    // 512-frame blocks hold at most one waveform event (one per 882 frames at
    // 44.1 kHz), so each arrives in a drain of its own: the reference.
    const auto reference = waveformMaximaInRealTime (512);

    // Two seconds of audio: nearly 100 windows, each higher than the last.
    ASSERT_GE (reference.size(), 86016u / 883u - 1u);

    for (size_t i = 1; i < reference.size(); ++i)
        ASSERT_GT (reference[i], reference[i - 1]) << "window " << i;

    // Blocks of 2048 and 4096 frames hold two to five waveform events each,
    // all of which arrive within one drain: the view still gets every one,
    // in order, as the editor's waveform sweep needs.
    for (uint32_t blockSize : { 2048u, 4096u })
        EXPECT_EQ (waveformMaximaInRealTime (blockSize), reference) << blockSize << "-frame blocks";
}
