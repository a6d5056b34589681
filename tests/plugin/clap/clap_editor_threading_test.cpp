// Editor changes travelling to the host while the host uses the plug-in from
// its own threads: an audio thread processes blocks with parameter events
// (and flushes between blocks, stopped but active), the main thread saves and
// loads states, reads values and flushes while the plug-in is inactive, and a
// third thread changes a parameter through the patch's parameter object, as
// an editor does, so that the parameter callbacks push into the
// editor-to-host queue while the audio thread drains it. The instance is made
// in-process (a host cannot reach the patch); run under ThreadSanitizer in
// the sanitizer build.

#include "clap_test_host.h"

#include "entry/EmbeddedPatch.h"
#include "plugin/clap/orlo_ClapPluginImpl.h"

#include "choc/gui/choc_MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

using namespace orlo::plugin::clap::detail;

namespace
{

const clap_plugin_descriptor_t& descriptor()
{
    static const char* features[] = { "audio-effect", nullptr };
    static const clap_plugin_descriptor_t d { CLAP_VERSION_INIT, "com.halvoren.pentamor", "Pentamor", "Halvoren",
                                              "", "", "", "0.1", "", features };
    return d;
}

/// What the host has received of the editor's changes to one parameter:
/// the last value, and the gestures in order. Written by whichever host
/// thread drains the queue (the audio thread, or the main thread's flush).
struct Received
{
    void take (const clap_test::OutputEvents& events, clap_id watched)
    {
        std::lock_guard<std::mutex> lock (mutex);

        for (uint32_t i = 0; i < events.size(); ++i)
        {
            auto& h = events.header (i);

            if (h.type == CLAP_EVENT_PARAM_VALUE)
            {
                auto& v = events.as<clap_event_param_value_t> (i);

                if (v.param_id == watched)
                {
                    lastValue = v.value;
                    ++values;
                }
            }
            else if (h.type == CLAP_EVENT_PARAM_GESTURE_BEGIN || h.type == CLAP_EVENT_PARAM_GESTURE_END)
            {
                if (events.as<clap_event_param_gesture_t> (i).param_id != watched)
                    continue;

                bool begin = h.type == CLAP_EVENT_PARAM_GESTURE_BEGIN;

                if (begin == inGesture)
                    ++unbalancedGestures;

                inGesture = begin;
                ++gestures;
            }
        }
    }

