// The patch object's life cycle and its per-block process routine, with the
// real generated engine behind the embedded manifest.

#include "runtime_test_helpers.h"

#include <filesystem>
#include <algorithm>
#include <set>
#include <tuple>
#include <unistd.h>
#include <fstream>

using namespace orlo;
using namespace orlo::test;

using PatchLifeCycle = EmbeddedPatchFixture;

TEST_F (PatchLifeCycle, SynchronousLoadBecomesPlayableWithTwoStatuses)
{
    // Created before the load, so that it is already there when the new renderer is announced.
    RecordingView view (patch);

    EXPECT_TRUE (loadEmbedded());
    EXPECT_TRUE (patch.isPlayable());
    EXPECT_EQ (recorder.statusTexts(), (std::vector<std::string> { "Loading: o-main.gen.orlopatch", "Loaded: Pentamor" }));
    // Playback is stopped before the renderer is put in place and started again once it is there,
    // so the host does not render during the change.
    EXPECT_EQ (recorder.calls, (std::vector<std::string> { "stop", "changed", "changed", "start" }));
    EXPECT_EQ (patch.lastLoadParams.manifest.name, "Pentamor");
    EXPECT_EQ (patch.renderer->latency, 0.0);

    // The seven annotated inputs become parameters in endpoint order.
    std::vector<std::string> ids;

    for (auto& p : patch.renderer->parameterList)
        ids.push_back (p->properties.endpointID);

    EXPECT_EQ (ids, (std::vector<std::string> { "inputGainParam", "kneeParam", "outputGainParam", "oversampling",
                                                "gainCompensation", "bypass", "diff" }));
    EXPECT_EQ (parameter ("kneeParam")->endpointHandle, 3u);

    // The view heard of the new renderer.
    auto statuses = view.messagesOfType ("status");
    // One message, although the recorder saw two statuses: the "Loading" text goes to the status
    // callback but not to views.
    ASSERT_EQ (statuses.size(), 1u);
    EXPECT_EQ (statuses[0]["host"].toString(), "CLAP");
    EXPECT_EQ (statuses[0]["sampleRate"].getWithDefault<double> (0), 44100.0);
    EXPECT_EQ (statuses[0]["manifest"]["name"].toString(), "Pentamor");
    EXPECT_EQ (statuses[0]["error"].toString(), "");
}

