// The patch worker against a fake worker context: when it is made, how and in
// which order messages reach its script, the script's requests, a factory
// that gives no context, script errors, and handlers that outlive it.

#include "fake_worker_context.h"
#include "patch_views_fixture.h"
#include "patch/orlo_PatchWorker.h"

using namespace orlo::test;

namespace
{

struct PatchWorker  : public ::testing::Test
{
    PatchWorker()
    {
        scripts.install (p.patch);
        p.patch.statusChanged = [this] (const orlo::Patch::Status& s) { statuses.push_back (s); };
    }

    bool loadWithWorker()
    {
        orlo::Patch::LoadParams params;
        params.manifest = p.environment.makePatchManifest ("o-main.gen.orlopatch");
        params.manifest.patchWorker = "worker.js";
        return p.patch.loadPatch (params, true);
    }

    orlo::Patch::PatchWorker* worker() const
    {
        return p.patch.renderer != nullptr ? static_cast<orlo::Patch::PatchWorker*> (p.patch.renderer->patchWorker.get()) : nullptr;
    }

    std::vector<std::string> deliveredTypes (const FakeScripts::Context& c) const
    {
        std::vector<std::string> types;

        for (auto& json : c.delivered)
            types.push_back (std::string (choc::json::parse (json)["type"].getString()));

        return types;
    }