    std::mutex mutex;
    std::optional<double> lastValue;
    uint32_t values = 0, gestures = 0, unbalancedGestures = 0;
    bool inGesture = false;
};

TEST (ClapEditorThreading, EditorChangesReachTheHostWhileItProcessesSavesAndLoads)
{
    clap_test::Host host;
    auto record = Plugin::create (descriptor(), *host.record(), "o-main.gen.orlopatch",
                                  orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>());
    host.attach (record);
    ASSERT_TRUE (record->init (record));
    auto& wrapper = *Plugin::fromRecord (record);
    auto& impl = *wrapper.impl;
    impl.editorOpen = true;   // as while the host shows the editor

    constexpr clap_id output = 4;   // the editor's parameter; the host automates Gain and Knee
    // Activation loads the patch afresh, with new parameter objects; an
    // editor lives on the message thread and never runs during it. Here the
    // editor's thread takes this lock for each drag, and the main thread for
    // each activation, and the editor looks up its parameter for each drag.
    std::mutex editorLock;

    Received received;
    std::atomic<bool> editorStop { false }, audioStop { false }, processing { false };
    std::atomic<uint32_t> errors { 0 }, editorChanges { 0 }, refusedPushes { 0 };

    // The editor: drags Output through gestures, on a thread of its own.
    std::thread editor ([&]
    {
        for (uint32_t n = 0; ! editorStop.load(); ++n)
        {
            // The renderer takes values while the host processes; the
            // editor drags only then (a refused value would not be sent).
            if (! processing.load())
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                continue;
            }

            {
                std::lock_guard<std::mutex> lock (editorLock);
                auto outputParameter = impl.parametersByID.at (output);
                outputParameter->gestureStart();

                for (uint32_t step = 0; step < 8; ++step)
                {
                    // Whole decibels, each different from the one before.
                    auto value = static_cast<float> ((n * 8 + step) % 47) - 23.0f;

                    if (! outputParameter->setValue (value, false, -1, 20))
                        ++errors;

                    ++editorChanges;
                }

                outputParameter->gestureEnd();
            }

            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    auto runAudioThread = [&]
    {
        return std::thread ([&]
        {
            clap_test::StereoBlock block (256);
            clap_test::InputEvents flushEvents;
            clap_test::OutputEvents flushOut;

            for (uint32_t i = 0; i < block.maxFrames; ++i)
                block.inL[i] = block.inR[i] = 0.5f * std::sin (0.03f * static_cast<float> (i));

            if (! record->start_processing (record))
                ++errors;

            for (uint32_t n = 0; ! audioStop.load() || n < 50; ++n)
            {
                auto frames = 1 + (n * 53) % 256;
                block.inEvents.clear();
                block.outEvents.clear();
                block.inEvents.addParamValue (0, 2, static_cast<double> (n % 48) - 24.0);
                block.inEvents.addParamValue (frames / 2, 3, -static_cast<double> (n % 16));

                if (record->process (record, block.prepare (frames)) == CLAP_PROCESS_ERROR)
                    ++errors;

                refusedPushes += block.outEvents.refused;
                received.take (block.outEvents, output);

                if (n % 61 == 60)
                {
                    record->stop_processing (record);
                    flushEvents.clear();
                    flushOut.clear();
                    flushEvents.addParamValue (0, 3, -static_cast<double> (n % 7));
                    wrapper.paramsExtension.flush (record, flushEvents.list(), flushOut.list());
                    refusedPushes += flushOut.refused;
                    received.take (flushOut, output);

                    if (! record->start_processing (record))
                        ++errors;
                }

                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }

            record->stop_processing (record);
        });
    };

    // States that leave Output to the editor.
    const std::string states[] = {
        R"({"parameters":[{"name":"oversampling","value":2},{"name":"kneeParam","value":-3}],"values":{"a":1}})",
        R"({"parameters":[{"name":"oversampling","value":8},{"name":"diff","value":1}],"values":{}})",
    };

    for (int round = 0; round < 3; ++round)
    {
        {
            std::lock_guard<std::mutex> lock (editorLock);
            ASSERT_TRUE (record->activate (record, 48000, 1, 256));
        }

        audioStop = false;
        auto audio = runAudioThread();
        processing = true;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (700);

        for (int i = 0; std::chrono::steady_clock::now() < end || i < 10; ++i)
        {
            clap_test::InputStream in (states[i % 2], 7);
            EXPECT_TRUE (wrapper.stateExtension.load (record, in.stream()));

            clap_test::OutputStream out (11);
            EXPECT_TRUE (wrapper.stateExtension.save (record, out.stream()));
            EXPECT_EQ (out.text().front(), '{');

            for (clap_id id : { 2u, 3u, 4u, 7u })
            {
                double value = 0;
                char text[64];
                EXPECT_TRUE (wrapper.paramsExtension.get_value (record, id, &value));
                EXPECT_TRUE (wrapper.paramsExtension.value_to_text (record, id, value, text, sizeof (text)));
            }

            host.pumpFor (std::chrono::milliseconds (2));
        }

        processing = false;
        {
            std::lock_guard<std::mutex> lock (editorLock);   // the last drag is over
        }
        audioStop = true;
        audio.join();
        record->deactivate (record);

        // Inactive: the host flushes on its main thread.
        for (int i = 0; i < 20; ++i)
        {
            clap_test::InputEvents in;
            clap_test::OutputEvents out;
            in.addParamValue (0, 2, -static_cast<double> (i));
            wrapper.paramsExtension.flush (record, in.list(), out.list());
            refusedPushes += out.refused;
            received.take (out, output);
            host.pumpFor (std::chrono::milliseconds (1));
        }
    }

    editorStop = true;
    editor.join();

    // What is still queued reaches the host at its next flush.
    {
        clap_test::OutputEvents out;
        clap_test::InputEvents none;
        wrapper.paramsExtension.flush (record, none.list(), out.list());
        refusedPushes += out.refused;
        received.take (out, output);
    }

    EXPECT_EQ (errors.load(), 0u);
    EXPECT_EQ (refusedPushes.load(), 0u);
    EXPECT_GE (editorChanges.load(), 400u);

    // Every change reached the host or was followed by one that did: the
    // host ends on the editor's last value, with every gesture closed.
    ASSERT_TRUE (received.lastValue.has_value());
    EXPECT_EQ (*received.lastValue, static_cast<double> (impl.parametersByID.at (output)->currentValue.load()));
    EXPECT_GT (received.values, 0u);
    EXPECT_FALSE (received.inGesture);
    EXPECT_EQ (received.unbalancedGestures, 0u);
    EXPECT_GT (received.gestures, 0u);
    EXPECT_EQ (host.wrongThreadCalls.load(), 0u);

    record->destroy (record);
    choc::messageloop::clearPendingMessages();
}

} // namespace
