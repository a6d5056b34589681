// Parameters and value delivery: setValue's rules, "send_value" routes, host
// MIDI and the MIDI echo to listening views, over a fake engine whose
// performer records what it is given; plus the fake engine's failures.

#include "runtime_test_helpers.h"
#include "fake_engine.h"

using namespace orlo;
using namespace orlo::test;
using runtime_test::FakeEngine;
using runtime_test::PerformerCall;
using choc::value::Type;

namespace
{
    // Takes the endpoint by value, so the JSON is attached to a copy and the call can be nested
    // directly in the endpoint list in SetUp.
    runtime_test::FakeEndpoint withAnnotation (runtime_test::FakeEndpoint e, const char* json)
    {
        e.annotation = choc::json::parse (json);
        return e;
    }

    // Loads a patch over a fake engine. Values given to setValue or the send functions wait in a
    // queue until render() processes a block, and the performer's recorded calls then show what
    // arrived. Messages to views arrive only while the message loop is pumped.
    struct FakePatch  : public ::testing::Test
    {
        void SetUp() override
        {
            choc::messageloop::initialise();
            recorder.attach (patch);
            // Needed before any load: loadPatch refuses to start while the sample rate or block
            // size is 0.
            patch.currentPlaybackParams = { 48000.0, 512, 2, 2 };
            // Runs anew for each load, so engine points to the latest one made, and a configure
            // function replaced after SetUp takes effect at the next load.
            patch.createEngine = [this]
            {
                engine = FakeEngine::create (
                    {
                        runtime_test::streamEndpoint ("in", 2),
                        withAnnotation (runtime_test::valueEndpoint ("gain", Type::createFloat32()),
                                        R"({"name": "Gain", "min": -24, "max": 24, "step": 0.5, "init": 0, "rampFrames": 100})"),
                        withAnnotation (runtime_test::eventEndpoint ("mode", { Type::createInt32() }),
                                        R"({"name": "Mode", "text": "soft|hard|warm", "init": 1})"),
                        runtime_test::valueEndpoint ("level", Type::createFloat32()),     // no annotation: no parameter
                        withAnnotation (runtime_test::eventEndpoint ("label", { Type::createString() }),
                                        R"({"name": "Label"})"),                            // named, but not a scalar
                        runtime_test::eventEndpoint ("trigger", { Type::createFloat32() }),
                        runtime_test::midiEndpoint ("midiIn"),
                    },
                    { runtime_test::streamEndpoint ("out", 2) });

                // Comes before the handle is given out, so that a failure set by configure is in
                // place when the patch starts to use the engine.
                configure (*engine);
                return engine->makeHandle();
            };
        }

        void TearDown() override
        {
            // The patch member still exists here, so messages already under way can be delivered
            // to it; whatever is left is then dropped before the members are destroyed.
            pumpBriefly (5ms);
            choc::messageloop::clearPendingMessages();
        }

        // Needs an installed renderer, and at() throws for an id that is no parameter. The shared
        // pointer keeps the parameter alive after its renderer is unloaded.
        std::shared_ptr<PatchParameter> parameter (const std::string& id)
        {
            return patch.renderer->parameterIDMap.at (id);
        }

        /// The performer calls of one kind and handle made by the last block.
        std::vector<PerformerCall> render (PerformerCall::Kind kind, uint32_t handle)
        {
            // Earlier calls are cleared so that the result covers this block alone. The block
            // applies queued values for all endpoints at once, so a second render() asking about
            // another endpoint finds nothing unless more was sent in between.
            engine->lastPerformer->calls.clear();
            StereoAudio audio (64);
            patch.process (audio.block (0, 64));
            return engine->lastPerformer->callsOf (kind, handle);
        }

        uint32_t handleOf (const std::string& id)   { return engine->handleOf (id); }

