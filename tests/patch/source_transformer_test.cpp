// The source transformer against a fake worker context. transform runs on a
// thread of its own, as in a build, while this thread runs the message loop
// on which the "script" starts, receives its requests and answers.

#include "fake_worker_context.h"
#include "test_files.h"
#include "patch_views_fixture.h"
#include "patch/orlo_SourceTransformer.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

using namespace orlo::test;
using Transformer = orlo::Patch::SourceTransformer;

namespace
{

struct SourceTransformer  : public ::testing::Test
{
    SourceTransformer()
    {
        scripts.install (p.patch);
        scripts.onStart = [] (FakeScripts::Context& c) { c.reply (R"({"type": "ready"})"); };
    }

    /// Runs fn on a thread of its own while this thread runs the message loop.
    void onBuildThread (const std::function<void()>& fn)
    {
        std::atomic<bool> done { false };
        std::thread build ([&]
        {
            fn();
            done = true;
            choc::messageloop::postMessage ([] {});   // wakes the loop to see it
        });
        EXPECT_TRUE (p.pumpUntil ([&] { return done.load(); }));
        build.join();
    }

    std::string transform (Transformer& t, const std::string& file, const std::string& content,
                           std::function<void()> stopCheck = [] {})
    {
        std::string result;
        onBuildThread ([&] { result = t.transform (messages, file, content, stopCheck); });
        return result;
    }

    /// Writes a patch built from source ("Main.orlo") through the script
    /// "transform.js", and gives its manifest file.
    static std::filesystem::path writePatchWithTransformer (const TempFolder& temp)
    {
        temp.write ("Main.orlo", "processor Main {}");
        return temp.write ("patch.orlopatch", R"({"OrloVersion": 1, "ID": "com.test.transform", "name": "T", "version": "1",
                                                 "source": ["Main.orlo"], "sourceTransformer": "transform.js"})");
    }

    /// The script answers each request with what `answer` makes of its
    /// requestId and contents.
    void answerWith (std::function<std::string (int64_t id, std::string contents)> answer)
    {
        scripts.onDelivery = [answer] (FakeScripts::Context& c, const std::string& json)
        {
            auto request = choc::json::parse (json);

            if (request["type"].getString() == "transformRequest")
                c.reply (answer (request["message"]["requestId"].getInt64(),
                                 std::string (request["message"]["contents"].getString())));
        };
    }

    /// The script answers each request with every element of a JSON array, in
    /// order, "%" in it standing for the request's ID.
    void answerWithAll (const std::string& answers)
    {
        scripts.onDelivery = [answers] (FakeScripts::Context& c, const std::string& json)
        {
            auto id = std::to_string (choc::json::parse (json)["message"]["requestId"].getInt64());
            auto replies = choc::json::parse (withID (answers, id));

            for (uint32_t i = 0; i < replies.size(); ++i)
                c.reply (choc::json::toString (replies[i]));
        };
    }

    static std::string withID (std::string text, const std::string& id)
    {
        for (size_t pos; (pos = text.find ('%')) != std::string::npos;)
            text.replace (pos, 1, id);

        return text;
    }

    std::vector<std::string> requests() const
    {
        std::vector<std::string> result;

        for (auto& json : scripts.delivered)
            result.push_back (choc::json::toString (choc::json::parse (json)));

        return result;
    }

    FakeScripts scripts;                        // these outlive the patch,
    std::vector<orlo::Patch::Status> statuses;  // which reports to them as it goes
    EmbeddedPatch p;
    orlo::DiagnosticMessageList messages;
};

TEST_F (SourceTransformer, SendsEachFileAndReturnsTheScriptsText)
{
    answerWith ([] (int64_t id, std::string contents)
    {
        return R"({"type": "transformResponse", "message": {"requestId": )" + std::to_string (id)
                 + R"(, "contents": "// transformed\n)" + contents + R"("}})";
    });

    Transformer t (p.patch, 30.0);
    EXPECT_EQ (transform (t, "src\\dsp\\Main.orlo", "processor P {}"), "// transformed\nprocessor P {}");
    EXPECT_EQ (transform (t, "Other.orlo", "graph G {}"), "// transformed\ngraph G {}");
    EXPECT_TRUE (messages.empty());

    EXPECT_EQ (scripts.kindsMade, (std::vector<std::string> { "sourceTransformer" }));
    EXPECT_EQ (requests(), (std::vector<std::string> {
        R"({"type": "transformRequest", "message": {"requestId": 1, "filename": "src/dsp/Main.orlo", "contents": "processor P {}"}})",
        R"({"type": "transformRequest", "message": {"requestId": 2, "filename": "Other.orlo", "contents": "graph G {}"}})" }));
    EXPECT_NE (scripts.latest()->delivered[0].find ('\n'), std::string::npos);   // written with line breaks
}

