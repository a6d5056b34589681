// Patch worker and source-transformer scripts in real hidden web views, from
// a test patch on disk. Needs a display (run under Xvfb).

#include "tests/patch/patch_views_fixture.h"
#include "patch/orlo_SourceTransformer.h"
#include "view/orlo_WebViewPatchWorker.h"
#include "webkit_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orlo::test;

namespace
{

// Shared setup for the script tests: a folder of patch files, a patch that is already loaded, and
// a record of its status messages. Scripts report back through the patch's stored state, so tests
// run the message loop until an expected key or status appears and then inspect it.
struct HiddenWorker  : public ::testing::Test
{
    HiddenWorker()
    {
        p.patch.statusChanged = [this] (const orlo::Patch::Status& s) { statuses.push_back (s.statusMessage); };
    }

    ~HiddenWorker() override
    {
        // Unloading and then running the loop lets web views handed to the message thread be
        // deleted while the patch and its folder still exist.
        p.patch.unload();
        choc::messageloop::pumpFor (50ms);
    }

    /// A manifest of the fixture folder, reading its files from there.
    orlo::PatchManifest manifest (const std::string& file)
    {
        orlo::PatchManifest m;
        m.createFileReaderFunctions (folder / file);
        // A failed reload is recorded as a test failure, but the manifest is still returned.
        EXPECT_TRUE (m.reload());
        return m;
    }

    bool statusContains (const std::string& text) const
    {
        for (auto& s : statuses)
            if (s.find (text) != std::string::npos)
                return true;

        return false;
    }

    // Null means the key was never stored, so it can serve as a wait condition. The pointer refers
    // into the patch's map and should not be kept across changes to that key.
    const choc::value::Value* storedValue (const std::string& key) const
    {
        auto found = p.patch.storedStateValues.find (key);
        return found != p.patch.storedStateValues.end() ? &found->second : nullptr;
    }

    /// Runs fn on a thread of its own, as a build does, while this thread
    /// runs the message loop.
    void onBuildThread (const std::function<void()>& fn)
    {
        std::atomic<bool> done { false };
        // The empty message posted after done is set wakes the message loop, so that the waiting
        // condition is looked at again without delay.
        std::thread build ([&] { fn(); done = true; choc::messageloop::postMessage ([] {}); });
        EXPECT_TRUE (p.pumpUntil ([&] { return done.load(); }));
        // The thread is joined even after a timed-out wait, since destroying a joinable
        // std::thread would terminate the process.
        build.join();
    }

    // The order of these members matters: p is destroyed first, so its status callback can still
    // append to statuses and its files are still there.
    FixturePatchFolder folder { "worker-patch" };
    std::vector<std::string> statuses;
    EmbeddedPatch p;
};

TEST_F (HiddenWorker, ThePatchWorkerScriptUsesEachOfItsFunctions)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();

    ASSERT_TRUE (p.patch.loadPatchFromFile ((folder / "worker.orlopatch").string(), true));
    // Two keys are awaited because the script's results and the status it saw are stored
    // separately and may arrive in either order.
    ASSERT_TRUE (p.pumpUntil ([&] { return storedValue ("results") != nullptr && storedValue ("statusSeen") != nullptr; }));

    auto out = testing::internal::GetCapturedStdout();
    auto err = testing::internal::GetCapturedStderr();

    EXPECT_NE (out.find ("worker started\n42\n"), std::string::npos) << out;
    EXPECT_NE (out.find ("worker error line\n"), std::string::npos) << out;
    EXPECT_NE (out.find ("level seven\n"), std::string::npos) << out;
    // The debug object must appear on standard error alone, so its text is looked for in both
    // captures.
    EXPECT_EQ (out.find ("\"debug\""), std::string::npos) << out;
    EXPECT_NE (err.find ("{\"level\": \"debug\", \"list\": [1, 2]}\n"), std::string::npos) << err;

