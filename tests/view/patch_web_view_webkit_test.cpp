// The editor page in a real web view, served by PatchWebView from the
// embedded files of the plug-in's patch. Needs a display (run under Xvfb).

#include "tests/patch/patch_views_fixture.h"
#include "tests/support/editor_page_check.h"
#include "view/orlo_PatchWebView.h"
#include "webkit_test_helpers.h"

#if PENTAMOR_EDITOR_PROCESS
 #include "view/remote/orlo_EditorClient.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <vector>

#include <unistd.h>

using namespace orlo::test;

namespace
{

// Holds a loaded patch and one real web view on it. Derive from this directly when the patch
// brings its own page, and from EditorPage when the test needs the plug-in's sliders.
struct EditorWebView  : public ::testing::Test
{
    void SetUp() override
    {
        view = std::make_unique<orlo::PatchWebView> (p.patch, *p.patch.renderer->manifest.findDefaultView());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the web
        // view without checking it again.
        ASSERT_TRUE (view->webview->loadedOK()) << "no native web view: is there a display?";
    }

    void TearDown() override
    {
        // The view goes first, then the message loop runs briefly while the patch still exists, so
        // that work left over from closing the view can finish.
        view.reset();
        choc::messageloop::pumpFor (20ms);
    }

    choc::value::Value evaluate (const std::string& script)     { return evaluateInPage (*view->webview, script); }
    bool waitFor (const std::string& expression)                 { return waitForPage (*view->webview, expression); }

    // The page shows one slider per parameter. The tests rely on their order: 0 is the input gain,
    // 1 the knee and 2 the output gain.
    bool waitForEditor()
    {
        return waitFor ("document.querySelectorAll ('svg[role=slider]').length === 3");
    }

    /// Counts, in the page, the messages delivered to it by type.
    void countDeliveries()
    {
        // Wraps the page's own function and passes every message on, so the page keeps working.
        // Call it after waitForEditor, when the function exists. The closing "true" gives the
        // script a plain result instead of the function assigned last.
        evaluate (R"(
            window.seen = {};
            const deliver = window.orlo_deliverMessageFromServer;
            window.orlo_deliverMessageFromServer = (m) => { window.seen[m.type] = (window.seen[m.type] ?? 0) + 1; deliver (m); };
            true)");
    }

    float parameterValue (const std::string& id)
    {
        // An unknown id throws from at() instead of adding an entry to the map.
        return p.patch.renderer->parameterIDMap.at (id)->currentValue.load();
    }