    FakeScripts scripts;                        // these outlive the patch,
    std::vector<orlo::Patch::Status> statuses;  // which reports to them as it goes
    EmbeddedPatch p;
};

TEST_F (PatchWorker, IsMadeOnlyWhenTheManifestNamesAWorker)
{
    ASSERT_TRUE (p.load());
    EXPECT_EQ (worker(), nullptr);
    EXPECT_TRUE (p.patch.views.empty());

    ASSERT_TRUE (loadWithWorker());
    ASSERT_NE (worker(), nullptr);
    EXPECT_EQ (p.patch.views, (std::vector<orlo::PatchView*> { worker() }));
    EXPECT_EQ (worker()->width, 600u);
    EXPECT_EQ (worker()->height, 400u);
    EXPECT_TRUE (scripts.kindsMade.empty());   // started on a later turn of the loop

    choc::messageloop::dispatchPendingMessages();
    EXPECT_EQ (scripts.kindsMade, (std::vector<std::string> { "patchWorker" }));
    ASSERT_NE (scripts.latest(), nullptr);
    EXPECT_EQ (scripts.latest()->initialiseCalls, 1);
}

TEST_F (PatchWorker, MessagesBeforeTheStartArriveInOrderRightAfterItThenOneByOne)
{
    ASSERT_TRUE (loadWithWorker());

    for (auto key : { "a", "b", "c" })
        p.patch.broadcastMessageToViews ("early", choc::value::Value (key));

    choc::messageloop::dispatchPendingMessages();
    auto& context = *scripts.latest();
    ASSERT_EQ (context.delivered.size(), 3u);
    EXPECT_EQ (scripts.log, (std::vector<std::string> { "patchWorker initialise", "patchWorker \"early\"",
                                                        "patchWorker \"early\"", "patchWorker \"early\"" }));

    // Messages go to the script as JSON text with line breaks.
    EXPECT_EQ (context.delivered[0], "{\n  \"type\": \"early\",\n  \"message\": \"a\"\n}");
    EXPECT_EQ (choc::json::parse (context.delivered[2])["message"].getString(), "c");

    // Later messages are posted: none reaches the context inside the send.
    p.patch.broadcastMessageToViews ("late", choc::value::Value (1));
    EXPECT_EQ (context.delivered.size(), 3u);
    choc::messageloop::dispatchPendingMessages();
    EXPECT_EQ (deliveredTypes (context), (std::vector<std::string> { "early", "early", "early", "late" }));
}

TEST_F (PatchWorker, ARendererDestroyedBeforeTheStartNeverMakesAContext)
{
    ASSERT_TRUE (loadWithWorker());
    p.patch.unload();
    choc::messageloop::dispatchPendingMessages();
    EXPECT_TRUE (scripts.kindsMade.empty());
}

TEST_F (PatchWorker, WithoutAContextMessagesAreDroppedAndThePatchPlaysOn)
{
    scripts.returnNull = true;
    ASSERT_TRUE (loadWithWorker());
    p.patch.broadcastMessageToViews ("early", choc::value::Value (1));
    choc::messageloop::dispatchPendingMessages();
    EXPECT_EQ (scripts.kindsMade, (std::vector<std::string> { "patchWorker" }));

    statuses.clear();
    p.patch.sendPatchStatusChangeToViews();
    p.parameter ("kneeParam").setValue (-3.0f, false, -1, 0);
    p.deliver();

    EXPECT_TRUE (p.patch.isPlayable());
    EXPECT_TRUE (statuses.empty());
}

TEST_F (PatchWorker, TheScriptsRequestsAreThoseOfAView)
{
    ASSERT_TRUE (loadWithWorker());
    RecordingView editor { p.patch };
    choc::messageloop::dispatchPendingMessages();
    auto& context = *scripts.latest();

    context.reply (R"({"type": "req_status"})");
    context.reply (R"({"type": "send_value", "id": "kneeParam", "value": -3})");
    context.reply (R"({"type": "req_full_state", "replyType": "myState"})");
    p.deliver();
    choc::messageloop::dispatchPendingMessages();

    EXPECT_EQ (editor.contentsOf ("status").size(), 1u);
    EXPECT_EQ (editor.contentsOf ("param_value"), (std::vector<std::string> { R"({"endpointID": "kneeParam", "value": -3})" }));
    EXPECT_TRUE (editor.contentsOf ("myState").empty());   // replies go to the asking view only
    EXPECT_EQ (deliveredTypes (context), (std::vector<std::string> { "status", "myState", "param_value" }));
}

TEST_F (PatchWorker, AScriptErrorUnloadsThePatchWithTheScriptsText)
{
    for (bool failedDelivery : { false, true })
    {
        ASSERT_TRUE (loadWithWorker());
        choc::messageloop::dispatchPendingMessages();
        auto& context = *scripts.latest();
        auto workerID = worker()->viewID;
        statuses.clear();

        if (failedDelivery)
        {
            p.patch.broadcastMessageToViews ("x", choc::value::Value (1));
            choc::messageloop::dispatchPendingMessages();
            context.failLastDelivery ("TypeError: nope");
        }
        else
        {
            context.fail ("ReferenceError: x is not defined");
        }

        choc::messageloop::dispatchPendingMessages();

        EXPECT_EQ (p.patch.renderer, nullptr);
        EXPECT_TRUE (p.patch.views.empty());   // the worker is gone
        ASSERT_FALSE (statuses.empty());
        auto& status = statuses.back();
        ASSERT_EQ (status.messages.size(), 1u);
        auto& error = status.messages.messages[0];
        EXPECT_EQ (error.description, failedDelivery ? "Error in patch worker script: TypeError: nope"
                                                     : "Error in patch worker script: ReferenceError: x is not defined");
        EXPECT_EQ (error.location.fileName, "worker.js");
        EXPECT_EQ (error.location.lineAndColumn.line, 0u);
        EXPECT_EQ (error.category, orlo::DiagnosticMessage::compile);

        RecordingView next { p.patch };
        EXPECT_GT (next.viewID, workerID);   // view IDs are not reused
    }
}

// The web view is deleted only later, so a page may still call the handlers
// of a worker that has gone: those calls must reach nothing. Here the old
// script asks to unload the patch that replaced it, and reports an error.
TEST_F (PatchWorker, HandlersThatOutliveTheWorkerDoNothing)
{
    ASSERT_TRUE (loadWithWorker());
    choc::messageloop::dispatchPendingMessages();
    auto oldHandlers = scripts.allHandlers.back();
    auto oldContext = scripts.latest();
    p.patch.broadcastMessageToViews ("x", choc::value::Value (1));   // queued, not yet delivered

    ASSERT_TRUE (loadWithWorker());   // a new renderer with a new worker
    EXPECT_EQ (std::count (scripts.live.begin(), scripts.live.end(), oldContext), 0);
    choc::messageloop::dispatchPendingMessages();
    statuses.clear();

    oldHandlers->onMessage (choc::json::parse (R"({"type": "unload"})"));
    oldHandlers->onError ("late error");

    for (auto& onError : oldHandlers->deliveryErrorHandlers)
        onError ("late delivery error");

    choc::messageloop::dispatchPendingMessages();
    EXPECT_TRUE (p.patch.isPlayable());
    EXPECT_TRUE (statuses.empty());
    EXPECT_NE (worker(), nullptr);
}

} // namespace