    auto& results = *storedValue ("results");
    // A default of 0 turns a missing or mistyped member into a failed comparison instead of an
    // exception.
    EXPECT_EQ (results["tone"]["frames"].getWithDefault<int64_t> (0), 100);
    EXPECT_EQ (results["tone"]["channels"].getWithDefault<int64_t> (0), 2);
    EXPECT_EQ (results["tone"]["sampleRate"].getWithDefault<int64_t> (0), 44100);
    // Samples come back as floats: 100 / 32768 is about 0.00305, and the tolerance of 0.0001
    // leaves room for rounding while still telling the two channels' signs apart.
    EXPECT_NEAR (results["tone"]["second"][0].getWithDefault<double> (0), 100.0 / 32768.0, 1.0e-4);
    EXPECT_NEAR (results["tone"]["second"][1].getWithDefault<double> (0), -100.0 / 32768.0, 1.0e-4);
    EXPECT_EQ (results["resampledRate"].getWithDefault<double> (0), 8000.0);
    // A file that can't be read and a call without a path both yield void, not an error that would
    // end the script.
    EXPECT_TRUE (results["missing"].isVoid());
    EXPECT_TRUE (results["noPath"].isVoid());
    EXPECT_EQ (results["notes"].getString(), "notes of the patch");
    // A path leading out of the patch gets the same 404 as a file that is absent, so the script
    // can't tell the two apart.
    EXPECT_EQ (results["escaped"].getWithDefault<int64_t> (0), 404);
    EXPECT_EQ (results["absent"].getWithDefault<int64_t> (0), 404);
    EXPECT_EQ (results["manifestName"].getString(), "Worker test");
    EXPECT_EQ (results["version"].getString(), "1.0.0");
}

TEST_F (HiddenWorker, AScriptErrorInADeliveredMessageUnloadsThePatchAndEndsTheScript)
{
    ASSERT_TRUE (p.patch.loadPatchFromFile ((folder / "worker.orlopatch").string(), true));
    // Waiting for the first tick proves that the script is running and its timer active before the
    // error is provoked.
    ASSERT_TRUE (p.pumpUntil ([&] { return storedValue ("ticks") != nullptr; }));

    // Changing a stored value sends the worker a message, and the script's listener throws on this
    // key.
    p.patch.setStoredStateValue ("throwInWorker", choc::value::createInt32 (1));
    ASSERT_TRUE (p.pumpUntil ([&] { return p.patch.renderer == nullptr; }));
    EXPECT_TRUE (statusContains ("Error in patch worker script: ")) << statuses.back();
    EXPECT_TRUE (statusContains ("worker listener failed")) << statuses.back();

    // The page's timer goes on until its web view is deleted; nothing of it
    // reaches the patch once the worker is gone.
    auto ticks = choc::json::toString (*storedValue ("ticks"));
    // Long enough for a timer that still reached the patch to change the stored count.
    choc::messageloop::pumpFor (300ms);
    EXPECT_EQ (choc::json::toString (*storedValue ("ticks")), ticks);
}

TEST_F (HiddenWorker, AStartThatFailsIsReportedAsThePatchsError)
{
    struct Case { const char* script; const char* error; };

    // The second script is expected to fail with a message whose wording is left open, so just the
    // common prefix is checked.
    for (auto c : { Case { "broken.js", "Error in patch worker script: Error: broken on purpose" },
                    Case { "nothing.js", "Error in patch worker script: " } })
    {
        // Without this the second case would pass at once, as its expected text is a prefix of the
        // message left by the first.
        statuses.clear();
        folder.write ("failing.orlopatch", R"({ "OrloVersion": "1", "ID": "com.test.failing", "name": "F", "version": "1", "worker": ")"
                                             + std::string (c.script) + "\" }");
        // Loading succeeds even though the worker will fail: the script starts later, and its
        // error then arrives as a status and takes the renderer away.
        ASSERT_TRUE (p.patch.loadPatchFromFile ((folder / "failing.orlopatch").string(), true));
        EXPECT_TRUE (p.pumpUntil ([&] { return statusContains (c.error); })) << c.script;
        EXPECT_EQ (p.patch.renderer, nullptr);
    }
}