    // Declared before the view, because members are destroyed in reverse order and the view refers
    // to this patch.
    EmbeddedPatch p;
    std::unique_ptr<orlo::PatchWebView> view;
};

/// Tests of the editor page itself.
struct EditorPage  : public EditorWebView
{
    void SetUp() override
    {
        // Checked before the web view is made: a placeholder ui.js has no sliders, and the tests
        // would wait for them in vain.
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
    // The message travels from the page through the message loop, so the value is awaited and not
    // read at once.
    EXPECT_TRUE (p.pumpUntil ([&] { return parameterValue ("inputGainParam") == -3.0f; }));

    // A value set on the host's side moves the page's control.
    p.patch.renderer->parameterIDMap.at ("kneeParam")->setValue (-6.0f, false, 0, 0);
    // Setting the value alone does not reach the page; a rendered block and a delivery carry it to
    // the views.
    p.renderAndDeliver();
    EXPECT_TRUE (waitFor ("document.querySelectorAll ('svg[role=slider]')[1].getAttribute ('aria-valuenow') === '-6'"));
    // The page sent -3 as a message without touching its slider, so the slider shows it only
    // because the patch reported the value back.
    EXPECT_TRUE (waitFor ("document.querySelectorAll ('svg[role=slider]')[0].getAttribute ('aria-valuenow') === '-3'"));
}

TEST_F (EditorPage, APageMessageThatFailsIsReportedAndThePageGoesOn)
{
    ASSERT_TRUE (waitForEditor());
    // Capturing starts after the page is up, so that output from its start does not count towards
    // the single line expected below.
    testing::internal::CaptureStdout();

    // Three calls: no argument, an id of the wrong type, and one argument too many. Only the
    // second is an error, but each promise must still resolve, with null, or the page would wait
    // forever.
    evaluate (R"(
        window.answers = [];
        orlo_sendMessageToServer().then (v => answers.push ("none: " + v));
        orlo_sendMessageToServer ({ type: "req_param_value", id: 5 }).then (v => answers.push ("bad: " + v));
        orlo_sendMessageToServer ({ type: "send_value", id: "inputGainParam", value: -2 }, "ignored").then (v => answers.push ("two: " + v));
        true)");

    ASSERT_TRUE (waitFor ("window.answers.length === 3"));
    auto out = testing::internal::GetCapturedStdout();

    EXPECT_EQ (choc::json::toString (evaluate ("window.answers")), R"(["none: null", "bad: null", "two: null"])");
    // Position 0 and a single newline together mean that the middle call was reported and the
    // other two printed nothing.
    EXPECT_EQ (out.find ("Error processing message from client: "), 0u) << out;
    EXPECT_EQ (std::count (out.begin(), out.end(), '\n'), 1) << out;
    // The call made after the failed one still took effect.
    EXPECT_TRUE (p.pumpUntil ([&] { return parameterValue ("inputGainParam") == -2.0f; }));
}

TEST_F (EditorPage, MeterEventsReachThePage)
{
    ASSERT_TRUE (waitForEditor());
    countDeliveries();

    // True once two different message types beginning with "event_" have arrived; many messages of
    // one type are not enough.
    auto metersSeen = [&]
    {
        auto seen = evaluate ("Object.keys (window.seen).filter (k => k.startsWith ('event_')).length");
        // A result that is not an integer counts as not yet seen, and the loop goes on.
        return seen.isInt() && seen.getWithDefault<int64_t> (0) >= 2;
    };

    // Ends as soon as the meters are seen, and otherwise gives up after 400 blocks. Pumping the
    // loop in each round lets the messages travel to the page and the answers come back.
    for (int block = 0; block < 400 && ! metersSeen(); ++block)
    {
        p.render (512, [] (uint32_t, uint32_t f) { return 1.5f * std::sin (0.05f * static_cast<float> (f)); });
        p.deliver();
        choc::messageloop::pumpFor (5ms);
    }

    EXPECT_TRUE (metersSeen());
}

/// A PatchWebView that keeps what the patch sent it: the latest message of
/// each type, and every "param_value" in order.
struct RecordingPatchWebView  : public orlo::PatchWebView
{
    using PatchWebView::PatchWebView;

    // Records before passing the message on, so the record also holds messages that the web view
    // is still keeping back. The view refers to memory owned by the caller, hence the copies into
    // Value.
    void sendMessage (const choc::value::ValueView& m) override
    {
        auto type = std::string (m["type"].getString());

        if (type == "param_value")
            params.push_back (choc::value::Value (m["message"]));
        else
            latest[type] = choc::value::Value (m["message"]);

        ++sent;
        PatchWebView::sendMessage (m);
    }

