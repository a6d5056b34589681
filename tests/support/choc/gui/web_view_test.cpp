// choc::ui::WebView on WebKitGTK, against small pages served from memory.
// Runs under a private X server (see pentamor_add_gui_test); the tests of
// WebViewWithoutDisplay run in a process that has no display at all.
#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_WebView.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

// The same tests run against the views of the editor process, but for those
// that put a view into a GTK window of the test's own.
#ifndef PENTAMOR_REMOTE_WEB_VIEW
 #include <gtk/gtk.h>
#endif

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
namespace ml = choc::messageloop;
using choc::ui::WebView;
using Resource = WebView::Options::Resource;

namespace
{
    // A web view whose pages come from a map of paths, with a bound function
    // `report` through which page scripts hand values to the test.
    struct WebViewTest : public ::testing::Test
    {
        void SetUp() override
        {
            ml::initialise();
        }

        void TearDown() override
        {
            view.reset();
            ml::dispatchPendingMessages();
        }

        WebView& open (const std::string& homePage, WebView::Options options = {})
        {
            files["/"] = Resource (homePage, "text/html");

            if (! options.fetchResource)
                options.fetchResource = [this] (const std::string& path) -> std::optional<Resource>
                {
                    requestedPaths.push_back (path);
                    auto found = files.find (path);

                    if (found == files.end())
                        return {};

                    return found->second;
                };

            auto userReady = options.webviewIsReady;
            options.webviewIsReady = [this, userReady] (WebView& v)
            {
                v.bind ("report", [this] (const choc::value::ValueView& args) -> choc::value::Value
                {
                    reports.push_back (choc::json::toString (args));
                    return {};
                });

                if (userReady)
                    userReady (v);
            };

            view = std::make_unique<WebView> (options);
            EXPECT_TRUE (view->loadedOK());
            return *view;
        }

        // Pumps the loop until the page has reported this many times.
        bool waitForReports (size_t count, std::chrono::milliseconds limit = 20s)
        {
            return ml::runUntil ([&] { return reports.size() >= count; }, limit);
        }

        // The value of an expression in the page, as JSON ("" on an error).
        std::string evaluate (const std::string& script, std::string* errorOut = nullptr)
        {
            bool done = false;
            std::string result;

            view->evaluateJavascript (script, [&] (const std::string& error, const choc::value::ValueView& value)
            {
                result = error.empty() ? choc::json::toString (value) : "";

                if (errorOut != nullptr)
                    *errorOut = error;

                done = true;
            });

            EXPECT_TRUE (ml::runUntil ([&] { return done; }, 20s)) << script;
            return result;
        }

        std::map<std::string, Resource> files;
        std::vector<std::string> requestedPaths;
        std::vector<std::string> reports;
        std::unique_ptr<WebView> view;
    };

    constexpr const char* emptyPage = "<!DOCTYPE html><html><body><script>report ('loaded');</script></body></html>";
}

//==============================================================================
// GTK starts with the first view, and must leave the host's locale alone.
// (The test runs with a comma-decimal locale in its environment.)
TEST_F (WebViewTest, StartingLeavesTheProcessLocaleAlone)
{
    std::string before = setlocale (LC_ALL, nullptr);
    open (emptyPage);
    EXPECT_EQ (before, setlocale (LC_ALL, nullptr));
    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (before, setlocale (LC_ALL, nullptr));
}

// The resource callback gets the path only; a resource is a 200 with its own
// headers, nothing is a 404, an empty resource an empty 200.
TEST_F (WebViewTest, ServesRequestsThroughTheResourceCallback)
{
    files["/data.txt"] = Resource ("some text", "text/plain");
    files["/empty.bin"] = Resource ("", "application/octet-stream");
    files["/a b.txt"] = Resource ("spaced", "text/plain");

    open (R"(<!DOCTYPE html><html><body><script>
        (async () => {
            const describe = async (path) => {
                const r = await fetch (path);
                const h = (name) => r.headers.get (name);
                return [path, r.status, await r.text(), h ("Content-Type"), h ("Content-Length"),
                        h ("Cache-Control"), h ("Access-Control-Allow-Origin")];
            };
            report (location.href, await describe ("/data.txt?query=1#part"), await describe ("missing.js"),
                    await describe ("/empty.bin"), await describe ("/a%20b.txt"));
        })();
    </script></body></html>)");

    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (reports[0], R"(["choc://choc.choc/", )"
                           R"(["/data.txt?query=1#part", 200, "some text", "text/plain", "9", "no-store", "*"], )"
                           R"(["missing.js", 404, "", null, null, null, null], )"
                           R"(["/empty.bin", 200, "", "application/octet-stream", "0", "no-store", "*"], )"
                           R"(["/a%20b.txt", 200, "spaced", "text/plain", "6", "no-store", "*"]])");

    EXPECT_EQ (requestedPaths, (std::vector<std::string> { "/", "/data.txt", "/missing.js", "/empty.bin", "/a b.txt" }));
}