TEST_F (HiddenWorker, TheSourceTransformerAnswersEachFileOrRefusesIt)
{
    // A separate patch that is never loaded: the transformer needs no more than the factory and
    // the manifest in lastLoadParams, as during a build.
    orlo::Patch patch;
    orlo::enableWebViewPatchWorker (patch);
    patch.lastLoadParams.manifest = manifest ("worker.orlopatch");
    patch.lastLoadParams.manifest.sourceTransformer = "transformer.js";

    orlo::DiagnosticMessageList messages;
    std::string first, second, third;

    // transform blocks until the script answers, while the web view needs the message loop, so the
    // calls have to run on another thread than the one pumping.
    onBuildThread ([&]
    {
        orlo::Patch::SourceTransformer transformer (patch, 20.0);
        // The script sees the path with forward slashes, and its answer shows that: src\Main.orlo
        // comes back as src/Main.orlo, with XX replaced by processor.
        first = transformer.transform (messages, "src\\Main.orlo", "XX Main {}", [] {});
        second = transformer.transform (messages, "Bad.orlo", "FAIL", [] {});
        third = transformer.transform (messages, "A.orlo", "WRONG ID XX", [] {});
    });

    EXPECT_EQ (first, "src/Main.orlo: processor Main {}");
    // A refused file gives an empty string, with the reason added to the message list at the
    // position the script named.
    EXPECT_EQ (second, "");
    EXPECT_EQ (third, "A.orlo: WRONG ID processor");
    ASSERT_EQ (messages.messages.size(), 2u);
    EXPECT_EQ (messages.messages[0].description, "bad source in Bad.orlo");
    EXPECT_EQ (messages.messages[0].location.fileName, "Bad.orlo");
    EXPECT_EQ (messages.messages[0].location.lineAndColumn.line, 3u);
    EXPECT_EQ (messages.messages[0].location.lineAndColumn.column, 7u);
    EXPECT_EQ (messages.messages[0].severity, orlo::DiagnosticMessage::error);
    // This was the third request, so ID 3 is expected and the script answers with 4. That is just
    // a warning: the transformed text is still used, as the third result shows.
    EXPECT_EQ (messages.messages[1].description, "Invalid responseId received - got 4 when expecting 3");
    EXPECT_EQ (messages.messages[1].location.fileName, "A.orlo");
    EXPECT_EQ (messages.messages[1].severity, orlo::DiagnosticMessage::warning);

    // No answer at all: the request times out (the limit also bounds the
    // wait for the script's start, so it leaves room for a busy machine).
    messages = {};

    onBuildThread ([&]
    {
        // A fresh transformer starts its own script, and its shorter limit keeps this deliberate
        // timeout brief.
        orlo::Patch::SourceTransformer transformer (patch, 4.0);
        first = transformer.transform (messages, "B.orlo", "SILENT", [] {});
    });

    EXPECT_EQ (first, "");
    ASSERT_EQ (messages.messages.size(), 1u);
    EXPECT_EQ (messages.messages[0].description, "Timeout out waiting for SourceTransformer response");
    EXPECT_EQ (messages.messages[0].location.fileName, "B.orlo");

    // A transformer whose start fails: every file fails with the script's error.
    patch.lastLoadParams.manifest.sourceTransformer = "broken.js";
    // Cleared so that the first entry checked below comes from the failed start and not from the
    // timeout.
    messages = {};

    onBuildThread ([&]
    {
        orlo::Patch::SourceTransformer transformer (patch, 20.0);
        first = transformer.transform (messages, "Main.orlo", "XX Main {}", [] {});
    });

    EXPECT_EQ (first, "");
    // Stops here if the list is empty, because the next line indexes into it.
    ASSERT_FALSE (messages.messages.empty());
    EXPECT_EQ (messages.messages[0].description, "Error in source transformer script: Error: broken on purpose");

    // The transformers were destroyed on build threads, so the loop gets a turn to finish their
    // clean-up before the local patch goes away.
    choc::messageloop::pumpFor (50ms);
}

TEST_F (HiddenWorker, TheSourceTransformerOfANewPatchRunsWhileAnotherPatchIsLoaded)
{
    folder.write ("transformed.orlopatch", R"({ "OrloVersion": "1", "ID": "com.test.transformed", "name": "Transformed", "version": "1",
                                                "source": ["Main.orlo"], "sourceTransformer": "transformer.js" })");
    // Uses the marker that transformer.js rewrites to processor, so the source depends on the
    // transformer having run.
    folder.write ("Main.orlo", "XX Main {}");

    RecordingView view { p.patch };
    // Remembers the renderer that is running before the request; the new patch has taken over once
    // the pointer differs.
    auto playing = p.patch.renderer;
    ASSERT_NE (playing, nullptr);

    auto request = choc::value::createObject ({});
    request.addMember ("type", "load_patch");
    request.addMember ("file", (folder / "transformed.orlopatch").string());
    ASSERT_TRUE (p.patch.handleClientMessage (view, request));
    ASSERT_TRUE (p.pumpUntil ([&] { return p.patch.renderer != playing; }));

    // The build gets past its transformer (this machine has no compiler for
    // the transformed source, which is where it stops).
    ASSERT_NE (p.patch.renderer, nullptr);
    EXPECT_EQ (p.patch.renderer->manifest.name, "Transformed");
    EXPECT_TRUE (statusContains ("no compiler is available")) << statuses.back();
    // Reaching the compiler stage is not enough on its own: a transformer failure would have left
    // a status naming it.
    EXPECT_FALSE (statusContains ("source transformer")) << statuses.back();
}