    std::map<std::string, choc::value::Value> latest;
    std::vector<choc::value::Value> params;
    // Counts every message, including those whose entry in latest was overwritten, so it can be
    // compared with the length of the queue.
    size_t sent = 0;
};

/// Numbers equal within float precision, everything else exactly.
bool sameValue (const choc::value::ValueView& a, const choc::value::ValueView& b)
{
    // Integers and floats are compared with each other, since JavaScript has one number type and
    // -6.0 may come back as -6.
    if ((a.isFloat() || a.isInt()) && (b.isFloat() || b.isInt()))
    {
        auto x = a.getWithDefault<double> (0), y = b.getWithDefault<double> (0);
        // The tolerance is absolute up to 1 and grows with the first value above that: 0.000001
        // for 0.5, but 0.00002 for 20. NaN equals nothing here.
        return std::abs (x - y) <= 1e-6 * std::max (1.0, std::abs (x));
    }

    if (a.isArray() && b.isArray())
    {
        if (a.size() != b.size())
            return false;

        for (uint32_t i = 0; i < a.size(); ++i)
            if (! sameValue (a[i], b[i]))
                return false;

        return true;
    }

    if (a.isObject() && b.isObject())
    {
        // With equal sizes, finding each member of a in b is enough; the order of the members does
        // not matter.
        if (a.size() != b.size())
            return false;

        for (uint32_t i = 0; i < a.size(); ++i)
        {
            auto member = a.getObjectMemberAt (i);

            if (! b.hasObjectMember (member.name) || ! sameValue (member.value, b[member.name]))
                return false;
        }

        return true;
    }

    // Strings, booleans, nulls and values of different kinds are compared by their JSON text.
    return choc::json::toString (a) == choc::json::toString (b);
}

// The editor process stopped while 20 s of audio are rendered as fast as the
// machine goes, its meters running and the output gain changed now and then:
// this process's memory stays flat, and once the process goes on the page
// gets the latest message of every type and every parameter value in order.
TEST_F (EditorPage, AStoppedEditorGetsTheLatestMetersAndEveryParameterValue)
{
    // The fixture's view is closed first, so that the recording view is the only one on the patch
    // and the queue holds messages for it alone.
    view.reset();
    auto recording = std::make_unique<RecordingPatchWebView> (p.patch, *p.patch.renderer->manifest.findDefaultView());
    // Stays valid after the move below, which hands over the pointer and leaves the object where
    // it is.
    auto& recorder = *recording;
    view = std::move (recording);
    ASSERT_TRUE (waitForEditor());

#if ! PENTAMOR_EDITOR_PROCESS
    GTEST_SKIP() << "the web views live in this process";
#else
    auto pid = orlo::editor::EditorProcess::get()->getProcessID();
    // Must be fatal: kill with 0 or a negative number signals whole groups of processes, this
    // test's own included.
    ASSERT_GT (pid, 0);

    // The page's counterpart of RecordingPatchWebView, sorting messages the same way so that both
    // records can be compared. It has to be in place before the stop, as a stopped process runs no
    // scripts.
    evaluate (R"(
        window.got = { latest: {}, params: [] };
        const deliver = window.orlo_deliverMessageFromServer;
        window.orlo_deliverMessageFromServer = (m) =>
        {
            if (m.type === "param_value")
                window.got.params.push (m.message);
            else
                window.got.latest[m.type] = m.message;

            deliver (m);
        };
        true)");

    auto residentKB = []
    {
        std::ifstream statm ("/proc/self/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        // statm counts in pages: with pages of 4096 bytes, 1000 resident pages are 4000 kB.
        return resident * (sysconf (_SC_PAGESIZE) / 1024);
    };

    // Meters are running before the stop.
    for (int block = 0; block < 400 && recorder.latest.size() < 2; ++block)
    {
        p.render (512, [] (uint32_t, uint32_t f) { return 1.5f * std::sin (0.05f * static_cast<float> (f)); });
        p.deliver();
        choc::messageloop::pumpFor (5ms);
    }

    ASSERT_GE (recorder.latest.size(), 2u);
    ASSERT_EQ (kill (pid, SIGSTOP), 0);
    // From here the recorder holds only what was sent during the stop. The page's record keeps the
    // earlier values as well, so it may be longer.
    recorder.params.clear();
    recorder.latest.clear();

    // 882000 frames in blocks of 512 give 1722 whole blocks.
    constexpr int blocks = 20 * 44100 / 512;
    auto sentBefore = recorder.sent;
    long memoryAtAQuarter = 0;
    size_t mostQueued = 0;

    for (int block = 0; block < blocks; ++block)
    {
        // A new gain every 50 blocks: 0, 0.25 and so on up to 4.75, then from 0 again at block
        // 1000. That makes 35 changes over the run, each of which has to reach the page.
        if (block % 50 == 0)
            p.parameter ("outputGainParam").setValue (0.25f * static_cast<float> (block / 50 % 20), false, 0, 0);

        // Adding 512 frames per block keeps the sine continuous: block 2 goes on at frame 1024.
        p.render (512, [block] (uint32_t, uint32_t f) { return 1.5f * std::sin (0.05f * static_cast<float> (f + 512 * static_cast<uint32_t> (block))); });
        p.deliver();

        // Taken at block 430, when buffers that grow once at the start have reached their size.
        // Only growth over the remaining three quarters is measured.
        if (block == blocks / 4)
            memoryAtAQuarter = residentKB();

        mostQueued = std::max (mostQueued, orlo::editor::EditorProcess::get()->getQueuedMessages());
    }

    // One message per type waits, besides the parameter values.
    EXPECT_LE (mostQueued, recorder.latest.size() + recorder.params.size() + 1);

    // The patch sends its latest meter values at its own pace, whatever the
    // render speed: far more messages went out than ever waited.
    EXPECT_GT (recorder.sent - sentBefore, 2 * mostQueued) << "meter events were sent all along";
    EXPECT_GT (recorder.params.size(), 20u);
    EXPECT_GE (recorder.latest.size(), 2u);
    EXPECT_LT (residentKB() - memoryAtAQuarter, 2 * 1024) << "kB more resident memory";
    // The page can answer again only from here on, so every evaluate has to come after this line.
    ASSERT_EQ (kill (pid, SIGCONT), 0);

    // Reads the recorder anew at each poll, because the patch may send newer messages while the
    // loop is pumped.
    auto pageHasEverything = [&]
    {
        auto got = evaluate ("window.got");

        for (auto& [type, message] : recorder.latest)
            if (! got["latest"].hasObjectMember (type) || ! sameValue (got["latest"][type], message))
                return false;

        auto params = got["params"];
        auto count = static_cast<size_t> (params.size());

        // Values arrive in order, so once there are enough of them and the last one matches, the
        // earlier ones are there too.
        return count >= recorder.params.size()
                && sameValue (params[static_cast<uint32_t> (count - 1)], recorder.params.back());
    };

    EXPECT_TRUE (p.pumpUntil (pageHasEverything));

    auto got = evaluate ("window.got");

    // Repeats the comparison so that a failure names the message type and shows both values, where
    // the wait above only says that time ran out.
    for (auto& [type, message] : recorder.latest)
        EXPECT_TRUE (got["latest"].hasObjectMember (type) && sameValue (got["latest"][type], message))
            << type << ": " << choc::json::toString (message) << " / " << choc::json::toString (got["latest"]);

    // Every parameter value of the stop, in order, after those from before it.
    auto params = evaluate ("window.got.params");
    ASSERT_GE (params.size(), recorder.params.size());
    // Skips the values from before the stop: with 38 in the page and 35 recorded, the comparison
    // starts at index 3.
    auto first = params.size() - static_cast<uint32_t> (recorder.params.size());

    for (size_t i = 0; i < recorder.params.size(); ++i)
        EXPECT_TRUE (sameValue (params[first + static_cast<uint32_t> (i)], recorder.params[i])) << i;
#endif
}

TEST_F (EditorPage, RequestsForNoFileOrOutsideThePatchGet404)
{
    ASSERT_TRUE (waitForEditor());

    // A plain "../" would be resolved by the browser before the request is made. With the slash
    // written as %2F it stays one path segment and reaches the view's own handling. A failed fetch
    // stores its error text, so the count still gets to six and the status check fails.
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
    // The old view was made for the embedded patch; the new one takes its view from the manifest
    // that has just been loaded.
    view.reset();
    auto file = std::filesystem::path (PENTAMOR_VIEW_FIXTURES) / "escape-patch" / "escape.orlopatch";
    ASSERT_TRUE (p.patch.loadPatchFromFile (file.string(), true));
    view = std::make_unique<orlo::PatchWebView> (p.patch, *p.patch.renderer->manifest.findDefaultView());

    ASSERT_TRUE (waitFor ("document.getElementById ('fixture-view')"));
    // An HTML parser ends a script element at the first closing tag, even inside a JavaScript
    // string. The text must therefore arrive escaped and come out unchanged, including the parts
    // that look like the page template's own placeholders.
    EXPECT_EQ (evaluate ("document.getElementById ('fixture-view').textContent").getString(),
               "</script><script>window.hacked = 1;</script><!-- $VIEW_TO_USE$ WORKER_MODULE");
    // No injected code ran, and the page still has just its one script element.
    EXPECT_EQ (evaluate ("window.hacked === undefined && document.scripts.length === 1").getBool(), true);
}

TEST_F (EditorPage, SeveralEditorsOfOnePatchRunSideBySide)
{
    // Joins the fixture's view on the same patch, and is gone again before TearDown closes the
    // first.
    orlo::PatchWebView second (p.patch, *p.patch.renderer->manifest.findDefaultView());
    ASSERT_TRUE (waitForEditor());
    ASSERT_TRUE (waitForPage (*second.webview, "document.querySelectorAll ('svg[role=slider]').length === 3"));

    p.patch.renderer->parameterIDMap.at ("outputGainParam")->setValue (2.0f, false, 0, 0);
    // One delivery has to serve both pages.
    p.renderAndDeliver();
    EXPECT_TRUE (waitForPage (*second.webview, "document.querySelectorAll ('svg[role=slider]')[2].getAttribute ('aria-valuenow') === '2'"));
    EXPECT_TRUE (waitFor ("document.querySelectorAll ('svg[role=slider]')[2].getAttribute ('aria-valuenow') === '2'"));
}

} // namespace