// Escapes that decode to "." or ".." segments or to a zero byte never reach
// the resource callback; WebKit itself resolves plain dot segments.
TEST_F (WebViewTest, PathsThatDecodeToDotSegmentsAreRefusedWithoutAskingTheCallback)
{
    files["/secret.txt"] = Resource ("secret", "text/plain");

    open (R"(<!DOCTYPE html><html><body><script>
        (async () => {
            const status = async (path) => (await fetch (path)).status;
            report (await status ("/x/..%2Fsecret.txt"), await status ("/%2e%2e%2fsecret.txt"),
                    await status ("/a%00b"), await status ("/x/../secret.txt"));
        })();
    </script></body></html>)");

    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (reports[0], "[404, 404, 404, 200]");
    EXPECT_EQ (requestedPaths, (std::vector<std::string> { "/", "/secret.txt" }));
}

TEST_F (WebViewTest, AnExceptionFromTheResourceCallbackFailsTheRequest)
{
    WebView::Options options;
    options.fetchResource = [] (const std::string& path) -> std::optional<Resource>
    {
        if (path == "/")
            return Resource (R"(<script>
                fetch ("/throws").then (() => report ("answered"), (e) => report ("failed", e.name));
            </script>)", "text/html");

        throw std::runtime_error ("cannot read");
    };

    open ("", options);
    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (reports[0], R"(["failed", "TypeError"])");
}

// A home page that cannot be loaded at all is replaced by a page that shows
// the error text.
TEST_F (WebViewTest, AFailedNavigationShowsTheErrorText)
{
    WebView::Options options;
    options.fetchResource = [] (const std::string&) -> std::optional<Resource> { throw std::runtime_error ("no <page> here"); };
    open ("", options);

    EXPECT_TRUE (ml::runUntil ([&] { return evaluate ("document.body?.innerText ?? ''").find ("no <page> here") != std::string::npos; }, 20s));
}

TEST_F (WebViewTest, ACustomSchemeAddressServesItsOwnScheme)
{
    WebView::Options options;
    options.customSchemeURI = "pentamor-test://editor";
    open (emptyPage, options);

    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (evaluate ("location.href"), R"("pentamor-test://editor/")");

    EXPECT_THROW (WebView ([] { WebView::Options o; o.customSchemeURI = "http://x"; o.fetchResource = [] (auto&) { return std::optional<Resource>(); }; return o; }()),
                  std::invalid_argument);
}

//==============================================================================
// Arguments reach the callback as CHOC's JSON parser reads the page's
// JSON.stringify text; the result goes back through JSON.
TEST_F (WebViewTest, BoundFunctionsConvertArgumentsAndResultsThroughJSON)
{
    std::string received;

    open (R"(<!DOCTYPE html><html><body><script>
        (async () => {
            const result = await window.echo (1, 2.5, "text", [undefined, { a: true, b: undefined }], NaN, -0, 12345678901234n);
            report (result, window._fnBindings.nextMessageID);
            report (await window.nothing());
        })();
    </script></body></html>)", [&]
    {
        WebView::Options o;
        o.webviewIsReady = [&] (WebView& v)
        {
            v.bind ("echo", [&] (const choc::value::ValueView& args) -> choc::value::Value
            {
                received = choc::json::toString (args);
                EXPECT_TRUE (args[0].isInt64());
                EXPECT_TRUE (args[1].isFloat64());

                auto result = choc::value::createObject ("");
                result.addMember ("sum", args[0].get<int64_t>() + args[1].get<double>());
                result.addMember ("text", std::string (args[2].getString()) + " \"quoted\" </script>");
                result.addMember ("list", choc::value::createVector (std::vector<int32_t> { 1, 2 }.data(), 2));
                return result;
            });

            v.bind ("nothing", [] (const choc::value::ValueView&) -> choc::value::Value { return {}; });
        };
        return o;
    }());

    ASSERT_TRUE (waitForReports (2));
    EXPECT_EQ (received, R"([1, 2.5, "text", [null, {"a": true}], null, 0, "12345678901234"])");
    // the first call of the page takes the id 2
    EXPECT_EQ (reports[0], R"([{"sum": 3.5, "text": "text \"quoted\" </script>", "list": [1, 2]}, 2])");
    EXPECT_EQ (reports[1], "[null]");
}