        // Registers the view directly in the current renderer's list, so a patch must be loaded
        // first. Events for the endpoint then reach the view as messages of type replyType.
        void addMonitor (PatchView& view, const char* endpoint, const char* replyType, bool isMIDI)
        {
            patch.renderer->endpointListeners.eventMonitors.push_back (std::make_unique<EndpointListeners::EventMonitor> (
                EndpointListeners::EventMonitor { view, EndpointID::create (endpoint), replyType, isMIDI }));
        }

        // Does nothing by default, so that createEngine can call it without a check; calling an
        // empty std::function would throw.
        std::function<void (FakeEngine&)> configure = [] (FakeEngine&) {};
        // Null until the first load, so render() and handleOf() can be used only after one.
        choc::com::Ptr<FakeEngine> engine;
        PatchRecorder recorder;
        // Declared last and so destroyed first, while engine and configure, which the createEngine
        // lambda reaches through this, still exist.
        Patch patch;
    };
}

TEST_F (FakePatch, ParametersAreTheNamedScalarInputs)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));

    std::vector<std::string> ids;

    for (auto& p : patch.renderer->parameterList)
        ids.push_back (p->properties.endpointID);

    EXPECT_EQ (ids, (std::vector<std::string> { "gain", "mode" }));
    EXPECT_EQ (parameter ("gain")->endpointHandle, handleOf ("gain"));
    // The annotation's init is 1, an index counted from 0 into "soft|hard|warm", so the mode
    // starts as "hard".
    EXPECT_EQ (parameter ("mode")->currentValue.load(), 1.0f);

    // Each initial value was sent, forced, without a ramp.
    auto gainValues = render (PerformerCall::setInputValue, handleOf ("gain"));
    ASSERT_EQ (gainValues.size(), 1u);
    // For a setInputValue call, number is the ramp length in frames. It is 0 here although the
    // annotation gives gain 100 ramp frames.
    EXPECT_EQ (gainValues[0].number, 0u);
    EXPECT_EQ (render (PerformerCall::addInputEvent, handleOf ("mode")).size(), 0u);   // already applied
}

TEST_F (FakePatch, SetValueSnapsComparesPostsAndCalls)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    RecordingView view (patch);
    auto gain = parameter ("gain");
    std::vector<float> changes;
    gain->valueChanged = [&] (float v) { changes.push_back (v); };
    // Called for its side effect: it uses up the initial values from the load. Otherwise the first
    // row would find two gain calls, the initial 0 and its own 3.
    render (PerformerCall::advance, 0);

    // ramp is the argument given to setValue, rampPosted the length the performer should receive.
    // rampPosted is not looked at when posts is 0.
    struct Case { float value; bool force; int32_t ramp; float stored; size_t posts; uint32_t rampPosted; };

    // The order of the rows matters, because each starts from the value the one before it stored.
    // The second row is ignored only because the first has already left 3.0 behind.
    const Case cases[] =
    {
        { 3.2f,   false, -1,  3.0f,  1, 100 },   // snapped to the 0.5 step; -1 ramps over the parameter's own length
        { 3.1f,   false, 20,  3.0f,  0, 0 },     // the same after snapping: nothing at all
        { 3.0f,   true,  20,  3.0f,  1, 20 },    // forced: posted and reported again
        { 99.0f,  false,  0, 24.0f,  1, 0 },     // clamped before the comparison
        { -99.0f, false,  5, -24.0f, 1, 5 },
    };

    size_t expectedChanges = 0;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        // True also for the row that posts nothing: an unchanged value counts as success. The last
        // argument, 0, means no waiting if the queue is full.
        EXPECT_TRUE (gain->setValue (c.value, c.force, c.ramp, 0));
        EXPECT_EQ (gain->currentValue.load(), c.stored);

        auto posted = render (PerformerCall::setInputValue, handleOf ("gain"));
        ASSERT_EQ (posted.size(), c.posts);

        if (c.posts != 0)
        {
            EXPECT_EQ (posted[0].get<float>(), c.stored);
            EXPECT_EQ (posted[0].number, c.rampPosted);
            ++expectedChanges;
        }

        // The message loop has not been pumped since setValue, so valueChanged must have been
        // called directly and not through a posted message.
        EXPECT_EQ (changes.size(), expectedChanges);
    }

    // Every accepted value is broadcast as "param_value", in order.
    ASSERT_TRUE (pumpUntil ([&] { return view.count ("param_value") == 4; }));
    // Four of the five rows post, so the messages carry 3, 3, 24 and -24, and index 3 belongs to
    // the last row.
    auto values = view.messagesOfType ("param_value");
    EXPECT_EQ (values[0]["value"].getWithDefault<float> (0), 3.0f);
    EXPECT_EQ (values[3]["value"].getWithDefault<float> (0), -24.0f);
    EXPECT_EQ (values[3]["endpointID"].toString(), "gain");

    // An event parameter gets an event.
    EXPECT_TRUE (parameter ("mode")->setValue (2.0f, false, -1, 0));
    auto events = render (PerformerCall::addInputEvent, handleOf ("mode"));
    ASSERT_EQ (events.size(), 1u);
    // The parameter stores the float 2.0, but the event is sent in the endpoint's own type, int32.
    EXPECT_EQ (events[0].get<int32_t>(), 2);
}