TEST_F (SourceTransformer, AnswersOfEveryShape)
{
    struct Case
    {
        const char* answers;       // the script's replies to one request, "%" standing for its ID
        const char* result;
        std::vector<std::string> diagnostics;   // "severity line:column description"
    };

    const Case cases[] = {
        { R"([{"type": "transformResponse", "message": {"requestId": %, "contents": 5}}])", "", {} },
        { R"([{"type": "transformError", "message": {"requestId": %, "line": 3, "column": 7, "description": "bad token"}}])",
          "", { "0 3:7 bad token" } },
        { R"([{"type": "transformError", "message": {"requestId": %, "line": "x", "description": 4}}])", "", { "0 0:0 " } },
        // Another ID is a warning, and the call goes on waiting; other types and
        // shapes are passed over.
        { R"([{"type": "transformResponse", "message": {"requestId": 99, "contents": "no"}},
              {"type": "somethingElse", "message": {"requestId": %}},
              {"type": "transformResponse"}, [1, 2],
              {"type": "transformResponse", "message": {"requestId": %, "contents": "yes"}}])",
          "yes", { "1 0:0 Invalid responseId received - got 99 when expecting %", "1 0:0 Invalid responseId received - got 0 when expecting %" } },
        // An answer followed at once by another message is still the answer.
        { R"([{"type": "transformResponse", "message": {"requestId": %, "contents": "first"}}, {"type": "log", "message": "x"}])",
          "first", {} },
    };

    Transformer t (p.patch, 30.0);
    int expectedID = 0;

    for (auto& c : cases)
    {
        auto id = std::to_string (++expectedID);
        answerWithAll (c.answers);
        messages = {};
        EXPECT_EQ (transform (t, "F.orlo", "x"), c.result) << c.answers;

        std::vector<std::string> got, expected;

        for (auto& m : messages.messages)
        {
            EXPECT_EQ (m.location.fileName, "F.orlo");
            EXPECT_EQ (m.category, orlo::DiagnosticMessage::compile);
            got.push_back (std::to_string (m.severity) + " " + m.location.lineAndColumn.toString() + " " + m.description);
        }

        for (auto& d : c.diagnostics)
            expected.push_back (withID (d, id));

        EXPECT_EQ (got, expected) << c.answers;
    }
}

TEST_F (SourceTransformer, ATimeLimitOfZeroFailsEveryCallWithoutWaiting)
{
    scripts.onStart = {};   // a script that never says anything
    Transformer t (p.patch, 0.0);

    EXPECT_EQ (transform (t, "A.orlo", "a"), "");
    EXPECT_EQ (transform (t, "B.orlo", "b"), "");

    ASSERT_EQ (messages.size(), 2u);
    EXPECT_EQ (messages.messages[0].description, "Timeout out waiting for SourceTransformer response");
    EXPECT_EQ (messages.messages[1].location.fileName, "B.orlo");
    EXPECT_TRUE (messages.messages[1].isError());
}

// A request whose time ran out, of a transformer that has gone before the
// message thread got to it, reaches nothing.
TEST_F (SourceTransformer, ALateDeliveryOfAGoneTransformerDoesNothing)
{
    auto t = std::make_unique<Transformer> (p.patch, 0.0);
    ASSERT_TRUE (p.pumpUntil ([&] { return scripts.latest() != nullptr; }));
    choc::messageloop::dispatchPendingMessages();   // the script's first message

    // Called without running the message loop: the request stays posted.
    std::thread build ([&] { EXPECT_EQ (t->transform (messages, "A.orlo", "a", [] {}), ""); });
    build.join();
    auto handlers = scripts.allHandlers.back();
    t.reset();

    choc::messageloop::dispatchPendingMessages();
    EXPECT_TRUE (scripts.live.empty());
    EXPECT_EQ (scripts.log, (std::vector<std::string> { "sourceTransformer initialise" }));

    // Nor do the script's late messages and errors.
    handlers->onMessage (choc::json::parse (R"({"type": "transformResponse", "message": {"requestId": 1}})"));
    handlers->onError ("late");
    EXPECT_TRUE (p.patch.isPlayable());
}