// A callback that throws rejects the promise (with no reason); a message for
// a function that is not bound, or one that is no call at all, is ignored and
// leaves its promise pending; binding a name again replaces its callback.
TEST_F (WebViewTest, ThrowingCallbacksRejectAndUnknownCallsStayPending)
{
    int oldCalls = 0;

    open (R"(<!DOCTYPE html><html><body><script>
        window.state = "waiting";
        const post = (text) => window.webkit.messageHandlers.external.postMessage (text);
        post (JSON.stringify ({ id: 50, fn: "noSuchFunction", params: [] }));
        post (JSON.stringify ({ id: 0, fn: "report", params: ["id zero"] }));
        post ("not JSON");
        post (JSON.stringify ({ fn: "report", params: ["no id"] }));
        window.pending = new Promise ((resolve, reject) => { window._fnBindings[51] = { resolve, reject }; });
        post (JSON.stringify ({ id: 51, fn: "noSuchFunction", params: [] }));
        window.pending.then (() => report ("settled"), () => report ("settled"));
        window.fails().then ((v) => report ("resolved", v), (e) => report ("rejected", e === undefined));
    </script></body></html>)", [&]
    {
        WebView::Options o;
        o.webviewIsReady = [&] (WebView& v)
        {
            v.bind ("fails", [&] (const choc::value::ValueView&) -> choc::value::Value { ++oldCalls; return {}; });
            v.bind ("fails", [] (const choc::value::ValueView&) -> choc::value::Value { throw std::runtime_error ("no"); });
        };
        return o;
    }());

    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (reports[0], R"(["rejected", true])");
    ml::pumpFor (200ms);
    EXPECT_EQ (reports.size(), 1u);   // nothing else settled or reported
    EXPECT_EQ (oldCalls, 0);
}

TEST_F (WebViewTest, UnbindRemovesTheFunctionFromThePageAndLaterPages)
{
    open (emptyPage, [&]
    {
        WebView::Options o;
        o.webviewIsReady = [&] (WebView& v) { v.bind ("gone", [] (const choc::value::ValueView&) { return choc::value::Value (1); }); };
        return o;
    }());

    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (evaluate ("typeof window.gone"), R"("function")");
    EXPECT_TRUE (view->unbind ("gone"));
    EXPECT_EQ (evaluate ("typeof window.gone"), R"("undefined")");

    view->navigate ({});
    ASSERT_TRUE (waitForReports (2));
    EXPECT_EQ (evaluate ("typeof window.gone + typeof window.report"), R"("undefinedfunction")");
}

// Init scripts run before the page's own scripts, in every later page; a
// bound function is there before the first script of a page runs.
TEST_F (WebViewTest, InitScriptsRunBeforeThePagesScripts)
{
    open (R"(<!DOCTYPE html><html><head><script>report (window.initOrder, typeof window.late);</script></head></html>)", [&]
    {
        WebView::Options o;
        o.webviewIsReady = [&] (WebView& v)
        {
            v.addInitScript ("window.initOrder = ['first'];");
            v.addInitScript ("window.initOrder.push ('second');");
        };
        return o;
    }());

    ASSERT_TRUE (waitForReports (1));
    EXPECT_EQ (reports[0], R"([["first", "second"], "undefined"])");

    // added later: only for later pages
    view->addInitScript ("window.late = 1;");
    EXPECT_EQ (evaluate ("typeof window.late"), R"("undefined")");
    view->navigate ({});
    ASSERT_TRUE (waitForReports (2));
    EXPECT_EQ (reports[1], R"([["first", "second"], "number"])");

    // setHTML pages get them too
    view->setHTML ("<script>report ('html', window.initOrder.length, window.late);</script>");
    ASSERT_TRUE (waitForReports (3));
    EXPECT_EQ (reports[2], R"(["html", 2, 1])");
}

