// The audio thread allocates nothing in the steady state: Patch::process
// over many blocks, with parameter changes from the message thread and from
// the audio thread itself, output events, host MIDI and its echo to views,
// while the message thread delivers everything to the views.

#include "../support/choc/allocation_counter.h"

#include "runtime_test_helpers.h"
#include "fake_engine.h"

#include <atomic>
#include <thread>

using namespace orlo;
using namespace orlo::test;

namespace
{
    /// Runs `audioWork` on a thread of its own that stands for the host's
    /// audio thread, pumping the message loop meanwhile; returns the
    /// allocations that thread made after its warm-up.
    int allocationsOnAudioThread (const std::function<void (int block)>& audioWork, int warmUpBlocks, int blocks,
                                  const std::function<void (int)>& messageThreadWork)
    {
        std::atomic<int> allocations { -1 }, blocksDone { 0 };

        std::thread audio ([&]
        {
            for (int i = 0; i < warmUpBlocks; ++i)
                audioWork (i);

            auto before = threadHeapAllocations;

            for (int i = 0; i < blocks; ++i)
            {
                audioWork (warmUpBlocks + i);
                ++blocksDone;
            }

            allocations = threadHeapAllocations - before;
        });

        int tick = 0;

        while (allocations < 0)
        {
            messageThreadWork (tick++);
            choc::messageloop::runUntil ([] { return false; }, std::chrono::milliseconds (1));
        }

        audio.join();
        pumpBriefly (20ms);
        return allocations;
    }
}

using PatchAllocations = EmbeddedPatchFixture;

TEST_F (PatchAllocations, ProcessWithParameterChangesAndEventsAllocatesNothing)
{
    ASSERT_TRUE (loadEmbedded());
    RecordingView view (patch);
    patch.renderer->endpointListeners.eventMonitors.push_back (std::make_unique<EndpointListeners::EventMonitor> (
        EndpointListeners::EventMonitor { view, EndpointID::create ("truePeakEvent"), "peak", false }));
    patch.clientEventQueue->framesPerCallback = 2048;

    auto knee = parameter ("kneeParam"), gain = parameter ("inputGainParam"), output = parameter ("outputGainParam");
    std::atomic<int> valueCallbacks { 0 };
    knee->valueChanged = [&] (float) { ++valueCallbacks; };

    StereoAudio audio (512 * 8);

    auto allocations = allocationsOnAudioThread ([&] (int block)
    {
        // Host automation on the audio thread, between sub-blocks.
        gain->setValue (static_cast<float> (block % 24) - 12.0f, false, -1, 0);
        knee->setValue (-static_cast<float> (block % 16), false, -1, 0);

        auto start = static_cast<uint32_t> (block % 8) * 512;
        patch.process (audio.block (start, 300));
        patch.process (audio.block (start + 300, 212));
        patch.process (audio.block (start, 0));
    },
    200, 3000,
    [&] (int tick)
    {
        // The editor's changes on the message thread.
        output->setValue (static_cast<float> (tick % 10), false, -1, 0);
        patch.renderer->sendEventOrValueToPatch (*patch.clientEventQueue, EndpointID::create ("truePeakReset"),
                                                 choc::value::createBool (true), 0, 0);
    });

    EXPECT_EQ (allocations, 0);
    EXPECT_GT (valueCallbacks, 100);
    EXPECT_TRUE (pumpUntil ([&] { return view.count ("param_value") > 100 && view.count ("peak") > 10
                                          && view.count ("cpu_info") > 0; }));
    EXPECT_FALSE (recorder.outputEvents.empty());
}

TEST (PatchAllocationsWithMIDI, HostMIDIAndItsEchoAllocateNothing)
{
    choc::messageloop::initialise();

    PatchRecorder recorder;
    Patch patch;
    recorder.attach (patch);
    patch.currentPlaybackParams = { 48000.0, 512, 2, 2 };
    choc::com::Ptr<runtime_test::FakeEngine> engine;
    patch.createEngine = [&engine]
    {
        engine = runtime_test::FakeEngine::create ({ runtime_test::streamEndpoint ("in", 2), runtime_test::midiEndpoint ("midiIn") },
                                                   { runtime_test::streamEndpoint ("out", 2) });
        return engine->makeHandle();
    };

    ASSERT_TRUE (patch.loadPatch ({}, true));
    engine->lastPerformer->recordCalls = false;   // the fake's own log, which a real engine does not keep
    RecordingView view (patch);
    patch.renderer->endpointListeners.eventMonitors.push_back (std::make_unique<EndpointListeners::EventMonitor> (
        EndpointListeners::EventMonitor { view, EndpointID::create ("midiIn"), "midi", true }));

    const uint8_t noteOn[] = { 0x90, 60, 100 };
    const choc::audio::AudioMIDIBlockDispatcher::MIDIMessage midi[] = { { {}, nullptr, choc::midi::MessageView (noteOn, 3) } };
    auto midiInput = EndpointID::create ("midiIn");
    StereoAudio audio (512);
    auto& renderer = *patch.renderer;


    auto allocations = allocationsOnAudioThread ([&] (int block)
    {
        renderer.sendMIDIInputEvent (*patch.clientEventQueue, midiInput, { 0xB0, 7, static_cast<uint8_t> (block % 128) }, 0);
        patch.process (audio.block (0, 256, midi));
    },
    50, 2000, [] (int) {});

    EXPECT_EQ (allocations, 0);
    EXPECT_TRUE (pumpUntil ([&] { return view.count ("midi") > 1000; }));
}
