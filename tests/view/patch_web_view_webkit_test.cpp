// The editor page in a real web view, served by PatchWebView from the
// embedded files of the plug-in's patch. Needs a display (run under Xvfb).

#include "tests/patch/patch_views_fixture.h"
#include "tests/support/editor_page_check.h"
#include "view/orlo_PatchWebView.h"
#include "webkit_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace orlo::test;

namespace
{

struct EditorWebView  : public ::testing::Test
{
    void SetUp() override
    {
        view = std::make_unique<orlo::PatchWebView> (p.patch, *p.patch.renderer->manifest.findDefaultView());
        ASSERT_TRUE (view->webview->loadedOK()) << "no native web view: is there a display?";
    }

    void TearDown() override
    {
        view.reset();
        choc::messageloop::pumpFor (20ms);
    }

    choc::value::Value evaluate (const std::string& script)     { return evaluateInPage (*view->webview, script); }
    bool waitFor (const std::string& expression)                 { return waitForPage (*view->webview, expression); }

    bool waitForEditor()
    {
        return waitFor ("document.querySelectorAll ('svg[role=slider]').length === 3");
    }

    /// Counts, in the page, the messages delivered to it by type.
    void countDeliveries()
    {
        evaluate (R"(
            window.seen = {};
            const deliver = window.orlo_deliverMessageFromServer;
            window.orlo_deliverMessageFromServer = (m) => { window.seen[m.type] = (window.seen[m.type] ?? 0) + 1; deliver (m); };
            true)");
    }

    float parameterValue (const std::string& id)
    {
        return p.patch.renderer->parameterIDMap.at (id)->currentValue.load();
    }

