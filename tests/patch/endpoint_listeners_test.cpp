// Endpoint listeners on the embedded patch: audio level monitors on its
// stereo input (whose frames the test chooses), with minimum/maximum and full
// data reports, their granularity, removal, several views, and event monitors
// on an output and an input event endpoint.

#include "patch_views_fixture.h"

using namespace orlo::test;
using choc::value::Value;

namespace
{

struct EndpointListeners  : public ::testing::Test
{
    bool listen (RecordingView& view, const std::string& endpoint, const std::string& replyType,
                 uint32_t granularity, bool fullAudioData = false)
    {
        return p.patch.startEndpointData (view, orlo::EndpointID::create (endpoint), replyType, granularity, fullAudioData);
    }

    orlo::EndpointDataListener& dataListener (const std::string& endpoint)
    {
        return *p.patch.renderer->endpointListeners.audioDataListeners.at (endpoint);
    }

    // Frame f of channel c, counting frames over every block rendered.
    float sample (uint32_t c, uint32_t f) const   { return (c == 0 ? 1.0f : -1.0f) * static_cast<float> (f % 1000) / 1000.0f; }

    void renderFrames (uint32_t frames)
    {
        auto start = framesRendered;
        p.render (frames, [&] (uint32_t c, uint32_t f) { return sample (c, start + f); });
        framesRendered += frames;
        p.deliver();
    }