//==============================================================================
TEST_F (WebViewTest, EvaluateJavascriptGivesResultsAndErrorsLater)
{
    open (emptyPage);
    ASSERT_TRUE (waitForReports (1));

    bool calledInline = false;
    view->evaluateJavascript ("1", [&] (const std::string&, const choc::value::ValueView&) { calledInline = true; });
    EXPECT_FALSE (calledInline);
    EXPECT_TRUE (view->evaluateJavascript ("window.noCompletion = 1"));

    struct Case { const char* script; const char* result; };

    for (auto& c : { Case { "6 * 7", "42" },
                     Case { "0.5", "0.5" },
                     Case { "'text'", R"("text")" },
                     // (WebKit does not keep the order of an object's members)
                     Case { "({ a: [1, 'b', null, { c: { d: false } }] })", R"({"a": [1, "b", null, {"c": {"d": false}}]})" },
                     Case { "undefined", "null" },
                     Case { "null", "null" },
                     Case { "window.noCompletion", "1" } })
    {
        std::string error;
        EXPECT_EQ (evaluate (c.script, &error), c.result) << c.script;
        EXPECT_EQ (error, "") << c.script;
    }

    std::string error;
    evaluate ("throw new Error ('bad thing')", &error);
    EXPECT_NE (error.find ("bad thing"), std::string::npos) << error;

    evaluate ("syntax error here", &error);
    EXPECT_FALSE (error.empty());

    // values that WebKit cannot hand over are errors too
    evaluate ("Promise.resolve (1)", &error);
    EXPECT_FALSE (error.empty());
    evaluate ("(function() {})", &error);
    EXPECT_FALSE (error.empty());

    evaluate ("const o = {}; o.self = o; o", &error);
    EXPECT_FALSE (error.empty());
}

// Scripts evaluated before the first page has arrived run in that page, in
// the order given, with their completions; a view destroyed before its page
// arrives calls none of them.
TEST_F (WebViewTest, ScriptsEvaluatedBeforeThePageArrivesRunInIt)
{
    std::vector<std::string> results;
    auto record = [&results] (const std::string& error, const choc::value::ValueView& value)
    {
        results.push_back (error.empty() ? choc::json::toString (value) : "error");
    };

    open ("<!DOCTYPE html><html><body></body></html>");
    view->evaluateJavascript ("window.order = 'first'; location.href", record);
    view->evaluateJavascript ("window.order += ', second'");
    view->evaluateJavascript ("window.order", record);

    ASSERT_TRUE (ml::runUntil ([&] { return results.size() == 2; }, 20s));
    EXPECT_EQ (results, (std::vector<std::string> { R"("choc://choc.choc/")", R"("first, second")" }));

    results.clear();
    open ("<!DOCTYPE html><html><body></body></html>");
    view->evaluateJavascript ("1", record);
    view.reset();
    ml::pumpFor (500ms);
    EXPECT_TRUE (results.empty());
}

// A plug-in host does not run the loop: it calls back on a timer, and each
// tick dispatches whatever is pending. That alone loads a page and carries
// its calls and their replies.
TEST_F (WebViewTest, DispatchingPendingWorkOnATickDrivesTheView)
{
    open (R"(<!DOCTYPE html><html><body><script>
        window.twice (21).then ((v) => report (v));
    </script></body></html>)", []
    {
        WebView::Options o;
        o.webviewIsReady = [] (WebView& v) { v.bind ("twice", [] (const choc::value::ValueView& args) { return choc::value::Value (args[0].get<int64_t>() * 2); }); };
        return o;
    }());

    auto deadline = std::chrono::steady_clock::now() + 20s;

    while (reports.empty() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for (10ms);
        ml::dispatchPendingMessages();
    }

    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0], "[42]");
}