    EmbeddedPatch p;
    std::unique_ptr<orlo::PatchWebView> view;
};

/// Tests of the editor page itself.
struct EditorPage  : public EditorWebView
{
    void SetUp() override
    {
        PENTAMOR_REQUIRE_EDITOR_PAGE (pentamor::test::isPlaceholderPage (p.patch.renderer->manifest.readFileContent ("ui.js").value_or ("")));
        EditorWebView::SetUp();
    }
};

TEST_F (EditorPage, StartsUpThroughThePatchAndShowsItsParameters)
{
    // The editor appears only after the page's "req_status" has reached the
    // patch and its status has come back.
    ASSERT_TRUE (waitForEditor());
    EXPECT_EQ (evaluate ("document.title").getString(), "Orlo Patch Controls");
    EXPECT_EQ (evaluate ("document.getElementById ('orlo-error-text')"), choc::value::Value());

    // A change from the page reaches the patch's parameter.
    evaluate ("orlo_sendMessageToServer ({ type: 'send_value', id: 'inputGainParam', value: -3 }); true");
    EXPECT_TRUE (p.pumpUntil ([&] { return parameterValue ("inputGainParam") == -3.0f; }));

    // A value set on the host's side moves the page's control.
    p.patch.renderer->parameterIDMap.at ("kneeParam")->setValue (-6.0f, false, 0, 0);
    p.renderAndDeliver();
    EXPECT_TRUE (waitFor ("document.querySelectorAll ('svg[role=slider]')[1].getAttribute ('aria-valuenow') === '-6'"));
    EXPECT_TRUE (waitFor ("document.querySelectorAll ('svg[role=slider]')[0].getAttribute ('aria-valuenow') === '-3'"));
}

TEST_F (EditorPage, APageMessageThatFailsIsReportedAndThePageGoesOn)
{
    ASSERT_TRUE (waitForEditor());
    testing::internal::CaptureStdout();

    evaluate (R"(
        window.answers = [];
        orlo_sendMessageToServer().then (v => answers.push ("none: " + v));
        orlo_sendMessageToServer ({ type: "req_param_value", id: 5 }).then (v => answers.push ("bad: " + v));
        orlo_sendMessageToServer ({ type: "send_value", id: "inputGainParam", value: -2 }, "ignored").then (v => answers.push ("two: " + v));
        true)");

    ASSERT_TRUE (waitFor ("window.answers.length === 3"));
    auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ (choc::json::toString (evaluate ("window.answers")), R"(["none: null", "bad: null", "two: null"])");
    EXPECT_EQ (out.find ("Error processing message from client: "), 0u) << out;
    EXPECT_EQ (std::count (out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE (p.pumpUntil ([&] { return parameterValue ("inputGainParam") == -2.0f; }));
}

TEST_F (EditorPage, MeterEventsReachThePage)
{
    ASSERT_TRUE (waitForEditor());
    countDeliveries();

    auto metersSeen = [&]
    {
        auto seen = evaluate ("Object.keys (window.seen).filter (k => k.startsWith ('event_')).length");
        return seen.isInt() && seen.getWithDefault<int64_t> (0) >= 2;
    };

    for (int block = 0; block < 400 && ! metersSeen(); ++block)
    {
        p.render (512, [] (uint32_t, uint32_t f) { return 1.5f * std::sin (0.05f * static_cast<float> (f)); });
        p.deliver();
        choc::messageloop::pumpFor (5ms);
    }

    EXPECT_TRUE (metersSeen());
}

TEST_F (EditorPage, RequestsForNoFileOrOutsideThePatchGet404)
{
    ASSERT_TRUE (waitForEditor());

    evaluate (R"(
        window.statuses = {};
        for (const path of [ "/missing.js", "/orlo_api/..%2Fui.js", "/..%2Fo-main.gen.orlopatch", "/index.html", "/ui.js", "/orlo_api/orlo-version.js" ])
            fetch (path).then (r => window.statuses[path] = r.status, e => window.statuses[path] = String (e));
        true)");

    ASSERT_TRUE (waitFor ("Object.keys (window.statuses).length === 6"));
    auto statuses = evaluate ("window.statuses");

    for (auto missing : { "/missing.js", "/orlo_api/..%2Fui.js", "/..%2Fo-main.gen.orlopatch", "/index.html" })
        EXPECT_EQ (statuses[missing].getWithDefault<int64_t> (0), 404) << missing;

    for (auto found : { "/ui.js", "/orlo_api/orlo-version.js" })
        EXPECT_EQ (statuses[found].getWithDefault<int64_t> (0), 200) << found;
}

TEST_F (EditorWebView, TheManifestCannotBreakOutOfItsScriptElement)
{
    view.reset();
    auto file = std::filesystem::path (PENTAMOR_VIEW_FIXTURES) / "escape-patch" / "escape.orlopatch";
    ASSERT_TRUE (p.patch.loadPatchFromFile (file.string(), true));
    view = std::make_unique<orlo::PatchWebView> (p.patch, *p.patch.renderer->manifest.findDefaultView());

    ASSERT_TRUE (waitFor ("document.getElementById ('fixture-view')"));
    EXPECT_EQ (evaluate ("document.getElementById ('fixture-view').textContent").getString(),
               "</script><script>window.hacked = 1;</script><!-- $VIEW_TO_USE$ WORKER_MODULE");
    EXPECT_EQ (evaluate ("window.hacked === undefined && document.scripts.length === 1").getBool(), true);
}

TEST_F (EditorPage, SeveralEditorsOfOnePatchRunSideBySide)
{
    orlo::PatchWebView second (p.patch, *p.patch.renderer->manifest.findDefaultView());
    ASSERT_TRUE (waitForEditor());
    ASSERT_TRUE (waitForPage (*second.webview, "document.querySelectorAll ('svg[role=slider]').length === 3"));

    p.patch.renderer->parameterIDMap.at ("outputGainParam")->setValue (2.0f, false, 0, 0);
    p.renderAndDeliver();
    EXPECT_TRUE (waitForPage (*second.webview, "document.querySelectorAll ('svg[role=slider]')[2].getAttribute ('aria-valuenow') === '2'"));
    EXPECT_TRUE (waitFor ("document.querySelectorAll ('svg[role=slider]')[2].getAttribute ('aria-valuenow') === '2'"));
}

} // namespace