TEST_F (FakePatch, AParameterWhoseRendererIsGoneStillStoresAndReports)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    auto gain = parameter ("gain");
    patch.unload();

    float reported = 0;
    gain->valueChanged = [&] (float v) { reported = v; };
    // With the renderer gone there is nowhere to deliver the value, yet this counts as success.
    // 5.0 lies in the range and on a 0.5 step, so it is stored unchanged.
    EXPECT_TRUE (gain->setValue (5.0f, false, -1, 0));
    EXPECT_EQ (gain->currentValue.load(), 5.0f);
    EXPECT_EQ (reported, 5.0f);
}

TEST_F (FakePatch, AFullPerformerQueueRefusesTheValue)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    auto gain = parameter ("gain");
    bool called = false;
    gain->valueChanged = [&] (float) { called = true; };

    // Fill the performer's input queue without rendering.
    float v = 0;

    // Forcing is essential: from the 48th call on the value is clamped to 24, and unforced repeats
    // would succeed without filling the queue. The loop ends at the first refusal, and the limit
    // on v ends it if none comes.
    while (gain->setValue (v += 0.5f, true, 0, 0) && v < 1e6f)
    {}

    // The accepted calls in the loop have set the flag, so it is cleared to watch the refused call
    // alone.
    called = false;
    auto start = std::chrono::steady_clock::now();
    // Unforced, but -1 differs from the stored value, so delivery is attempted. The last argument
    // allows 5 ms for space to appear, and as nothing renders meanwhile, the whole time passes
    // before it gives up.
    EXPECT_FALSE (gain->setValue (-1.0f, false, 0, 5));
    EXPECT_GE (std::chrono::steady_clock::now() - start, 5ms);
    EXPECT_EQ (gain->currentValue.load(), -1.0f);   // kept, though not delivered
    EXPECT_FALSE (called);
}

