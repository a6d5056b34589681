/*
 * Tests the engine that wraps a generated processor class, and the performers it creates. Build
 * settings go into the engine first, a performer is then created from them, and each block runs in
 * the order block size, input frames, advance, outputs. Where the performer's own arithmetic is in
 * question (clamping, event caps, kept values) the processor is a recording fake whose event
 * counts the tests set. Where real settings, handles or sound matter it is the generated class.
 * Performers come back holding one reference, which the tests release by hand.
 */
#include "patch/orlo_GeneratedCppEngine.h"

#include "dsp/Vesk_Main.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
    //==============================================================================
    // A stand-in for the generated class whose event lists the test fills at
    // will, and which records the calls the performer makes.
    struct FakeProcessor
    {
        using EndpointHandle = performer::Main::EndpointHandle;
        // Taken from the generated class, as are the endpoint names, so that string handles and
        // endpoint handles have the same meaning with the fake as with the real processor.
        static constexpr std::string_view consoleText = performer::Main::consoleText;
        static constexpr const char* programDetailsJSON = "{\"mainProcessor\": \"Fake\"}";
        // Counts the characters of the text above once its escapes are resolved, without the
        // terminating zero. It has to be changed along with the text.
        static constexpr uint32_t programDetailsLength = 25;
        static uint32_t getEndpointHandleForName (std::string_view name)    { return performer::Main::getEndpointHandleForName (name); }

        // The call counter lets a test tell the initialisation at creation from the one a reset
        // makes.
        void initialise (int32_t session, double rate)          { ++initialiseCalls; sessionID = session; frequency = rate; }
        void advance (int32_t frames)                           { advancedFrames.push_back (frames); }
        // Only the two counts are kept. The sample pointer is ignored, so tests may pass frame
        // counts larger than their buffer.
        void setInputFrames (uint32_t, const void*, uint32_t n, uint32_t clear)  { lastInputFrames = n; lastClear = clear; }
        void setValue (uint32_t endpoint, const void*, int32_t) { lastValueEndpoint = endpoint; }
        void addEvent (uint32_t endpoint, uint32_t, const uint8_t*) { lastEventEndpoint = endpoint; }
        void copyOutputValue (uint32_t, void*)                  {}
        void copyOutputFrames (uint32_t, void*, uint32_t)       {}
        // Gives the count as the test set it, even above 32, so any cap seen in the results is the
        // performer's work.
        uint32_t getNumOutputEvents (uint32_t endpoint)         { ++getNumCalls; return counts[endpoint]; }
        // Zeroing the count is what makes a second pass over the same endpoint find nothing.
        void resetOutputEventCount (uint32_t endpoint)          { counts[endpoint] = 0; ++resetCalls; }
        // One type index serves all events. Setting it to 1 shows how the performer treats a type
        // the endpoint does not have.
        uint32_t getOutputEventType (uint32_t, uint32_t)        { return typeIndex; }

        // Encodes the index twice, as the first float of the payload and, times ten, as the
        // returned frame. Event 3 thus carries 3.0 and frame 30, which shows whether the performer
        // pairs each payload with its own frame.
        uint32_t readOutputEvent (uint32_t endpoint, uint32_t index, uint8_t* dest)
        {
            ++readCalls;
            float payload[4] = { static_cast<float> (index), 1, 2, 3 };
            std::memcpy (dest, payload, endpoint == EndpointHandle::waveformEvent ? 16 : 4);
            return index * 10;
        }

        int initialiseCalls = 0;
        int32_t sessionID = 0;
        double frequency = 0;
        std::vector<int32_t> advancedFrames;
        uint32_t lastInputFrames = 0, lastClear = 0, lastValueEndpoint = 0, lastEventEndpoint = 0;
        // Indexed directly by endpoint handle, so a handle used with the fake must be below 16.
        uint32_t counts[16] = {};
        uint32_t typeIndex = 0;
        int getNumCalls = 0, readCalls = 0, resetCalls = 0;
    };

    using FakeEngine = orlo::GeneratedCppEngine<FakeProcessor>;
    using VeskEngine = orlo::GeneratedCppEngine<Vesk_Main>;

    // One event as the handler saw it. The payload is only valid to read inside the handler's call
    // as far as these tests rely on it, so its first float is copied out here, or 0 when the
    // payload is shorter than four bytes.
    struct EventRecord { uint32_t endpoint, type, frame, size; float first; };

    // Runs one pass over an endpoint's events and returns what was delivered. The count is
    // compared after the event is stored, so a limit of 1 still records one event before asking
    // the performer to stop.
    std::vector<EventRecord> collectEvents (orlo::PerformerInterface& p, uint32_t endpoint, size_t stopAfter = 1000)
    {
        struct Context { std::vector<EventRecord> events; size_t stopAfter; } context { {}, stopAfter };

        // The handler captures nothing, which lets it convert to a plain function pointer. Its
        // state therefore travels through the context pointer.
        p.iterateOutputEvents (endpoint, &context,
            [] (void* c, uint32_t handle, uint32_t type, uint32_t frame, const void* data, uint32_t size) -> bool
            {
                auto& ctx = *static_cast<Context*> (c);
                float first = 0;
                // Copied bytewise because the payload is untyped and need not be aligned for a
                // float. The size test keeps an empty payload from being read.
                if (size >= 4) std::memcpy (&first, data, 4);
                ctx.events.push_back ({ handle, type, frame, size, first });
                return ctx.events.size() < ctx.stopAfter;
            });

        return context.events;
    }

    // Settings go in before creation because the performer takes its frequency and session ID from
    // them. The cast to the concrete type opens up the processor and the kept values for
    // inspection. The caller owns the one reference and must release it.
    template <typename Engine>
    typename Engine::Performer* makePerformer (Engine& engine, const char* settings)
    {
        engine.setBuildSettings (settings);
        return static_cast<typename Engine::Performer*> (engine.createPerformer());
    }

    // Takes over the caller's reference: the characters are copied first and the string released
    // afterwards, so the pointer must be non-null and must not be used again.
    std::string toText (choc::com::String* s)
    {
        std::string text (s->begin(), s->end());
        s->release();
        return text;
    }
}

