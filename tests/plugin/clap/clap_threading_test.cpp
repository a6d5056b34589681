// The plug-in under concurrent use, as a host drives it: an audio thread
// processes blocks with parameter events (and flushes parameters between
// blocks, as an active host that is not processing does), while the main
// thread saves and loads states, reads values and texts and runs the
// plug-in's timers and main-thread callbacks. Run under ThreadSanitizer in
// the sanitizer build (the module is built with it too).

#include "clap_test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using namespace clap_test;

/// Paces an audio thread to about 20 times real time, as a host's offline
/// render might run: the main thread then serves what the blocks post at the
/// rate they post it, also in slow (sanitizer) builds, instead of being kept
/// inside one dispatch by producers that never pause.
struct Pace
{
    explicit Pace (double sampleRate)  : rate (sampleRate) {}

    void afterBlock (uint32_t frames)
    {
        played += frames;
        std::this_thread::sleep_until (start + std::chrono::duration<double> (static_cast<double> (played) / rate / 20.0));
    }

    const double rate;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t played = 0;
};

TEST (ClapThreading, AudioThreadAndMainThreadTogether)
{
    Module module (builtModulePath());
    Host host;
    Instance plugin (module, host);
    ASSERT_TRUE (plugin.activate (44100.0, 1, 256));

    std::atomic<bool> stop { false };
    std::atomic<uint32_t> blocks { 0 }, errors { 0 };

    std::thread audio ([&]
    {
        StereoBlock block (256);
        InputEvents flushEvents;
        OutputEvents flushOut;

        for (uint32_t i = 0; i < block.maxFrames; ++i)
        {
            block.inL[i] = std::sin (0.02f * static_cast<float> (i));
            block.inR[i] = -block.inL[i];
        }

        if (! plugin.startProcessing())
            ++errors;

        Pace pace (44100.0);

        for (uint32_t n = 0; ! stop.load() || n < 200; ++n)
        {
            auto frames = 1 + (n * 37) % 256;
            block.inEvents.clear();
            block.outEvents.clear();
            block.inEvents.addParamValue (0, 2, static_cast<double> (n % 48) - 24.0);
            block.inEvents.addParamValue (frames / 3, 3, -static_cast<double> (n % 16));
            block.inEvents.addParamValue (frames / 2, 7, (n / 20) % 2);

            if (plugin.process (block, frames) == CLAP_PROCESS_ERROR)
                ++errors;

            ++blocks;
            pace.afterBlock (frames);

            // Now and then a pause in processing with a parameter flush, on
            // this thread, as CLAP has it while the plug-in is active.
            if (n % 97 == 96)
            {
                plugin.stopProcessing();
                flushEvents.clear();
                flushOut.clear();
                flushEvents.addParamValue (0, 4, static_cast<double> (n % 10) - 5.0);
                plugin.flush (flushEvents, flushOut);

                if (! plugin.startProcessing())
                    ++errors;
            }
        }

        plugin.stopProcessing();
    });

    const std::string states[] = {
        R"({"parameters":[{"name":"oversampling","value":2},{"name":"kneeParam","value":-3}],"values":{"a":1}})",
        R"({"parameters":[{"name":"oversampling","value":32},{"name":"diff","value":1}],"values":{}})",
        R"({"parameters":[{"name":"outputGainParam","value":-12},{"name":"gainCompensation","value":1}],"values":{"b":"text"}})",
    };

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds (3);

    for (int i = 0; std::chrono::steady_clock::now() < end || i < 30; ++i)
    {
        EXPECT_TRUE (plugin.loadStateText (states[i % 3], 7));

        auto saved = plugin.saveStateText();
        EXPECT_EQ (saved.front(), '{');

        for (clap_id id : { 2u, 3u, 4u, 7u })
        {
            auto value = plugin.paramValue (id);
            ASSERT_TRUE (value.has_value());
            EXPECT_TRUE (plugin.valueToText (id, *value).has_value());
        }

        EXPECT_TRUE (plugin.textToValue (3, "-4.5").has_value());
        host.pumpFor (std::chrono::milliseconds (2));
    }

    stop = true;
    audio.join();
    host.pumpFor (std::chrono::milliseconds (50));

    EXPECT_EQ (errors.load(), 0u);
    EXPECT_GT (blocks.load(), 200u);
    EXPECT_EQ (host.wrongThreadCalls.load(), 0u);
}

/// Two instances share the module's one message loop: each processes on an
/// audio thread of its own while the main thread loads and saves both states
/// and serves both hosts' timers.
TEST (ClapThreading, TwoInstancesOnTwoAudioThreads)
{
    Module module (builtModulePath());
    Host hostA, hostB;
    Instance a (module, hostA), b (module, hostB);
    ASSERT_TRUE (a.activate (48000.0, 1, 128));
    ASSERT_TRUE (b.activate (96000.0, 1, 64));

    std::atomic<bool> stop { false };
    std::atomic<uint32_t> errors { 0 };

    auto audioThread = [&] (Instance& plugin, double rate, uint32_t maxFrames, clap_id param)
    {
        return std::thread ([&plugin, &stop, &errors, rate, maxFrames, param]
        {
            StereoBlock block (maxFrames);
            Pace pace (rate);

            if (! plugin.startProcessing())
                ++errors;

            for (uint32_t n = 0; ! stop.load() || n < 100; ++n)
            {
                block.inEvents.clear();
                block.outEvents.clear();
                block.inEvents.addParamValue (n % maxFrames, param, -static_cast<double> (n % 16));

                if (plugin.process (block, maxFrames) == CLAP_PROCESS_ERROR)
                    ++errors;

                pace.afterBlock (maxFrames);
            }

            plugin.stopProcessing();
        });
    };

    auto threadA = audioThread (a, 48000.0, 128, 3);
    auto threadB = audioThread (b, 96000.0, 64, 2);

    for (int i = 0; i < 40; ++i)
    {
        EXPECT_TRUE (a.loadStateText (a.saveStateText(), 3));
        EXPECT_TRUE (b.loadStateText (i % 2 == 0 ? R"({"parameters":[{"name":"oversampling","value":4}],"values":{}})" : "{}"));
        hostA.pumpFor (std::chrono::milliseconds (3));
        hostB.pump();
    }

    stop = true;
    threadA.join();
    threadB.join();
    hostA.pumpFor (std::chrono::milliseconds (20));
    hostB.pumpFor (std::chrono::milliseconds (20));

    EXPECT_EQ (errors.load(), 0u);
    EXPECT_EQ (hostA.wrongThreadCalls.load() + hostB.wrongThreadCalls.load(), 0u);
}

} // namespace