TEST_F (FakePatch, SendValueRoutes)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    RecordingView listener (patch);
    addMonitor (listener, "trigger", "triggered", false);
    addMonitor (listener, "gain", "gainEcho", false);
    auto& queue = *patch.clientEventQueue;
    // Refers to the renderer installed now. The preload at the end of the test replaces it, which
    // is why the last check goes through patch.renderer again.
    auto& r = *patch.renderer;
    render (PerformerCall::advance, 0);

    auto send = [&] (const char* id, const choc::value::ValueView& v, int32_t ramp)
    {
        return r.sendEventOrValueToPatch (queue, EndpointID::create (id), v, ramp, 0);
    };

    // A parameter: set through setValue; text items match in any case.
    EXPECT_TRUE (send ("mode", choc::value::createString ("  HARD "), -1));
    EXPECT_EQ (parameter ("mode")->currentValue.load(), 1.0f);
    EXPECT_TRUE (send ("mode", choc::value::createString ("warm"), -1));
    // "warm" is item 2 counting from 0, which differs from the default 1, so this value can come
    // only from matching the text.
    EXPECT_EQ (parameter ("mode")->currentValue.load(), 2.0f);
    EXPECT_TRUE (send ("mode", choc::value::createString ("nonsense"), -1));
    EXPECT_EQ (parameter ("mode")->currentValue.load(), 1.0f);   // the default
    EXPECT_TRUE (send ("gain", choc::value::createBool (true), -1));
    EXPECT_EQ (parameter ("gain")->currentValue.load(), 1.0f);
    EXPECT_TRUE (send ("gain", choc::value::createObject ({}), -1));
    // An object holds no number to read. The result 0 is also gain's init value.
    EXPECT_EQ (parameter ("gain")->currentValue.load(), 0.0f);

    // A plain value input ramps over at least 0 frames.
    EXPECT_TRUE (send ("level", choc::value::createFloat32 (0.25f), -1));
    auto levels = render (PerformerCall::setInputValue, handleOf ("level"));
    ASSERT_EQ (levels.size(), 1u);
    // For a parameter, -1 selects its own ramp length. This input has none, so -1 is raised to 0.
    EXPECT_EQ (levels[0].number, 0u);

    // An event input gets an event and is echoed to its monitors only.
    EXPECT_TRUE (send ("trigger", choc::value::createFloat32 (0.75f), 0));
    EXPECT_EQ (render (PerformerCall::addInputEvent, handleOf ("trigger")).size(), 1u);

    // No such input: false, nothing echoed.
    EXPECT_FALSE (send ("nowhere", choc::value::createFloat32 (1.0f), 0));

    ASSERT_TRUE (pumpUntil ([&] { return listener.count ("triggered") == 1; }));
    EXPECT_EQ (listener.messagesOfType ("triggered")[0].getWithDefault<float> (0), 0.75f);
    // Both gain sends came before the trigger whose echo has just been awaited.
    EXPECT_EQ (listener.count ("gainEcho"), 0u);   // parameters reach views as "param_value"

    // A string without its dictionary is the value library's error.
    uint32_t handle = 1;
    // A string view holds a 32-bit handle, and the text itself lives in a dictionary. With a null
    // dictionary the handle cannot be turned into text, and the error passes through the send
    // function to its caller.
    choc::value::ValueView noDictionary (Type::createString(), &handle, nullptr);
    EXPECT_THROW (send ("mode", noDictionary, 0), choc::value::Error);

    // Without a performer nothing is delivered.
    ASSERT_TRUE (patch.preload ({}));
    // Preloading installs a renderer that knows its parameters but has no performer. Unlike
    // setValue on a parameter whose renderer is gone, this reports false.
    EXPECT_FALSE (patch.renderer->sendEventOrValueToPatch (queue, EndpointID::create ("gain"), choc::value::createFloat32 (1.0f), 0, 0));
}

TEST_F (FakePatch, HostMIDIReachesTheEngineAndListeningViews)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    RecordingView listener (patch), other (patch);
    addMonitor (listener, "midiIn", "midi", true);
    auto& r = *patch.renderer;
    render (PerformerCall::advance, 0);

    struct Case { uint8_t b0, b1, b2; int32_t packed; };
    // The three bytes are packed with the first one highest: 0x90, 60 (0x3C) and 100 (0x64) give
    // 0x903C64.
    const Case cases[] = { { 0x90, 60, 100, 0x903C64 }, { 0xC0, 0x05, 0, 0xC00500 }, { 0xB3, 7, 127, 0xB3077F } };

    for (auto& c : cases)
        EXPECT_TRUE (r.sendMIDIInputEvent (*patch.clientEventQueue, EndpointID::create ("midiIn"), { c.b0, c.b1, c.b2 }, 0));

    // An unknown endpoint is refused and queues nothing, so the count below stays at three.
    EXPECT_FALSE (r.sendMIDIInputEvent (*patch.clientEventQueue, EndpointID::create ("noMIDI"), { 0x90, 1, 1 }, 0));

    auto events = render (PerformerCall::addInputEvent, handleOf ("midiIn"));
    ASSERT_EQ (events.size(), 3u);

    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ (events[i].get<int32_t>(), cases[i].packed);

    ASSERT_TRUE (pumpUntil ([&] { return listener.count ("midi") == 3; }));

    for (size_t i = 0; i < 3; ++i)
    {
        auto m = listener.messagesOfType ("midi")[i];
        // A MIDI echo is an object of class "Message" whose int32 member "message" holds the
        // packed bytes, while the performer gets the bare int32.
        EXPECT_EQ (m.getObjectClassName(), "Message");
        EXPECT_EQ (m["message"].getWithDefault<int32_t> (0), cases[i].packed);
    }

    EXPECT_EQ (other.count ("midi"), 0u);
}