//==============================================================================
TEST (GeneratedEngine, BuildSettingsAlwaysEndUpWithTheMaximumBlockSize)
{
    auto engine = choc::com::create<VeskEngine>();
    EXPECT_EQ (toText (engine->getBuildSettings()), "");

    // The requested 64 is replaced by 512 under the same key and not added beside it, hence two
    // members in all. Other settings pass through unchanged.
    engine->setBuildSettings ("{\"maxBlockSize\": 64, \"frequency\": 48000}");
    auto settings = choc::json::parse (toText (engine->getBuildSettings()));
    EXPECT_EQ (settings["frequency"].getWithDefault<double> (0), 48000.0);
    EXPECT_EQ (settings["maxBlockSize"].getWithDefault<int> (0), 512);
    EXPECT_EQ (settings.size(), 2u);

    // Text that is not JSON, like a null pointer below, leaves an object holding nothing but the
    // block size.
    engine->setBuildSettings ("not json");
    EXPECT_EQ (toText (engine->getBuildSettings()), "{\n  \"maxBlockSize\": 512\n}");

    engine->setBuildSettings (nullptr);
    EXPECT_EQ (toText (engine->getBuildSettings()), "{\n  \"maxBlockSize\": 512\n}");
}

TEST (GeneratedEngine, FlagsAndFixedAnswers)
{
    auto engine = choc::com::create<VeskEngine>();
    EXPECT_EQ (engine->getReferenceCount(), 1);
    EXPECT_FALSE (engine->isLoaded());
    EXPECT_FALSE (engine->isLinked());

    // Linking without a prior load reports success with a null result and sets both flags.
    EXPECT_EQ (engine->link (nullptr), nullptr);
    EXPECT_TRUE (engine->isLoaded());
    EXPECT_TRUE (engine->isLinked());

    engine->unload();
    EXPECT_FALSE (engine->isLoaded());
    EXPECT_FALSE (engine->isLinked());

    // Loading after a link keeps the loaded flag but drops the linked one, so the order of the two
    // calls matters to the flags.
    engine->link (nullptr);
    EXPECT_EQ (engine->load (nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE (engine->isLoaded());
    EXPECT_FALSE (engine->isLinked());

    // Zero stands for no endpoint, for a null name as much as for an unknown one.
    EXPECT_EQ (engine->getEndpointHandle (nullptr), 0u);
    EXPECT_EQ (engine->getEndpointHandle ("nope"), 0u);
    // Handles come from the generated class and not from loaded state, so the lookups still work
    // once the engine is unloaded.
    engine->unload();
    EXPECT_EQ (engine->getEndpointHandle ("out"), 10u);
    EXPECT_EQ (engine->getEndpointHandle ("in"), 1u);

    auto details = toText (engine->getProgramDetails());
    EXPECT_EQ (details, std::string (Vesk_Main::programDetailsJSON, Vesk_Main::programDetailsLength));
    EXPECT_EQ (details.size(), 4030u);

    EXPECT_FALSE (engine->setExternalVariable ("x", "", 0));
    EXPECT_EQ (engine->getLastBuildLog(), nullptr);
    EXPECT_STREQ (engine->getAvailableCodeGenTargetTypes(), "");
    // The callback must not be called at all; if it were, the failure inside it would be recorded.
    engine->generateCode ("cpp", "", nullptr, [] (void*, const char*, size_t, const char*, const char*) { FAIL(); });
}

// A frequency counts only above 1, so 1 falls back to 44100 while 1.5 is kept. Numbers over a
// million are cut to 1000000, and a value that is not a number gets the fallback. Both the
// performer's copy and the processor's must agree.
TEST (GeneratedEngine, PerformerFrequencyAndSessionID)
{
    struct Case { const char* settings; double frequency; };
    const Case cases[] =
    {
        { "{}", 44100 }, { "{\"frequency\": 0}", 44100 }, { "{\"frequency\": 1}", 44100 }, { "{\"frequency\": -5}", 44100 },
        { "{\"frequency\": 2000000}", 1000000 }, { "{\"frequency\": 48000}", 48000 }, { "{\"frequency\": \"x\"}", 44100 },
        { "{\"frequency\": 1.5}", 1.5 },
    };

    for (auto& c : cases)
    {
        FakeEngine engine;
        auto* p = makePerformer (engine, c.settings);
        EXPECT_EQ (p->frequency, c.frequency) << c.settings;
        EXPECT_EQ (p->processor.frequency, c.frequency) << c.settings;
        EXPECT_EQ (p->processor.initialiseCalls, 1);
        // With no session ID in the settings one is chosen from 1 to 1048576, so only the range
        // can be checked.
        EXPECT_GE (p->sessionID, 1);
        EXPECT_LE (p->sessionID, 1048576);
        EXPECT_EQ (p->getReferenceCount(), 1);
        p->release();
    }

    FakeEngine engine;
    auto* p = makePerformer (engine, "{\"sessionID\": 7}");
    EXPECT_EQ (p->sessionID, 7);
    EXPECT_EQ (p->processor.sessionID, 7);
    p->release();
}

TEST (GeneratedEngine, PerformerFixedAnswersAndStrings)
{
    FakeEngine engine;
    auto* p = makePerformer (engine, "{}");

    EXPECT_EQ (p->getMaximumBlockSize(), 512u);
    EXPECT_EQ (p->getEventBufferSize(), 32u);
    EXPECT_EQ (p->getLatency(), 0.0);
    EXPECT_EQ (p->getRuntimeError(), nullptr);
    EXPECT_EQ (p->getXRuns(), 0u);
    EXPECT_EQ (p->blockSize, 1u);

    // A starting length of 99 shows up a call that forgets to write the length.
    size_t length = 99;
    auto* text = p->getStringForHandle (1, length);
    EXPECT_EQ (length, 17u);
    EXPECT_EQ (std::string_view (text, length), "Some console log\n");

    // Handles on either side of the single known string give an empty text and length zero, not a
    // null pointer.
    for (uint32_t handle : { 0u, 2u })
    {
        length = 99;
        EXPECT_STREQ (p->getStringForHandle (handle, length), "");
        EXPECT_EQ (length, 0u);
    }

    p->release();
}

// The frames to clear are the block size, limited to 512, less the frames given, and not below
// zero. A block of 2000 with 10 frames clears 502, and 100 with 150 clears none. The frame count
// itself is passed on unaltered.
TEST (GeneratedEngine, InputFramesClearTheRestOfTheBlock)
{
    FakeEngine engine;
    auto* p = makePerformer (engine, "{}");
    float frames[1024] = {};

    struct Case { uint32_t blockSize, numFrames, clear; };
    for (auto c : { Case { 100, 60, 40 }, Case { 100, 100, 0 }, Case { 100, 150, 0 }, Case { 512, 0, 512 },
                    Case { 2000, 10, 502 }, Case { 600, 600, 0 } })
    {
        p->setBlockSize (c.blockSize);
        p->setInputFrames (1, frames, c.numFrames);
        EXPECT_EQ (p->processor.lastInputFrames, c.numFrames);
        EXPECT_EQ (p->processor.lastClear, c.clear) << c.blockSize << " " << c.numFrames;
    }

    p->setBlockSize (100);
    p->advance();
    EXPECT_EQ (p->processor.advancedFrames.back(), 100);
    p->release();
}

TEST (GeneratedEngine, OutputEventsAreCappedAtThirtyTwoAndOverrunsCounted)
{
    FakeEngine engine;
    auto* p = makePerformer (engine, "{}");
    auto& fake = p->processor;

    // Of 40 events 32 are delivered and 8 dropped. That counts as one overrun for the pass, not
    // one for each lost event.
    fake.counts[12] = 40;
    auto events = collectEvents (*p, 12);
    ASSERT_EQ (events.size(), 32u);
    for (uint32_t i = 0; i < 32; ++i)
    {
        EXPECT_EQ (events[i].size, 4u);
        EXPECT_EQ (events[i].endpoint, 12u);
        EXPECT_EQ (events[i].frame, i * 10);
        EXPECT_EQ (events[i].first, static_cast<float> (i));
    }
    EXPECT_EQ (p->getXRuns(), 1u);

    // The list was reset by the first pass, so the dropped events do not turn up late and no
    // further overrun is counted.
    EXPECT_TRUE (collectEvents (*p, 12).empty());
    EXPECT_EQ (p->getXRuns(), 1u);

    // A list that is exactly full is not an overrun.
    fake.counts[12] = 32;
    EXPECT_EQ (collectEvents (*p, 12).size(), 32u);
    EXPECT_EQ (p->getXRuns(), 1u);

    // A handler that stops at once sees one event; the rest are dropped.
    fake.counts[11] = 5;
    auto first = collectEvents (*p, 11, 1);
    ASSERT_EQ (first.size(), 1u);
    EXPECT_EQ (first[0].size, 16u);
    EXPECT_TRUE (collectEvents (*p, 11).empty());

    // Payload sizes by endpoint, and 0 for a type index other than 0.
    for (auto [endpoint, size] : { std::pair { 13u, 4u }, std::pair { 14u, 4u }, std::pair { 15u, 4u }, std::pair { 9u, 0u } })
    {
        fake.counts[endpoint] = 1;
        auto e = collectEvents (*p, endpoint);
        ASSERT_EQ (e.size(), 1u);
        EXPECT_EQ (e[0].size, size) << endpoint;
    }

    fake.typeIndex = 1;
    fake.counts[12] = 1;
    auto typed = collectEvents (*p, 12);
    ASSERT_EQ (typed.size(), 1u);
    EXPECT_EQ (typed[0].size, 0u);
    EXPECT_EQ (typed[0].type, 1u);

    // No events: the lists are not touched.
    auto resets = fake.resetCalls, reads = fake.readCalls;
    EXPECT_TRUE (collectEvents (*p, 10).empty());
    EXPECT_EQ (fake.resetCalls, resets);
    EXPECT_EQ (fake.readCalls, reads);
    p->release();
}

TEST (GeneratedEngine, ResetReinitialisesWithTheKeptValues)
{
    FakeEngine engine;
    auto* p = makePerformer (engine, "{\"sessionID\": 3, \"frequency\": 96000}");
    // Puts wrong values into the processor behind the performer's back, so the reset can only
    // restore 3 and 96000 from the performer's own copies. Creation, this call and the reset make
    // three initialisations.
    p->processor.initialise (99, 1.0);
    p->reset();
    EXPECT_EQ (p->processor.sessionID, 3);
    EXPECT_EQ (p->processor.frequency, 96000.0);
    EXPECT_EQ (p->processor.initialiseCalls, 3);
    p->release();
}

//==============================================================================
TEST (GeneratedEngine, DrivesTheSignalChain)
{
    VeskEngine engine;
    auto* p = makePerformer (engine, "{\"frequency\": 48000}");
    ASSERT_NE (p, nullptr);

    int32_t factor = 4;
    p->addInputEvent (5, 0, &factor);
    EXPECT_EQ (p->processor.getOversamplingFactor(), 4);

    float gain = 12.0f;
    p->addInputEvent (2, 0, &gain);
    EXPECT_EQ (p->processor.inputGainParam, 12.0f);

    // Switched on and off again, so that both values are seen to arrive and the blocks below run
    // with bypass off.
    bool bypass = true;
    p->setInputValue (7, &bypass, 0);
    EXPECT_TRUE (p->processor.bypass);
    bypass = false;
    p->setInputValue (7, &bypass, 0);

    // Stereo frames are interleaved, left and right side by side, so 512 frames take 1024 floats.
    std::vector<float> in (2 * 512), out (2 * 512);
    size_t waveformEvents = 0;

    for (int block = 0; block < 4; ++block)
    {
        for (size_t i = 0; i < 512; ++i)
            in[2 * i] = in[2 * i + 1] = 0.9f * std::sin (0.05f * static_cast<float> (block * 512 + static_cast<int> (i)));

        // The block size must be set before the input is given, as the amount to clear is worked
        // out from it, and outputs are read only after the advance.
        p->setBlockSize (512);
        p->setInputFrames (1, in.data(), 512);
        p->advance();
        p->copyOutputFrames (10, out.data(), 512);

        for (auto& e : collectEvents (*p, 11))
        {
            EXPECT_EQ (e.size, 16u);
            EXPECT_LT (e.frame, 512u);
            ++waveformEvents;
        }
    }

    // Four blocks make 2048 frames, which hold two whole windows of 960.
    EXPECT_GE (waveformEvents, 2u);      // one per 20 ms window: 960 frames at 48 kHz

    // The buffer is overwritten for each block, so this looks at the last one only and silence at
    // the start does no harm. Finiteness is tested separately because NaN also compares unequal to
    // zero.
    bool anyOutput = false;
    for (auto s : out)
    {
        EXPECT_TRUE (std::isfinite (s));
        anyOutput = anyOutput || s != 0.0f;
    }
    EXPECT_TRUE (anyOutput);

    // A reset keeps the current variant and the remembered values.
    p->reset();
    EXPECT_EQ (p->processor.getOversamplingFactor(), 4);
    EXPECT_EQ (p->processor.frequency, 48000.0);
    EXPECT_EQ (p->processor.inputGainParam, 12.0f);
    p->release();
}

TEST (GeneratedEngine, PerformersShareNothing)
{
    VeskEngine engine;
    engine.setBuildSettings ("{\"frequency\": 48000}");
    auto* a = static_cast<VeskEngine::Performer*> (engine.createPerformer());
    auto* b = static_cast<VeskEngine::Performer*> (engine.createPerformer());

    // Changing one performer must leave the other at the factor of 1 it was created with, although
    // both came from the same engine and settings.
    int32_t factor = 2;
    a->addInputEvent (5, 0, &factor);
    EXPECT_EQ (a->processor.getOversamplingFactor(), 2);
    EXPECT_EQ (b->processor.getOversamplingFactor(), 1);

    a->release();
    b->release();
}