//==============================================================================
// A bound function's callback that destroys its web view: the call's reply
// never goes anywhere and nothing else reaches the owner.
TEST_F (WebViewTest, DestroyingTheViewDuringACallIsSafe)
{
    int calls = 0;
    bool completionCalled = false;

    open (R"(<!DOCTYPE html><html><body><script>
        report ('loaded');
        window.destroy().then (() => report ('resolved'));
    </script></body></html>)", [&]
    {
        WebView::Options o;
        o.webviewIsReady = [&] (WebView& v)
        {
            v.bind ("destroy", [&] (const choc::value::ValueView&) -> choc::value::Value
            {
                ++calls;
                view->evaluateJavascript ("1", [&] (const std::string&, const choc::value::ValueView&) { completionCalled = true; });
                view.reset();
                return choc::value::Value (1);
            });
        };
        return o;
    }());

    EXPECT_TRUE (ml::runUntil ([&] { return view == nullptr; }, 20s));
    ml::pumpFor (300ms);
    EXPECT_EQ (calls, 1);
    EXPECT_FALSE (completionCalled);
    EXPECT_LE (reports.size(), 1u);
}

// A page that keeps requesting resources and calling native functions, and
// evaluations still under way: once the view is destroyed, none of it reaches
// the owner.
TEST_F (WebViewTest, NothingReachesTheOwnerAfterDestruction)
{
    int fetches = 0, calls = 0, completions = 0;
    WebView::Options o;
    o.fetchResource = [&] (const std::string& path) -> std::optional<Resource>
    {
        ++fetches;

        if (path == "/")
            return Resource (R"(<script>
                setInterval (() => { fetch ("/more"); window.busy(); }, 1);
                window.busy();
            </script>)", "text/html");

        return Resource ("x", "text/plain");
    };
    o.webviewIsReady = [&] (WebView& v) { v.bind ("busy", [&] (const choc::value::ValueView&) { ++calls; return choc::value::Value(); }); };
    view = std::make_unique<WebView> (o);

    ASSERT_TRUE (ml::runUntil ([&] { return fetches > 5 && calls > 5; }, 20s));

    for (int i = 0; i < 10; ++i)
        view->evaluateJavascript ("new Array (100000).fill (1).length", [&] (const std::string&, const choc::value::ValueView&) { ++completions; });

    view.reset();
    auto seen = std::make_tuple (fetches, calls, completions);
    ml::pumpFor (300ms);
    EXPECT_EQ (std::make_tuple (fetches, calls, completions), seen);
}

// A window that holds the view and is destroyed before the view takes the
// widget with it: the view then does nothing, and its own destruction later
// is harmless.
#ifndef PENTAMOR_REMOTE_WEB_VIEW
TEST_F (WebViewTest, AViewWhoseWindowWasDestroyedFirstDoesNothing)
{
    open (emptyPage);
    auto* window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
    gtk_container_add (GTK_CONTAINER (window), static_cast<GtkWidget*> (view->getViewHandle()));
    gtk_widget_show_all (window);
    ASSERT_TRUE (waitForReports (1));

    gtk_widget_destroy (window);
    EXPECT_FALSE (view->loadedOK());
    EXPECT_EQ (view->getViewHandle(), nullptr);
    EXPECT_FALSE (view->evaluateJavascript ("1", [] (const std::string&, const choc::value::ValueView&) { ADD_FAILURE(); }));
    EXPECT_FALSE (view->navigate ({}));
    EXPECT_FALSE (view->bind ("late", [] (const choc::value::ValueView&) { return choc::value::Value(); }));
    ml::pumpFor (100ms);
    view.reset();
    ml::pumpFor (100ms);
}
#endif