TEST_F (FakePatch, IncomingBlockMIDIIsEchoedToEveryMIDIListener)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    RecordingView listener (patch), nonMIDI (patch);
    addMonitor (listener, "midiIn", "midi", true);
    // Registered with isMIDI false, so MIDI arriving with the block must pass this view by.
    addMonitor (nonMIDI, "trigger", "t", false);

    const uint8_t noteOn[] = { 0x90, 60, 100 }, program[] = { 0xC0, 5 };
    const choc::audio::AudioMIDIBlockDispatcher::MIDIMessage midi[] =
    {
        { {}, nullptr, choc::midi::MessageView (noteOn, 3) },
        { {}, nullptr, choc::midi::MessageView (program, 2) },   // a missing third byte counts as 0
    };

    StereoAudio audio (512);
    // Here the MIDI travels with the audio block instead of going through sendMIDIInputEvent, and
    // the listener still gets the same packed form.
    patch.process (audio.block (0, 300, midi));

    ASSERT_TRUE (pumpUntil ([&] { return listener.count ("midi") == 2; }));
    EXPECT_EQ (listener.messagesOfType ("midi")[0]["message"].getWithDefault<int32_t> (0), 0x903C64);
    EXPECT_EQ (listener.messagesOfType ("midi")[1]["message"].getWithDefault<int32_t> (0), 0xC00500);
    EXPECT_EQ (nonMIDI.count ("t"), 0u);
}

TEST_F (FakePatch, EngineFailuresLeaveAnUnplayableRendererWithDiagnostics)
{
    struct Case { const char* what; std::function<void (FakeEngine&)> configure; const char* text; };

    const Case cases[] =
    {
        { "load error",  [] (FakeEngine& e) { e.loadError = R"([{"message": "cannot load", "severity": "error"}])"; }, "cannot load" },
        { "link error",  [] (FakeEngine& e) { e.linkError = R"([{"message": "cannot link", "severity": "error"}])"; }, "cannot link" },
        { "no performer", [] (FakeEngine& e) { e.failCreatePerformer = true; }, "performer" },
        { "bad error JSON", [] (FakeEngine& e) { e.loadError = "{oops"; }, "" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The next load's createEngine reads this. Each load makes a fresh engine, so a failure
        // set for one case does not carry over to the next.
        configure = c.configure;
        EXPECT_FALSE (patch.loadPatch ({}, true));
        EXPECT_FALSE (patch.isPlayable());
        // A failed load still installs its renderer, because that is where the diagnostics are
        // kept. The status text is the same diagnostics turned into a string.
        ASSERT_NE (patch.renderer, nullptr);
        EXPECT_TRUE (patch.renderer->errors.hasErrors());
        EXPECT_EQ (recorder.statuses.back().statusMessage, patch.renderer->errors.toString());
        EXPECT_NE (recorder.statuses.back().statusMessage.find (c.text), std::string::npos);
    }
}

// None of the fake engine's inputs takes a timeline position, so the flag stays false and
// sendPosition reports that nothing was delivered.
TEST_F (FakePatch, PositionNeedsAPositionInput)
{
    ASSERT_TRUE (patch.loadPatch ({}, true));
    EXPECT_FALSE (patch.renderer->hasTimelineEndpoints);
    EXPECT_FALSE (patch.renderer->sendPosition (100, 1.0, 0.0, 0));
}
