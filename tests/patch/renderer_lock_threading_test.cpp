// What the renderer's processLock promises the audio thread: while it holds
// the lock (for each rendered sub-block), the message thread changes nothing
// that the audio thread reads under it. A helper thread here stands in for
// the audio thread inside a sub-block: it holds the lock while the message
// thread adds listeners, and checks that the lists it would be walking have
// not moved under it.

#include "patch_views_fixture.h"

#include <atomic>
#include <chrono>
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

    // The listeners still report after the lists have grown.
    p.render (128);
    p.deliver();
    EXPECT_EQ (view.contentsOf ("levels").size(), 6u);
}

} // namespace