// Views made and destroyed in a row, several at once, also while loading,
// each served by its own callback.
TEST_F (WebViewTest, SeveralViewsAtOnceAreEachServedByTheirOwn)
{
    for (int round = 0; round < 3; ++round)
    {
        std::vector<std::unique_ptr<WebView>> views;
        std::vector<std::string> seen;

        for (int i = 0; i < 3; ++i)
        {
            WebView::Options o;
            o.fetchResource = [i] (const std::string&) -> std::optional<Resource>
            {
                return Resource ("<script>window.which (" + std::to_string (i) + ");</script>", "text/html");
            };
            o.webviewIsReady = [&seen] (WebView& v)
            {
                v.bind ("which", [&seen] (const choc::value::ValueView& args) { seen.push_back (choc::json::toString (args)); return choc::value::Value(); });
            };
            views.push_back (std::make_unique<WebView> (o));
        }

        if (round == 1)
            continue;   // destroyed while loading

        EXPECT_TRUE (ml::runUntil ([&] { return seen.size() == 3; }, 20s));
        std::sort (seen.begin(), seen.end());
        EXPECT_EQ (seen, (std::vector<std::string> { "[0]", "[1]", "[2]" }));
    }
}

// Views destroyed while their page is on its way, some with scripts still
// waiting for it: each goes with everything it started (its web context and
// that context's network process, whose threads live in this process).
TEST_F (WebViewTest, ViewsDestroyedWhileLoadingLeaveNoThreadsBehind)
{
    auto countThreads = []
    {
        size_t n = 0;

        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
            ++n;

        return n;
    };

    open (emptyPage);
    ASSERT_TRUE (waitForReports (1));
    view.reset();
    ml::pumpFor (1500ms);
    auto before = countThreads();

    for (int i = 0; i < 12; ++i)
    {
        open (emptyPage);
        view->evaluateJavascript ("1", [] (const std::string&, const choc::value::ValueView&) {});
        ml::pumpFor (std::chrono::milliseconds (i % 4 * 10));
        view.reset();
    }

    size_t after = 0;
    ml::runUntil ([&] { after = countThreads(); return after <= before + 1; }, 15s);
    EXPECT_LE (after, before + 1);
}

// The web context is ephemeral: a page that uses storage, caches and cookies
// leaves nothing under the home folder. (The test runs with a home folder of
// its own; elsewhere it has nothing to check.)
TEST_F (WebViewTest, WritesNothingUnderTheHomeFolder)
{
    auto* homeVariable = std::getenv ("HOME");
    std::filesystem::path home (homeVariable != nullptr ? homeVariable : "");

    if (home.filename() != "web_view_home")
        GTEST_SKIP() << "not run with a home folder of its own";

    std::filesystem::remove_all (home);
    std::filesystem::create_directories (home);

    open (R"(<!DOCTYPE html><html><body><script>
        localStorage.setItem ("key", "value");
        document.cookie = "name=value";
        const request = indexedDB.open ("test", 1);
        request.onupgradeneeded = () => request.result.createObjectStore ("store");
        request.onsuccess = () => report ("stored");
        request.onerror = () => report ("stored");
    </script></body></html>)");

    ASSERT_TRUE (waitForReports (1));
    view.reset();
    ml::pumpFor (200ms);

    std::vector<std::string> written;

    for (auto& entry : std::filesystem::recursive_directory_iterator (home))
        written.push_back (entry.path().string());

    EXPECT_EQ (written, std::vector<std::string>());
}

//==============================================================================
TEST (WebViewWithoutDisplay, HasNoNativeViewAndEveryCallFails)
{
    ml::initialise();
    bool readyCalled = false, fetched = false;

    WebView::Options options;
    options.fetchResource = [&] (const std::string&) { fetched = true; return std::optional<Resource>(); };
    options.webviewIsReady = [&] (WebView&) { readyCalled = true; };
    WebView view (options);

    EXPECT_FALSE (view.loadedOK());
    EXPECT_EQ (view.getViewHandle(), nullptr);
    EXPECT_FALSE (view.navigate ({}));
    EXPECT_FALSE (view.setHTML ("<p>"));
    EXPECT_FALSE (view.bind ("f", [] (const choc::value::ValueView&) { return choc::value::Value(); }));
    EXPECT_FALSE (view.unbind ("f"));
    EXPECT_FALSE (view.addInitScript ("1"));
    EXPECT_FALSE (view.evaluateJavascript ("1", [] (const std::string&, const choc::value::ValueView&) {}));
    ml::pumpFor (50ms);
    EXPECT_FALSE (readyCalled);
    EXPECT_FALSE (fetched);
}
