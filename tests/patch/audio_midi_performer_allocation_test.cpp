// The audio thread's steady state allocates nothing: processing with posted
// values and events, MIDI in and out and output events, over the fake engine
// and the generated one.

#include "../support/choc/allocation_counter.h"

#include "patch/orlo_AudioMIDIPerformer.h"
#include "patch/orlo_GeneratedCppEngine.h"

#include "dsp/Vesk_Main.h"

#include "performer_harness.h"

#include <gtest/gtest.h>

using namespace runtime_test;
using choc::value::Value;

namespace
{

TEST (AudioMIDIPerformerAllocation, ProcessingAndPostingAllocateNothing)
{
    // The scripted events make the engine produce output inside the measured loop. 0x903C64 packs
    // the MIDI bytes 90 3C 64, a note-on for note 60 at velocity 100.
    auto engine = makeTypicalEngine();
    engine->scriptEvent ({ 3, engine->handleOf ("midiOut"), 0, bytesOf (int32_t (0x903C64)), 100 });
    engine->scriptEvent ({ 7, engine->handleOf ("level"), 0, bytesOf (0.5f), 64 });
    FakePerformerRig rig (engine, 2, 2);
    // The fake's record of its calls would grow with each block, and its allocations would be
    // counted as the performer's.
    rig.fake->recordCalls = false;
    auto& p = *rig.performer;

    HostBlock host (2, 2, 1300);
    host.addMIDI ({ 0x90, 60, 100 });
    host.addMIDI ({ 0xC0, 0x05 });
    int midiOutCount = 0;
    host.onMIDIOutput = [&midiOutCount] (uint32_t, choc::midi::MessageView) { ++midiOutCount; };
    auto block = host.block();

    auto gain = rig.handle ("gain"), multi = rig.handle ("multi"), bypass = rig.handle ("bypass");
    auto gainID = orlo::EndpointID::create ("gain");
    // The values and the endpoint ID are made before counting starts, since building them may
    // itself allocate.
    Value gainValue (-3.0), intValue (int32_t (2)), switchValue (true);
    int eventsSeen = 0;
    auto takeEvents = [&] { p.handlePendingOutputEvents ([&] (uint64_t, std::string_view, const choc::value::ValueView&) { ++eventsSeen; }); };

    // The first block may still set things up, so it runs before the counter is read.
    ASSERT_TRUE (p.process (block, true));     // warm up
    takeEvents();

    // The setup above has already allocated, so what counts is the difference from here, not the
    // total.
    auto before = heapAllocations.load();

    for (int i = 0; i < 300; ++i)
    {
        ASSERT_TRUE (p.postEvent (gain, gainValue, 0));
        ASSERT_TRUE (p.postEvent (multi, intValue, 0));
        ASSERT_TRUE (p.postValue (bypass, switchValue, 16, 0));
        ASSERT_TRUE (p.postEventOrValue (gainID, gainValue, 0, 0));
        ASSERT_TRUE (p.process (block, true));
        ASSERT_TRUE (p.process (block, false));
    }

    EXPECT_EQ (heapAllocations.load() - before, 0);

    // Output events are collected after the check, which keeps this handler's work out of the
    // count.
    takeEvents();
    // There were 601 process calls with the warm-up, so this asks for at least one message per
    // call on average. It shows that the MIDI output path really ran.
    EXPECT_GT (midiOutCount, 600);
    EXPECT_GT (eventsSeen, 0);
}

TEST (AudioMIDIPerformerAllocation, TheGeneratedEngineAllocatesNothingEither)
{
    using VeskEngine = orlo::GeneratedCppEngine<Vesk_Main>;
    using H = Vesk_Main::EndpointHandle;

    orlo::Engine engine (choc::com::create<VeskEngine>());
    orlo::DiagnosticMessageList messages;
    // Loading and linking must succeed before the builder can connect endpoints and create a
    // performer.
    ASSERT_TRUE (engine.load (messages, {}, {}, {}) && engine.link (messages, nullptr));

    AudioMIDIPerformer::Builder builder (engine, 65536);
    builder.connectEndpoints (2, 2, {});
    builder.setEventOutputHandler ([] {});
    auto p = builder.createPerformer();
    ASSERT_TRUE (p->prepareToStart());

    HostBlock host (2, 2, 1300);
    host.fillInputWithChannelPattern();
    auto block = host.block();
    Value knee (-6.0f), bypassOn (true), factor (int32_t (2));
    ASSERT_TRUE (p->process (block, true));

    auto before = heapAllocations.load();

    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE (p->postEvent (H::kneeParam, knee, 0));
        ASSERT_TRUE (p->postValue (H::bypass, bypassOn, 0, 0));

        // This holds for i = 0, 25, 50 and 75. The warm-up block sends no oversampling event, so
        // the first one falls inside the counted span.
        if (i % 25 == 0)
        {
            ASSERT_TRUE (p->postEvent (H::oversampling, factor, 0));    // the variants are made up front
        }

        ASSERT_TRUE (p->process (block, true));
    }

    EXPECT_EQ (heapAllocations.load() - before, 0);
}

} // namespace