    EmbeddedPatch p;
    RecordingView view { p.patch };
    uint32_t framesRendered = 0;
};

TEST_F (EndpointListeners, GranularityOutsideItsRangeBecomes500)
{
    struct Case { uint32_t requested, used; };
    const Case cases[] = { { 0, 500 }, { 63, 500 }, { 64, 64 }, { 8192, 8192 }, { 8193, 500 }, { 4294967295u, 500 } };

    for (auto c : cases)
    {
        ASSERT_TRUE (listen (view, "in", "levels", c.requested));
        EXPECT_EQ (dataListener ("in").levelMonitors.back()->granularity, c.used) << c.requested;
        EXPECT_EQ (dataListener ("in").levelMonitors.back()->buffer.getNumFrames(), 2u);
    }

    // Full data sized to the granularity, lowered where one report could
    // never pass through the client queue (2 channels x 8192 frames is 64 KB).
    ASSERT_TRUE (listen (view, "in", "data", 1000, true));
    EXPECT_EQ (dataListener ("in").levelMonitors.back()->buffer.getNumFrames(), 1000u);
    ASSERT_TRUE (listen (view, "in", "data", 8192, true));
    auto& big = *dataListener ("in").levelMonitors.back();
    EXPECT_LT (big.granularity, 8192u);
    EXPECT_GE (big.granularity, 4000u);
    EXPECT_EQ (big.buffer.getNumFrames(), big.granularity);
}

TEST_F (EndpointListeners, MinMaxReportsCoverTheirOwnFrames)
{
    ASSERT_TRUE (listen (view, "in", "levels", 64));

    auto reportOf = [&] (uint32_t first)
    {
        auto last = first + 63;
        const float minimum[] = { sample (0, first), sample (1, last) };
        const float maximum[] = { sample (0, last), sample (1, first) };
        return choc::json::toString (choc::json::create ("min", choc::value::createVector (minimum, 2),
                                                         "max", choc::value::createVector (maximum, 2)));
    };

    for (int i = 0; i < 4; ++i)
        renderFrames (64);

    auto reports = view.contentsOf ("levels");
    ASSERT_EQ (reports.size(), 4u);

    for (uint32_t r = 0; r < 4; ++r)
        EXPECT_EQ (reports[r], reportOf (r * 64)) << r;

    // A partly filled buffer is carried over, never sent early.
    renderFrames (32);
    EXPECT_EQ (view.contentsOf ("levels").size(), 4u);
    renderFrames (32);
    ASSERT_EQ (view.contentsOf ("levels").size(), 5u);
    EXPECT_EQ (view.contentsOf ("levels").back(), reportOf (256));

    // Only a monitor's latest report waits for the message thread: of the
    // reports made before it runs, the view gets the newest.
    renderFrames (256);
    ASSERT_EQ (view.contentsOf ("levels").size(), 6u);
    EXPECT_EQ (view.contentsOf ("levels").back(), reportOf (512));
}

TEST_F (EndpointListeners, FullDataReportsCarryFramesAcrossBlocks)
{
    ASSERT_TRUE (listen (view, "in", "data", 100, true));

    renderFrames (128);
    ASSERT_EQ (view.contentsOf ("data").size(), 1u);

    auto check = [&] (const choc::value::ValueView& data, uint32_t firstFrame)
    {
        ASSERT_EQ (data.size(), 2u);

        for (uint32_t c = 0; c < 2; ++c)
        {
            ASSERT_EQ (data[c].size(), 100u);

            for (uint32_t f = 0; f < 100; ++f)
                ASSERT_EQ (data[c][f].getFloat32(), sample (c, firstFrame + f)) << c << ", " << f;
        }
    };

    check (view.received.back()["message"]["data"], 0);

    renderFrames (128);   // frames 100 to 127 of the first block, 0 to 71 of the second
    ASSERT_EQ (view.contentsOf ("data").size(), 2u);
    check (view.received.back()["message"]["data"], 100);
    EXPECT_EQ (dataListener ("in").levelMonitors.back()->framesInBuffer, 56u);
}

TEST_F (EndpointListeners, RemovingTakesOnlyWhatMatchesAndEachViewHasItsOwn)
{
    RecordingView second { p.patch };
    auto third = std::make_unique<RecordingView> (p.patch);

    ASSERT_TRUE (listen (view, "in", "levels", 64));
    ASSERT_TRUE (listen (second, "in", "levels", 64));
    ASSERT_TRUE (listen (*third, "in", "levels", 64));
    ASSERT_TRUE (listen (view, "truePeakEvent", "peaks", 0));

    auto& renderer = *p.patch.renderer;
    EXPECT_FALSE (renderer.stopEndpointData (view, orlo::EndpointID::create ("in"), "never added"));
    EXPECT_FALSE (renderer.stopEndpointData (view, orlo::EndpointID::create ("nothing"), "levels"));
    EXPECT_FALSE (p.patch.startEndpointData (view, orlo::EndpointID::create ("nothing"), "x", 0, false));
    EXPECT_FALSE (p.patch.startEndpointData (view, orlo::EndpointID::create ("bypass"), "x", 0, false));   // a value endpoint
    EXPECT_EQ (dataListener ("in").levelMonitors.size(), 3u);

    third.reset();   // a destroyed view's listeners go with it
    EXPECT_EQ (dataListener ("in").levelMonitors.size(), 2u);

    renderFrames (64);
    EXPECT_EQ (view.contentsOf ("levels").size(), 1u);
    EXPECT_EQ (second.contentsOf ("levels").size(), 1u);

    EXPECT_TRUE (renderer.stopEndpointData (view, orlo::EndpointID::create ("in"), "levels"));
    EXPECT_EQ (renderer.endpointListeners.eventMonitors.size(), 1u);
    renderFrames (64);
    EXPECT_EQ (view.contentsOf ("levels").size(), 1u);
    EXPECT_EQ (second.contentsOf ("levels").size(), 2u);

    // The same view, endpoint and reply type twice: two listeners, each reply twice.
    ASSERT_TRUE (listen (second, "in", "levels", 64));
    renderFrames (64);
    EXPECT_EQ (second.contentsOf ("levels").size(), 4u);

    // Listeners belong to their renderer: a reload starts without them.
    ASSERT_TRUE (p.load());
    EXPECT_TRUE (dataListener ("in").levelMonitors.empty());
    EXPECT_TRUE (p.patch.renderer->endpointListeners.eventMonitors.empty());
}

TEST_F (EndpointListeners, EventMonitorsReceiveOutputEventsAndTheEchoesOfInputs)
{
    RecordingView other { p.patch };
    ASSERT_TRUE (listen (view, "distortionLevelEvent", "distortion", 0));
    ASSERT_TRUE (listen (other, "truePeakReset", "resets", 0));

    // Output events come from the output-event thread through the message
    // thread, the latest of each endpoint with each drain.
    for (size_t reports = 1; reports <= 2; ++reports)
    {
        for (int i = 0; i < 10; ++i)   // 5120 frames: the meter reports every 3528
            renderFrames (512);

        ASSERT_TRUE (p.pumpUntil ([&] { return view.contentsOf ("distortion").size() >= reports; }));
    }

    EXPECT_TRUE (other.contentsOf ("distortion").empty());

    // A value sent to an input is echoed to that input's listeners only.
    ASSERT_TRUE (p.patch.handleClientMessage (view, choc::json::parse (R"({"type": "send_value", "id": "truePeakReset", "value": true})")));
    p.deliver();
    EXPECT_EQ (other.contentsOf ("resets"), (std::vector<std::string> { "true" }));
    EXPECT_TRUE (view.contentsOf ("resets").empty());
}

} // namespace
