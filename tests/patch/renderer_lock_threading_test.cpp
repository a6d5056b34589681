// What the renderer's processLock promises the audio thread: while it holds
// the lock (for each rendered sub-block), the message thread changes nothing
// that the audio thread reads under it. A helper thread here stands in for
// the audio thread inside a sub-block: it holds the lock while the message
// thread adds listeners, and checks that the lists it would be walking have
// not moved under it.

#include "patch_views_fixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace orlo::test;
using namespace std::chrono_literals;

namespace
{

// Holds processLock on its own thread from start() until the check has run,
// as the audio thread does while it renders a sub-block.
struct AudioThreadInsideSubBlock
{
    template <typename Check>
    void start (std::mutex& processLock, Check check)
    {
        thread = std::thread ([this, &processLock, check]
        {
            std::lock_guard<std::mutex> lock (processLock);
            check (true);
            locked = true;

            // The message thread's call is under way meanwhile.
            std::this_thread::sleep_for (100ms);
            check (false);
        });

        while (! locked)
            std::this_thread::yield();
    }

    ~AudioThreadInsideSubBlock()
    {
        if (thread.joinable())
            thread.join();
    }

    std::thread thread;
    std::atomic<bool> locked { false };
};

TEST (RendererLock, AddingListenersNeverMovesAListWhileASubBlockRuns)
{
    EmbeddedPatch p;
    RecordingView view { p.patch };
    auto& renderer = *p.patch.renderer;
    auto in = orlo::EndpointID::create ("in");
    auto peaks = orlo::EndpointID::create ("truePeakEvent");

    // One of each already, so that the next add must grow each list.
    ASSERT_TRUE (p.patch.startEndpointData (view, in, "levels", 64, false));
    ASSERT_TRUE (p.patch.startEndpointData (view, peaks, "peaks", 0, false));

    auto& levelMonitors = renderer.endpointListeners.audioDataListeners.at ("in")->levelMonitors;
    auto& eventMonitors = renderer.endpointListeners.eventMonitors;

    for (int round = 0; round < 4; ++round)
    {
        const void* levelStorage = nullptr;
        const void* eventStorage = nullptr;
        std::atomic<bool> unchanged { true };

        {
            AudioThreadInsideSubBlock audio;
            audio.start (renderer.processLock, [&] (bool first)
            {
                if (first)
                {
                    levelStorage = levelMonitors.data();
                    eventStorage = eventMonitors.data();
                    return;
                }

                unchanged = levelMonitors.data() == levelStorage && eventMonitors.data() == eventStorage
                             && levelMonitors.front() != nullptr && eventMonitors.front() != nullptr;
            });

            // Waits for the lock, which the sub-block holds.
            if (round % 2 == 0)
                EXPECT_TRUE (p.patch.startEndpointData (view, in, "levels", 64, false));
            else
                EXPECT_TRUE (p.patch.startEndpointData (view, peaks, "peaks", 0, false));
        }

        EXPECT_TRUE (unchanged) << "round " << round;
    }

    EXPECT_EQ (levelMonitors.size(), 3u);
    EXPECT_EQ (eventMonitors.size(), 3u);

    // The listeners still report after the lists have grown (each its
    // latest report).
    p.render (128);
    p.deliver();
    EXPECT_EQ (view.contentsOf ("levels").size(), 3u);
}

// The view requests that change what the audio thread reads under the lock,
// made while a host renders without pause and a third thread sets a
// parameter. Run under ThreadSanitizer this shows that none of them races
// with a process call.
TEST (RendererLock, ViewRequestsWhileTheAudioThreadRenders)
{
    EmbeddedPatch p;
    RecordingView view { p.patch };
    ASSERT_TRUE (p.patch.isPlayable());

    std::atomic<bool> stop { false };
    std::atomic<int> rendered { 0 };

    std::thread audio ([&]
    {
        SteadyStereoBlock steady (128);

        while (! stop)
        {
            p.patch.process (steady.block());
            ++rendered;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    auto knee = p.patch.renderer->parameterIDMap.at ("kneeParam");

    std::thread setter ([&]
    {
        for (int i = 0; ! stop; ++i)
        {
            knee->setValue (-static_cast<float> (i % 12), false, -1, 1);
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    auto send = [&] (RecordingView& v, const std::string& json)
    {
        return p.patch.handleClientMessage (v, choc::json::parse (json));
    };

    for (int i = 0; i < 60; ++i)
    {
        auto transient = std::make_unique<RecordingView> (p.patch);

        EXPECT_TRUE (send (view, R"({"type": "add_endpoint_listener", "endpoint": "in", "replyType": "levels", "granularity": 64})"));
        EXPECT_TRUE (send (view, R"({"type": "add_endpoint_listener", "endpoint": "out", "replyType": "data", "granularity": 64, "fullAudioData": true})"));
        EXPECT_TRUE (send (*transient, R"({"type": "add_endpoint_listener", "endpoint": "in", "replyType": "levels", "granularity": 100})"));
        EXPECT_TRUE (send (*transient, R"({"type": "add_endpoint_listener", "endpoint": "truePeakEvent", "replyType": "peaks"})"));
        EXPECT_TRUE (send (view, R"({"type": "set_cpu_info_rate", "framesPerCallback": )" + std::to_string (i % 2 ? 0 : 256) + "}"));
        EXPECT_TRUE (send (view, R"({"type": "send_value", "id": "outputGainParam", "value": )" + std::to_string (i % 5) + ", \"timeout\": 5}"));

        // At least two whole blocks with these listeners, then their reports.
        for (auto target = rendered + 2; rendered < target;)
            std::this_thread::sleep_for (100us);

        p.deliver();

        if (i % 10 == 9)
        {
            EXPECT_TRUE (send (view, R"({"type": "req_reset"})"));
        }

        transient.reset();   // its listeners go with it
        EXPECT_TRUE (send (view, R"({"type": "remove_endpoint_listener", "endpoint": "in", "replyType": "levels"})"));
        EXPECT_TRUE (send (view, R"({"type": "remove_endpoint_listener", "endpoint": "out", "replyType": "data"})"));
        p.deliver();
    }

    stop = true;
    setter.join();
    audio.join();
    p.deliver();

    EXPECT_GE (rendered.load(), 120);
    EXPECT_FALSE (view.contentsOf ("levels").empty());
    EXPECT_FALSE (view.contentsOf ("param_value").empty());
    EXPECT_TRUE (p.patch.renderer->endpointListeners.eventMonitors.empty());
    EXPECT_TRUE (p.patch.renderer->endpointListeners.audioDataListeners.at ("in")->levelMonitors.empty());
}

} // namespace
