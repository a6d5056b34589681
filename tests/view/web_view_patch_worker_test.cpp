// The hidden worker's context without a display: its pages and resources,
// the console, and its life without a web view.

#include "tests/patch/patch_views_fixture.h"
#include "view/orlo_WebPages.h"
#include "view/orlo_WebViewPatchWorker.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
    using orlo::ConsoleLoggingLevel;
    using orlo::WebViewPatchWorker;
    using orlo::test::EmbeddedPatch;

    std::string text (const choc::ui::WebView::Options::Resource& r)
    {
        return std::string (r.data.begin(), r.data.end());
    }
}

TEST (WebViewPatchWorker, TheFactoryMakesAWorkerOfEveryKind)
{
    EmbeddedPatch p;
    ASSERT_TRUE (p.patch.workerContextFactory);

    // Any kind string is accepted and kept as given, including one that names no known script.
    for (auto kind : { "patchWorker", "sourceTransformer", "anything" })
    {
        auto context = p.patch.workerContextFactory (kind);
        auto worker = dynamic_cast<WebViewPatchWorker*> (context.get());
        ASSERT_NE (worker, nullptr);
        EXPECT_EQ (worker->kind, kind);
        EXPECT_EQ (&worker->patch, &p.patch);
    }
}

TEST (WebViewPatchWorker, ServesItsPageForTheRootOnlyAndFilesOtherwise)
{
    // Both workers share one patch, so differences between their root pages come from the kind
    // alone.
    EmbeddedPatch p;
    WebViewPatchWorker worker (p.patch, "patchWorker"), transformer (p.patch, "sourceTransformer");

    auto page = worker.fetchResource ("/");
    ASSERT_TRUE (page);
    EXPECT_EQ (page->mimeType, "text/html");
    // The page is built from the manifest of the loaded renderer, so the patch must have one at
    // this point.
    EXPECT_EQ (text (*page), orlo::getPatchWorkerHTML (p.patch.renderer->manifest));
    EXPECT_EQ (text (*transformer.fetchResource ("/")), orlo::getSourceTransformerHTML (p.patch.renderer->manifest));

    EXPECT_EQ (worker.fetchResource ("/ui.js")->mimeType, "application/javascript");
    EXPECT_EQ (worker.fetchResource ("/orlo_api/assets/orlo-logo.svg")->mimeType, "image/svg+xml");
    // A file type without a known MIME type is served as plain bytes.
    EXPECT_EQ (worker.fetchResource ("/o-main.gen.orlopatch")->mimeType, "application/octet-stream");

    // The page answers to "/" exactly: an empty path and index.html get nothing, and paths with
    // ".." are refused as for any other resource.
    for (auto missing : { "", "/index.html", "/../ui.js", "/orlo_api/../ui.js" })
        EXPECT_FALSE (worker.fetchResource (missing)) << missing;
}

TEST (WebViewPatchWorker, ConsoleLevelsComeFromTheSecondArgument)
{
    struct Case { const char* args; ConsoleLoggingLevel level; };

    // A missing level means log. Numbers are truncated, so 2.7 gives 2, warn, and those outside 0
    // to 4 fall back to log. A numeric string counts as its number, whereas a value that can't be
    // read as one gives info.
    for (auto c : { Case { R"(["x"])", ConsoleLoggingLevel::log },
                    Case { R"(["x", 0])", ConsoleLoggingLevel::log },
                    Case { R"(["x", 1])", ConsoleLoggingLevel::info },
                    Case { R"(["x", 2.7])", ConsoleLoggingLevel::warn },
                    Case { R"(["x", 3])", ConsoleLoggingLevel::error },
                    Case { R"(["x", 4])", ConsoleLoggingLevel::debug },
                    Case { R"(["x", 7])", ConsoleLoggingLevel::log },
                    Case { R"(["x", -1])", ConsoleLoggingLevel::log },
                    Case { R"(["x", "4"])", ConsoleLoggingLevel::debug },
                    Case { R"(["x", "four"])", ConsoleLoggingLevel::info },
                    Case { R"(["x", null])", ConsoleLoggingLevel::info },
                    Case { R"(["x", {}])", ConsoleLoggingLevel::info } })
        EXPECT_EQ (WebViewPatchWorker::getConsoleLevel (choc::json::parse (c.args)), c.level) << c.args;
}

TEST (WebViewPatchWorker, ConsoleOutputSplitsDebugToStandardError)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();

    // Strings are printed bare, without JSON quotes; other values are printed as JSON. Each call
    // ends its line.
    WebViewPatchWorker::consoleLog (choc::value::createString ("hello"), ConsoleLoggingLevel::log);
    WebViewPatchWorker::consoleLog (choc::value::createInt32 (42), ConsoleLoggingLevel::log);
    WebViewPatchWorker::consoleLog (choc::json::parse (R"({"a": [1, 2]})"), ConsoleLoggingLevel::debug);
    WebViewPatchWorker::consoleLog (choc::value::createString ("bad"), ConsoleLoggingLevel::error);

    // Errors go to standard output along with the log lines; of the levels used here, debug alone
    // goes to standard error.
    EXPECT_EQ (testing::internal::GetCapturedStdout(), "hello\n42\nbad\n");
    EXPECT_EQ (testing::internal::GetCapturedStderr(), "{\"a\": [1, 2]}\n");
}

TEST (WebViewPatchWorker, AWorkerDestroyedElsewhereLeavesItsWebViewToTheMessageThread)
{
    EmbeddedPatch p;

    // Never initialised: nothing to hand over.
    {
        WebViewPatchWorker worker (p.patch, "patchWorker");
    }

    // Held by pointer so that another thread can destroy it. The flags below are captured by
    // reference and outlive it.
    auto worker = std::make_unique<WebViewPatchWorker> (p.patch, "patchWorker");
    bool messaged = false, failed = false;
    worker->initialise ([&] (const choc::value::ValueView&) { messaged = true; },
                        [&] (const std::string&) { failed = true; });
    worker->sendMessage ("{}", [&] (const std::string&) { failed = true; });

    // Empties the queue first, so that the count checked below reflects what the destruction
    // posted.
    choc::messageloop::dispatchPendingMessages();
    // Joining at once means the destructor has finished before the loop runs again, so it must not
    // wait for the message thread: that would deadlock here.
    std::thread ([&] { worker.reset(); }).join();

    // The web view waits on the message thread for the next turn of its loop.
    EXPECT_GE (choc::messageloop::dispatchPendingMessages(), 1u);
    // Gives a late callback time to arrive, which would set one of the flags.
    choc::messageloop::pumpFor (std::chrono::milliseconds (50));
    EXPECT_FALSE (messaged);
    EXPECT_FALSE (failed);
}