// The script's error fails the build (the error is the build's) but never
// unloads the patch that is playing: the build may be discarded.
TEST_F (SourceTransformer, AScriptErrorFailsTheBuildButLeavesThePlayingPatch)
{
    p.patch.statusChanged = [this] (const orlo::Patch::Status& s) { statuses.push_back (s); };

    struct Case { const char* name; std::function<void (FakeScripts&)> script; };
    const Case cases[] = {
        { "before the first request", [] (FakeScripts& s) { s.onStart = [] (FakeScripts::Context& c) { c.fail ("SyntaxError: boom"); }; } },
        { "while a request waits",    [] (FakeScripts& s) { s.onDelivery = [] (FakeScripts::Context& c, const std::string&) { c.fail ("SyntaxError: boom"); }; } },
    };

    for (auto& c : cases)
    {
        scripts.onStart = [] (FakeScripts::Context& ctx) { ctx.reply (R"({"type": "ready"})"); };
        scripts.onDelivery = {};
        c.script (scripts);
        messages = {};

        // A long time limit: the error ends the wait at once.
        Transformer t (p.patch, 300.0);
        EXPECT_EQ (transform (t, "A.orlo", "a"), "") << c.name;
        EXPECT_EQ (transform (t, "B.orlo", "b"), "") << c.name;   // and every later call

        ASSERT_EQ (messages.size(), 1u) << c.name;
        EXPECT_EQ (messages.messages[0].description, "Error in source transformer script: SyntaxError: boom");
        EXPECT_TRUE (messages.messages[0].isError());
        EXPECT_TRUE (p.patch.isPlayable()) << c.name;
        EXPECT_TRUE (statuses.empty()) << c.name;
    }
}

TEST_F (SourceTransformer, WithoutAContextTheFilesPassUnchanged)
{
    scripts.returnNull = true;
    Transformer t (p.patch, 300.0);
    EXPECT_EQ (transform (t, "A.orlo", "unchanged"), "unchanged");
    EXPECT_TRUE (messages.empty());
}

// A build that is cancelled while it waits for a silent script stops waiting
// at its next stop check; the check's exception abandons the build.
TEST_F (SourceTransformer, TheStopCheckEndsAWaitForASilentScript)
{
    struct Cancelled {};

    for (bool ready : { false, true })
    {
        scripts.onStart = ready ? [] (FakeScripts::Context& c) { c.reply (R"({"type": "ready"})"); }
                                : std::function<void (FakeScripts::Context&)>();
        Transformer t (p.patch, 300.0);
        std::atomic<int> checks { 0 };
        bool abandoned = false;

        onBuildThread ([&]
        {
            try
            {
                t.transform (messages, "A.orlo", "a", [&] { if (++checks > 3) throw Cancelled(); });
            }
            catch (const Cancelled&) { abandoned = true; }
        });

        EXPECT_TRUE (abandoned) << ready;
    }
}

// Through a real build: a view's "load_patch" of a patch built from source
// with a transformer script hands every source file, with its full path, to
// the script before it is compiled.
TEST_F (SourceTransformer, ABuildFromSourceSendsItsFilesThroughTheScript)
{
    TempFolder temp;
    auto manifestFile = writePatchWithTransformer (temp);
    answerWith ([] (int64_t id, std::string)
    {
        return R"({"type": "transformResponse", "message": {"requestId": )" + std::to_string (id) + R"(, "contents": "x"}})";
    });

    RecordingView view { p.patch };
    auto before = p.patch.renderer;
    ASSERT_TRUE (p.patch.handleClientMessage (view, choc::json::parse (
                    R"({"type": "load_patch", "file": ")" + manifestFile.string() + R"("})")));
    ASSERT_TRUE (p.pumpUntil ([&] { return p.patch.renderer != before; }));

    ASSERT_EQ (requests().size(), 1u);
    auto request = choc::json::parse (requests()[0]);
    EXPECT_EQ (request["message"]["filename"].getString(), (temp.path / "Main.orlo").string());
    EXPECT_EQ (request["message"]["contents"].getString(), "processor Main {}");
}

// The script's error names the script of the load it serves, not the one of
// the patch playing meanwhile.
TEST_F (SourceTransformer, AScriptErrorNamesTheScriptOfItsOwnLoad)
{
    TempFolder temp;
    auto manifestFile = writePatchWithTransformer (temp);
    scripts.onStart = [] (FakeScripts::Context& c) { c.fail ("SyntaxError: boom"); };

    ASSERT_TRUE (p.patch.isPlayable());
    ASSERT_TRUE (p.patch.renderer->manifest.sourceTransformer.empty());

    RecordingView view { p.patch };
    auto before = p.patch.renderer;
    ASSERT_TRUE (p.patch.handleClientMessage (view, choc::json::parse (
                    R"({"type": "load_patch", "file": ")" + manifestFile.string() + R"("})")));
    ASSERT_TRUE (p.pumpUntil ([&] { return p.patch.renderer != before; }));

    ASSERT_NE (p.patch.renderer, nullptr);
    auto& errors = p.patch.renderer->errors.messages;
    auto found = std::find_if (errors.begin(), errors.end(), [] (auto& m)
    {
        return m.description == "Error in source transformer script: SyntaxError: boom";
    });

    ASSERT_NE (found, errors.end());
    EXPECT_EQ (found->location.fileName, "transform.js");
}

} // namespace