TEST_F (HiddenWorker, DeliveriesReachTheScriptAndOnlyItsErrorsAreReported)
{
    // The handler answers with a promise, or throws at once.
    folder.write ("echo.js", R"(
        export default async function()
        {
            window.currentView =
            {
                deliverMessageFromServer (m)
                {
                    if (m.type === "throw")
                        throw new Error ("cannot take it");

                    return (async () => orlo_sendMessageToServer (m))();
                }
            };

            orlo_sendMessageToServer ({ type: "ready" });
        })");

    orlo::Patch patch;
    patch.lastLoadParams.manifest = manifest ("worker.orlopatch");
    patch.lastLoadParams.manifest.sourceTransformer = "echo.js";

    // The kind selects which script of the manifest is run, so echo.js is given as the source
    // transformer.
    orlo::WebViewPatchWorker worker (patch, "sourceTransformer");
    std::vector<std::string> messages, errors;
    // Errors from the page itself get a prefix, which separates them from those reported for a
    // particular message.
    worker.initialise ([&] (const choc::value::ValueView& m) { messages.push_back (choc::json::toString (m)); },
                       [&] (const std::string& e) { errors.push_back ("script: " + e); });

    // The script sends "ready" after setting window.currentView. A message sent before that would
    // be dropped, and the echo would never come.
    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return ! messages.empty(); }, 20s));
    auto report = [&] (const std::string& e) { errors.push_back (e); };
    worker.sendMessage (R"({"type": "echo", "n": [1, 2]})", report);
    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return messages.size() == 2; }, 20s));
    // The echo arrives before the handler's promise has necessarily been dealt with, so this
    // leaves time for a false error caused by the returned promise.
    choc::messageloop::pumpFor (100ms);

    EXPECT_EQ (messages, (std::vector<std::string> { R"({"type": "ready"})", R"({"type": "echo", "n": [1, 2]})" }));
    // errors.front() is evaluated only when the check fails, which is when the list has an
    // element.
    EXPECT_TRUE (errors.empty()) << errors.front();

    // A handler that throws while the message is delivered: its error reaches
    // the handler given with the message.
    worker.sendMessage (R"({"type": "throw"})", report);
    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return ! errors.empty(); }, 20s));
    EXPECT_NE (errors[0].find ("cannot take it"), std::string::npos) << errors[0];
}

TEST_F (HiddenWorker, HandlersThatOutliveTheirWorkerDoNothing)
{
    // The calls run from harmless misuse to the end of the worker: a send without arguments
    // delivers nothing, an extra argument is ignored, and a log without a level still prints. The
    // text error then destroys the worker, and what follows tries each handler again, once
    // directly and then every 5 ms.
    folder.write ("outlive.js", R"(
        export default async function()
        {
            orlo_sendMessageToServer();
            orlo_sendMessageToServer ({ type: "first" }, "ignored");
            _orlo_console_log ("text alone");
            orlo_reportError (5);
            orlo_reportError ("stop now");
            orlo_sendMessageToServer ({ type: "after the error" });
            _orlo_console_log ("logged after the error", 0);
            setInterval (() => orlo_sendMessageToServer ({ type: "tick" }), 5);
        })");

    orlo::Patch patch;
    patch.lastLoadParams.manifest = manifest ("worker.orlopatch");
    patch.lastLoadParams.manifest.patchWorker = "outlive.js";

    auto worker = std::make_unique<orlo::WebViewPatchWorker> (patch, "patchWorker");
    std::vector<std::string> messages, errors, earlyErrors;

    testing::internal::CaptureStdout();

    // The worker is destroyed from inside its own error handler, so the code that called the
    // handler must not touch the worker afterwards.
    worker->initialise ([&] (const choc::value::ValueView& m) { messages.push_back (choc::json::toString (m)); },
                        [&] (const std::string& e) { errors.push_back (e); if (e == "stop now") worker.reset(); });

    // Before the page has set window.currentView: dropped without an error.
    worker->sendMessage (R"({"type": "early"})", [&] (const std::string& e) { earlyErrors.push_back (e); });

    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return worker == nullptr; }, 20s));
    // At 5 ms per tick this covers dozens of attempts to send from a page that may still be alive.
    choc::messageloop::pumpFor (300ms);

    auto out = testing::internal::GetCapturedStdout();
    // An error value that isn't a string is reported as empty text, so 5 gives "" and does not end
    // the worker; "stop now" does.
    EXPECT_EQ (errors, (std::vector<std::string> { "", "stop now" }));
    // Neither the message sent right after the error nor any tick got through, although the script
    // went on running past that call.
    EXPECT_EQ (messages, std::vector<std::string> { R"({"type": "first"})" });
    EXPECT_NE (out.find ("text alone\n"), std::string::npos) << out;
    EXPECT_TRUE (earlyErrors.empty()) << earlyErrors.front();
    EXPECT_EQ (out.find ("logged after the error"), std::string::npos);
}

} // namespace
