// The patch across its threads: an audio thread rendering, the message
// thread delivering to views, changing parameters, listeners and views and
// rebuilding, and a third thread setting parameters. Run again under
// ThreadSanitizer.

#include "runtime_test_helpers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace orlo;
using namespace orlo::test;

namespace
{
    /// Stands for the host's audio thread: renders blocks while the patch is
    /// playable, and can be paused (the host stopping playback around a
    /// renderer change) and resumed.
    struct HostAudioThread
    {
        explicit HostAudioThread (Patch& p)  : patch (p)
        {
            thread = std::thread ([this] { run(); });
        }

        ~HostAudioThread()
        {
            {
                std::lock_guard<std::mutex> l (lock);
                quit = true;
            }

            condition.notify_all();
            thread.join();
        }

        /// Returns once the thread is between blocks and waiting.
        void pause()
        {
            std::unique_lock<std::mutex> l (lock);
            pauseRequested = true;
            condition.notify_all();
            condition.wait (l, [this] { return paused || quit; });
        }

        void resume()
        {
            {
                std::lock_guard<std::mutex> l (lock);
                pauseRequested = false;
            }

            condition.notify_all();
        }

        void run()
        {
            StereoAudio audio (4096);
            const uint32_t lengths[] = { 512, 64, 1, 300, 0, 511, 1300 };
            uint32_t next = 0;

            for (;;)
            {
                {
                    std::unique_lock<std::mutex> l (lock);

                    if (pauseRequested)
                    {
                        paused = true;
                        condition.notify_all();
                        condition.wait (l, [this] { return ! pauseRequested || quit; });
                        paused = false;
                    }

                    if (quit)
                        return;
                }

                if (patch.isPlayable())
                {
                    auto n = lengths[next++ % std::size (lengths)];
                    patch.process (audio.block (0, n));
                    ++blocksRendered;

                    // About ten times real time: faster, and the message
                    // thread could never catch up with the output events.
                    std::this_thread::sleep_for (std::chrono::microseconds (n * 2));
                }
                else
                {
                    std::this_thread::yield();
                }
            }
        }

        Patch& patch;
        std::mutex lock;
        std::condition_variable condition;
        bool pauseRequested = false, paused = false, quit = false;
        std::atomic<int> blocksRendered { 0 };
        std::thread thread;
    };
}

TEST (PatchThreading, AudioMessageAndParameterThreadsTogether)
{
    choc::messageloop::initialise();

    PatchRecorder recorder;
    Patch patch;
    makeEmbeddedEnvironment().initialisePatch (patch);
    recorder.attach (patch);
    patch.currentPlaybackParams = { 44100.0, 512, 2, 2 };

    HostAudioThread audio (patch);
    patch.stopPlayback = [&] { audio.pause(); };
    patch.startPlayback = [&] { audio.resume(); };

    ASSERT_TRUE (patch.loadPatch (makeEmbeddedLoadParams(), true));
    patch.clientEventQueue->framesPerCallback = 1024;

    RecordingView view (patch);
    std::vector<std::shared_ptr<PatchParameter>> parameters;

    for (auto& p : patch.renderer->parameterList)
        if (p->properties.endpointID != "oversampling")
            parameters.push_back (p);

    std::atomic<int> callbacks { 0 };

    for (auto& p : parameters)
        p->valueChanged = [&callbacks] (float) { ++callbacks; };

    // Phase 1: one renderer, three threads.
    std::atomic<bool> stopSetter { false };
    std::thread setter ([&]
    {
        for (int i = 0; ! stopSetter; ++i)
        {
            parameters[static_cast<size_t> (i) % parameters.size()]->setValue (static_cast<float> (i % 7), false, -1, 2);
            std::this_thread::yield();
        }
    });

    // At least 400 ms, and on a busy machine (or under ThreadSanitizer) as
    // long as the threads need to get through their share of the work.
    auto until = std::chrono::steady_clock::now() + 400ms;
    auto limit = std::chrono::steady_clock::now() + 60s;
    auto enoughDone = [&] { return audio.blocksRendered > 100 && callbacks > 100; };

    for (int tick = 0; std::chrono::steady_clock::now() < until
                        || (! enoughDone() && std::chrono::steady_clock::now() < limit); ++tick)
    {
        auto& renderer = *patch.renderer;
        renderer.sendEventOrValueToPatch (*patch.clientEventQueue, EndpointID::create ("kneeParam"),
                                          choc::value::createFloat32 (-static_cast<float> (tick % 12)), -1, 2);
        renderer.sendEventOrValueToPatch (*patch.clientEventQueue, EndpointID::create ("truePeakReset"),
                                          choc::value::createBool (true), 0, 2);

        if (tick % 10 == 0)
        {
            // A view comes and goes with a listener; the renderer is reset.
            auto transient = std::make_unique<RecordingView> (patch);

            {
                std::lock_guard<std::mutex> l (renderer.processLock);
                renderer.endpointListeners.eventMonitors.push_back (std::make_unique<EndpointListeners::EventMonitor> (
                    EndpointListeners::EventMonitor { *transient, EndpointID::create ("waveformEvent"), "wave", false }));
            }

            pumpBriefly (2ms);
            transient.reset();
            renderer.resetToInitialState();
        }

        pumpBriefly (1ms);
    }

    stopSetter = true;
    setter.join();

    EXPECT_GT (audio.blocksRendered.load(), 100);
    EXPECT_GT (callbacks.load(), 100);
    EXPECT_TRUE (pumpUntil ([&] { return view.count ("param_value") > 100 && view.count ("cpu_info") > 0; }));

    // Phase 2: renderers replaced while the audio thread runs between them.
    for (int i = 0; i < 6; ++i)
    {
        if (i % 3 == 2)
            patch.rebuild (true);
        else
            ASSERT_TRUE (patch.loadPatch (makeEmbeddedLoadParams(), i % 3 == 0));

        ASSERT_TRUE (pumpUntil ([&] { return patch.isPlayable() && view.count ("status") == static_cast<size_t> (i + 1); }));
        patch.renderer->parameterIDMap.at ("outputGainParam")->setValue (static_cast<float> (i), false, -1, 2);
        pumpBriefly (10ms);
    }

    EXPECT_TRUE (patch.isPlayable());
    EXPECT_EQ (view.count ("status"), 6u);
    EXPECT_TRUE (pumpUntil ([&] { return ! recorder.outputEvents.empty(); }));

    // The host stops before the patch goes.
    audio.pause();
    patch.stopPlayback = {};
    patch.startPlayback = {};
}