TEST_F (PatchLifeCycle, StatusTextsOfLoads)
{
    struct Case
    {
        const char* what;
        std::string manifestName;
        bool failEngine;
        std::vector<std::string> expected;
    };

    const Case cases[] =
    {
        { "named patch",   "Pentamor", false, { "Loading: o-main.gen.orlopatch", "Loaded: Pentamor" } },
        { "unnamed patch", "",         false, { "Loading: o-main.gen.orlopatch", "Loaded: Vazore Vevid Irorur" } },
        { "no engine",     "Pentamor", true,  { "Loading: o-main.gen.orlopatch", "error: missing engine\n\n" } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case has its own recorder and patch, so the statuses start out empty. The recorder
        // comes first so that it outlives the patch it is attached to.
        PatchRecorder r;
        Patch p;
        environment.initialisePatch (p);
        r.attach (p);
        p.currentPlaybackParams = { 48000.0, 256, 2, 2 };

        // Set after initialisePatch, so this is the factory in place when loadPatch runs. It
        // returns an empty engine handle, which the build reports as an error.
        if (c.failEngine)
            p.createEngine = [] { return Engine(); };

        auto params = makeEmbeddedLoadParams();
        params.manifest.name = c.manifestName;

        EXPECT_EQ (p.loadPatch (params, true), ! c.failEngine);
        EXPECT_EQ (r.statusTexts(), c.expected);
        EXPECT_EQ (p.isPlayable(), ! c.failEngine);
        ASSERT_NE (p.renderer, nullptr);   // a failed build is installed too, with its diagnostics
        EXPECT_EQ (p.renderer->errors.hasErrors(), c.failEngine);
        // This message has no file or position, so its status text begins directly with "error:".
        EXPECT_EQ (r.statuses.back().messages.size(), c.failEngine ? 1u : 0u);
    }
}

// The playback parameters are checked before anything else happens: no engine is made, no status
// is sent and lastLoadParams is not touched.
TEST_F (PatchLifeCycle, LoadWithoutPlaybackParametersChangesNothing)
{
    patch.currentPlaybackParams = {};
    bool engineMade = false;
    patch.createEngine = [&] { engineMade = true; return Engine(); };

    EXPECT_FALSE (loadEmbedded());
    // One of the two is not enough: the load needs both a sample rate and a block size.
    patch.currentPlaybackParams.sampleRate = 44100;
    EXPECT_FALSE (loadEmbedded());   // block size still 0

    EXPECT_FALSE (engineMade);
    EXPECT_TRUE (recorder.statuses.empty());
    EXPECT_TRUE (patch.lastLoadParams.manifest.manifestFile.empty());
    EXPECT_EQ (patch.renderer, nullptr);
}

TEST_F (PatchLifeCycle, PreloadKnowsParametersButCannotPlay)
{
    EXPECT_TRUE (patch.preload (makeEmbeddedManifest()));
    EXPECT_FALSE (patch.isPlayable());
    ASSERT_NE (patch.renderer, nullptr);
    // Without a performer the patch is not playable, and there are no output events for a thread
    // to deliver. The parameters come from the engine's endpoints and exist all the same.
    EXPECT_EQ (patch.renderer->performer, nullptr);
    EXPECT_EQ (patch.renderer->parameterList.size(), 7u);
    EXPECT_EQ (parameter ("kneeParam")->currentValue.load(), parameter ("kneeParam")->properties.defaultValue);
    EXPECT_EQ (patch.renderer->latency, 0.0);
    EXPECT_FALSE (patch.renderer->outputEventThread.isRunning());

    // No "Loading: " text, no start of playback, lastLoadParams untouched.
    EXPECT_EQ (recorder.statusTexts(), (std::vector<std::string> { "Loaded: Pentamor" }));
    // Playback is stopped as for a load, but there is no "start", since the new renderer cannot
    // play.
    EXPECT_EQ (recorder.calls, (std::vector<std::string> { "stop", "changed", "changed" }));
    EXPECT_TRUE (patch.lastLoadParams.manifest.manifestFile.empty());
}

TEST_F (PatchLifeCycle, LoadParametersStartValuesSnappedAndOthersAtDefault)
{
    auto params = makeEmbeddedLoadParams();
    params.parameterValues["kneeParam"] = -3.04f;       // snapped by the parameter's step
    params.parameterValues["outputGainParam"] = 99.0f;  // clamped to the range
    params.parameterValues["noSuchParam"] = 1.0f;       // ignored

    ASSERT_TRUE (patch.loadPatch (params, true));

    auto knee = parameter ("kneeParam");
    // The expected value comes from the parameter's own snapping function, so the test does not
    // depend on the step in the annotation.
    EXPECT_EQ (knee->currentValue.load(), knee->properties.snapAndConstrainValue (-3.04f));
    EXPECT_EQ (parameter ("outputGainParam")->currentValue.load(), parameter ("outputGainParam")->properties.maxValue);
    EXPECT_EQ (parameter ("inputGainParam")->currentValue.load(), parameter ("inputGainParam")->properties.defaultValue);
}

TEST_F (PatchLifeCycle, RebuildKeepsCurrentParameterValues)
{
    auto params = makeEmbeddedLoadParams();
    params.parameterValues["kneeParam"] = -2.0f;
    ASSERT_TRUE (patch.loadPatch (params, true));

    // The load asked for -2, so finding -6 after the rebuild shows that the live value was taken
    // and not the one from the load parameters. inputGainParam had no load value at all and must
    // survive too.
    ASSERT_TRUE (parameter ("kneeParam")->setValue (-6.0f, false, -1, 0));
    ASSERT_TRUE (parameter ("inputGainParam")->setValue (3.0f, false, -1, 0));
    // Holding the old renderer keeps its memory in use, so the new one cannot get the same address
    // and the comparison below is meaningful.
    auto oldRenderer = patch.renderer;

    patch.rebuild (true);

    EXPECT_NE (patch.renderer, oldRenderer);
    EXPECT_TRUE (patch.isPlayable());
    EXPECT_EQ (parameter ("kneeParam")->currentValue.load(), -6.0f);
    EXPECT_EQ (parameter ("inputGainParam")->currentValue.load(), 3.0f);
    // The rebuild also writes the live values into lastLoadParams, replacing the -2 from the first
    // load.
    EXPECT_EQ (patch.lastLoadParams.parameterValues.at ("kneeParam"), -6.0f);
}

TEST_F (PatchLifeCycle, RebuildBeforeAnyLoadDoesNothing)
{
    patch.rebuild (true);
    EXPECT_EQ (patch.renderer, nullptr);
    EXPECT_TRUE (recorder.statuses.empty());
    EXPECT_TRUE (recorder.calls.empty());
}

TEST_F (PatchLifeCycle, UnloadStopsPlaybackAndClearsStatus)
{
    // On an empty patch: no callback, no status.
    patch.unload();
    EXPECT_TRUE (recorder.calls.empty());
    EXPECT_TRUE (recorder.statuses.empty());

    ASSERT_TRUE (loadEmbedded());
    // Drops what the load recorded, so the lists below show the effects of unload alone.
    recorder = {};
    recorder.attach (patch);
    patch.unload();

    EXPECT_EQ (patch.renderer, nullptr);
    EXPECT_FALSE (patch.isPlayable());
    EXPECT_EQ (recorder.calls, (std::vector<std::string> { "stop", "changed" }));
    EXPECT_EQ (recorder.statusTexts(), (std::vector<std::string> { "" }));
    // Unloading also stops the thread that dispatches events to clients, not just the rendering.
    EXPECT_FALSE (patch.clientEventQueue->dispatchThread.isRunning());
}

TEST_F (PatchLifeCycle, ErrorStatusIsTheFullDiagnosticText)
{
    ASSERT_TRUE (loadEmbedded());
    recorder = {};
    recorder.attach (patch);

    patch.setErrorStatus ("Unexpected token", "main.orlopatch", { 3, 7 }, false);
    ASSERT_EQ (recorder.statuses.size(), 1u);
    EXPECT_EQ (recorder.statuses[0].statusMessage, "main.orlopatch:3:7: error: Unexpected token\n\n");
    ASSERT_EQ (recorder.statuses[0].messages.size(), 1u);
    EXPECT_EQ (recorder.statuses[0].messages.messages[0].category, DiagnosticMessage::compile);
    EXPECT_TRUE (patch.isPlayable());

    // Without a status callback it still unloads when asked to.
    patch.statusChanged = {};
    // The final true asks for the unload, which must not depend on a status callback being set.
    patch.setErrorStatus ("gone", "", {}, true);
    EXPECT_EQ (patch.renderer, nullptr);
}

TEST_F (PatchLifeCycle, UnreadableManifestFileUnloadsAndReportsWhere)
{
    ASSERT_TRUE (loadEmbedded());

    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    auto folder = std::filesystem::temp_directory_path() / ("orlo-patch-test-" + std::to_string (::getpid()));
    std::filesystem::create_directories (folder);
    auto file = folder / "broken.orlopatch";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the load reads it. The stray word stands on the third line, which is the line the error must
    // name.
    std::ofstream (file) << "{\n  \"name\": \"x\",\n  oops\n}";

    recorder = {};
    recorder.attach (patch);
    EXPECT_FALSE (patch.loadPatchFromFile (file.string(), true));

    // The patch loaded at the start is gone: a manifest that cannot be read does not leave the
    // previous patch running.
    EXPECT_EQ (patch.renderer, nullptr);
    ASSERT_FALSE (recorder.statuses.empty());
    auto& error = recorder.statuses.back();
    ASSERT_EQ (error.messages.size(), 1u);
    // The location gives the file's name without the temporary folder.
    EXPECT_EQ (error.messages.messages[0].location.fileName, "broken.orlopatch");
    EXPECT_EQ (error.messages.messages[0].location.lineAndColumn.line, 3u);
    EXPECT_EQ (patch.lastLoadParams.manifest.manifestFile, "broken.orlopatch");   // kept for a later rebuild

    // A manifest that parses but is invalid is reported without a position.
    std::ofstream (file) << "[1, 2]";
    // The file now holds well-formed JSON, but an array where a manifest has to be an object, so
    // it fails after parsing.
    EXPECT_FALSE (patch.loadPatchFromFile (file.string(), true));
    EXPECT_TRUE (recorder.statuses.back().messages.hasErrors());

    std::filesystem::remove_all (folder);
}

//==============================================================================
// Patch::process: any block length renders exactly what one-frame blocks
// render, with parameter changes applied at the frame they were sent before.
namespace
{
    // output is indexed by channel, then frame. events holds what the recorder received, in order
    // of arrival.
    struct RenderResult
    {
        std::vector<std::vector<float>> output;
        std::vector<PatchRecorder::OutputEvent> events;
    };

    // Renders a fresh patch block by block. A change is applied when a block starts exactly at its
    // frame, so a frame that falls inside a block would be skipped without notice. An empty block
    // shares its start with the next one, so a change there would be set twice, and the second,
    // unforced call would do nothing.
    RenderResult renderWithBlocks (const std::vector<uint32_t>& blockLengths,
                                   const std::vector<std::pair<uint32_t, std::pair<std::string, float>>>& changes)
    {
        uint32_t total = 0;

        for (auto n : blockLengths)
            total += n;

        PatchRecorder recorder;
        Patch patch;
        makeEmbeddedEnvironment().initialisePatch (patch);
        recorder.attach (patch);
        // The maximum block size equals the longest block used, 4096 frames.
        patch.currentPlaybackParams = { 44100.0, 4096, 2, 2 };
        // An ASSERT returns without a value and so cannot be used in a function that returns a
        // result.
        EXPECT_TRUE (patch.loadPatch (makeEmbeddedLoadParams(), true));

        StereoAudio audio (total);
        uint32_t frame = 0;

        for (auto n : blockLengths)
        {
            for (auto& [at, change] : changes)
                if (at == frame)
                    patch.renderer->parameterIDMap.at (change.first)->setValue (change.second, false, -1, 0);

            patch.process (audio.block (frame, n));
            frame += n;
        }

        // Output events arrive later through the message loop. This waits up to two seconds for
        // the first and then pumps a little longer for the rest, before the patch is destroyed.
        pumpUntil ([&] { return ! recorder.outputEvents.empty(); }, 2s);
        pumpBriefly (50ms);
        return { audio.output, recorder.outputEvents };
    }
}

TEST (PatchProcess, BlocksOfAnyLengthRenderLikeSingleFrames)
{
    choc::messageloop::initialise();

    // The sum is 6940 frames. Block starts are running sums: 0 + 1 + 511 + 0 + 512 puts the
    // 513-frame block at 1024, where one of the changes below is due. If a length is altered, the
    // change frames must be altered to match.
    const std::vector<uint32_t> lengths { 0, 1, 511, 0, 512, 513, 1300, 4096, 7, 0 };
    std::vector<uint32_t> singleFrames;
    uint32_t total = 0;

    for (auto n : lengths)
        total += n;

    // With 6940 one-frame blocks, every frame is a block start, so the reference applies each
    // change at the same frame as the varied schedule.
    singleFrames.assign (total, 1);

    // Each change lands at the start of a block of the varied schedule.
    const std::vector<std::pair<uint32_t, std::pair<std::string, float>>> changes
    {
        { 1,    { "kneeParam", -9.0f } },
        { 1024, { "inputGainParam", 6.0f } },
        { 1537, { "oversampling", 4.0f } },
        { 1537, { "gainCompensation", 1.0f } },
        { 2837, { "diff", 1.0f } },
        { 6933, { "bypass", 1.0f } },
    };

    auto varied = renderWithBlocks (lengths, changes);
    auto reference = renderWithBlocks (singleFrames, changes);

    // Samples must be exactly equal, with no tolerance. ASSERT stops at the first difference, so a
    // mismatch does not produce thousands of failures.
    for (int c = 0; c < 2; ++c)
        for (uint32_t f = 0; f < total; ++f)
            ASSERT_EQ (varied.output[c][f], reference.output[c][f]) << "channel " << c << " frame " << f;

    // The output actually changed: clipped, then diff, then bypassed.
    EXPECT_NE (varied.output[0][1000], 0.0f);

    // The same events at the same frames. Within one piece the events of
    // different endpoints arrive endpoint by endpoint, so compare them in
    // frame order.
    auto sorted = [] (const std::vector<PatchRecorder::OutputEvent>& events)
    {
        // The frame comes first in the tuple, so sorting goes by time and then by endpoint. Values
        // are turned into JSON text to give them an order and make them comparable.
        std::vector<std::tuple<uint64_t, std::string, std::string>> result;

        for (auto& e : events)
            result.emplace_back (e.frame, e.endpointID, choc::json::toString (e.value));

        std::sort (result.begin(), result.end());
        return result;
    };

    // Two empty lists would also compare equal, so there must be events to compare.
    ASSERT_FALSE (varied.events.empty());
    EXPECT_EQ (sorted (varied.events), sorted (reference.events));

    choc::messageloop::clearPendingMessages();
}

TEST_F (PatchLifeCycle, OutputEventsCarryTheirTypeAndReachListeningViews)
{
    ASSERT_TRUE (loadEmbedded());
    RecordingView listener (patch), other (patch);
    patch.renderer->endpointListeners.eventMonitors.push_back (
        std::make_unique<EndpointListeners::EventMonitor> (EndpointListeners::EventMonitor { listener, EndpointID::create ("truePeakEvent"), "peak", false }));

    StereoAudio audio (44100);

    // One second of audio at 44100 Hz: 86 blocks of 512 frames make 44032, and min() cuts the last
    // block to the remaining 68.
    for (uint32_t f = 0; f < 44100; f += 512)
        patch.process (audio.block (f, std::min (512u, 44100 - f)));

    std::set<std::string> endpoints;

    // Each poll goes through all recorded events again, and the set ignores repeats. Both the
    // view's message and a waveform event are awaited, since they may arrive at different times.
    ASSERT_TRUE (pumpUntil ([&]
    {
        for (auto& e : recorder.outputEvents)
            endpoints.insert (e.endpointID);

        return listener.count ("peak") > 0 && endpoints.count ("waveformEvent") != 0;
    }));

    EXPECT_TRUE (endpoints.count ("waveformEvent"));
    EXPECT_TRUE (endpoints.count ("truePeakEvent"));

    for (auto& e : recorder.outputEvents)
    {
        if (e.endpointID == "waveformEvent")
        {
            ASSERT_TRUE (e.value.isObject());
            // Events that are objects carry their class name as an added "_type" member, so a
            // receiver can tell the type from the data alone.
            EXPECT_EQ (e.value["_type"].toString(), e.value.getObjectClassName());
            EXPECT_FALSE (e.value.getObjectClassName().empty());
        }
    }

    // This view was there throughout but has no monitor, so it gets none of the events.
    EXPECT_EQ (other.count ("peak"), 0u);
}

// Covers the three inputs that differ: an object with a class name gains "_type" and keeps its
// members, one without a name gains nothing, and a plain number comes back with its value
// unchanged.
TEST_F (PatchLifeCycle, TypeIsAddedOnlyToObjectsWithAClassName)
{
    auto event = addTypeToValueAsProperty (choc::value::createObject ("Event", "x", 1));
    EXPECT_EQ (event["_type"].toString(), "Event");
    EXPECT_EQ (event["x"].getWithDefault<int32_t> (0), 1);

    EXPECT_FALSE (addTypeToValueAsProperty (choc::value::createObject ({}, "x", 1)).hasObjectMember ("_type"));
    EXPECT_EQ (addTypeToValueAsProperty (choc::value::createInt32 (5)).getWithDefault<int32_t> (0), 5);
}

TEST_F (PatchLifeCycle, RendererForOtherPlaybackParametersIsDiscarded)
{
    ASSERT_TRUE (loadEmbedded());
    auto installed = patch.renderer;

    // The build takes its playback parameters when it is constructed. The rate is 48000 just for
    // that moment and is back at 44100 before the renderer is handed over, so the two no longer
    // match.
    patch.currentPlaybackParams.sampleRate = 48000;
    Patch::Build build (patch, makeEmbeddedLoadParams(), true);
    patch.currentPlaybackParams.sampleRate = 44100;
    build.build ([] {});

    recorder = {};
    recorder.attach (patch);
    // A renderer made for other playback parameters is dropped silently: the installed one stays,
    // playback is not stopped and no status is sent.
    patch.setNewRenderer (build.renderer);

    EXPECT_EQ (patch.renderer, installed);
    EXPECT_TRUE (recorder.calls.empty());
    EXPECT_TRUE (recorder.statuses.empty());
}

TEST_F (PatchLifeCycle, ResetSendsEveryDefaultAgain)
{
    ASSERT_TRUE (loadEmbedded());
    RecordingView view (patch);
    ASSERT_TRUE (parameter ("kneeParam")->setValue (-4.0f, false, -1, 0));
    // Waits for this one message so that the count is known before the reset.
    ASSERT_TRUE (pumpUntil ([&] { return view.count ("param_value") == 1; }));

    std::vector<std::string> changed;

    // The id is copied into each lambda, because the callbacks run after the loop has ended.
    for (auto& p : patch.renderer->parameterList)
        p->valueChanged = [&changed, id = p->properties.endpointID] (float) { changed.push_back (id); };

    // A raw pointer used for comparison alone. The reset replaces the engine's performer, so this
    // one may no longer exist afterwards.
    auto oldEnginePerformer = patch.renderer->performer->performer.performer.get();
    patch.renderer->resetToInitialState();

    EXPECT_NE (patch.renderer->performer->performer.performer.get(), oldEnginePerformer);
    EXPECT_EQ (changed.size(), 7u);   // forced, so also the unchanged ones
    EXPECT_EQ (parameter ("kneeParam")->currentValue.load(), parameter ("kneeParam")->properties.defaultValue);
    // One message from the setValue above plus seven from the reset, one for each parameter.
    EXPECT_TRUE (pumpUntil ([&] { return view.count ("param_value") == 8; }));

    // Without a performer it does nothing.
    ASSERT_TRUE (patch.preload (makeEmbeddedManifest()));
    patch.renderer->resetToInitialState();
}
