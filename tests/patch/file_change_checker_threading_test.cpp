// The file-change checker against a fake table of file times, polled every few
// milliseconds: which kinds of change it reports and when, and that it can be
// destroyed from its own callback and after a change was posted.

#include "patch/orlo_PatchFileChangeChecker.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

using orlo::PatchFileChangeChecker;
using ChangeType = PatchFileChangeChecker::ChangeType;
using namespace std::chrono_literals;

namespace
{

constexpr uint32_t interval = 5;
const std::string manifestName = "patch.orlopatch";

// File times that tests change. Changes are applied when a check starts (at
// its first read, the manifest's), so that files touched together change
// within one check.
struct FakeFiles
{
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> times;
    std::set<std::string> pending, throwing;
    int checksStarted = 0;
    bool blockNextCheck = false, blocked = false;

    void touch (std::set<std::string> names)
    {
        std::lock_guard<std::mutex> l (lock);
        pending.merge (names);
    }

    int checks()
    {
        std::lock_guard<std::mutex> l (lock);
        return checksStarted;
    }

    std::filesystem::file_time_type read (const std::string& name)
    {
        std::unique_lock<std::mutex> l (lock);

        if (name == manifestName)
        {
            ++checksStarted;

            for (auto& p : pending)
                ++times[p];

            pending.clear();
            changed.notify_all();

            if (blockNextCheck)
            {
                blockNextCheck = false;
                blocked = true;
                changed.notify_all();
                changed.wait (l, [this] { return ! blocked; });
            }
        }

        if (throwing.count (name) != 0)
            throw std::runtime_error ("unreadable");

        return std::filesystem::file_time_type (std::chrono::seconds (1000 + times[name]));
    }

    // Waits until the given number of further checks has started, so that the
    // check before the last of them has finished (and posted what it found).
    bool waitForChecks (int count)
    {
        std::unique_lock<std::mutex> l (lock);
        auto target = checksStarted + count;
        return changed.wait_for (l, 20s, [&] { return checksStarted >= target; });
    }
};

orlo::PatchManifest makeManifest (std::shared_ptr<FakeFiles> files)
{
    orlo::PatchManifest m;
    m.manifestFile = manifestName;
    m.sourceFiles = { "a.orlo", "b.orlo" };
    m.patchWorker = "worker.js";
    m.sourceTransformer = "transform.js";
    m.addView (choc::json::parse (R"([{"src": "view.js"}, {"src": "other.html"}])"));
    m.getFileModificationTime = [files] (const std::string& name) { return files->read (name); };
    return m;
}

struct Received
{
    std::vector<ChangeType> changes;
    bool allOnMessageThread = true;

    auto callback()
    {
        return [this] (ChangeType c)
        {
            allOnMessageThread = allOnMessageThread && choc::messageloop::callerIsOnMessageThread();
            changes.push_back (c);
        };
    }
};

struct FileChangeChecker : public ::testing::Test
{
    void SetUp() override       { choc::messageloop::initialise(); }
    void TearDown() override    { choc::messageloop::clearPendingMessages(); }
};

TEST_F (FileChangeChecker, ReportsWhichKindOfFileChangedOncePerChange)
{
    struct Step
    {
        std::set<std::string> touched;
        std::vector<ChangeType> expected;   // { source, view, manifest }
    };

    const Step steps[] = {
        { {},                                {} },                           // the times at construction are the baseline
        { { "view.js" },                     { { false, true, false } } },   // a view file rebuilds nothing; still reported
        { { "other.html" },                  { { false, true, false } } },
        { { "worker.js" },                   { { true, false, false } } },   // the worker script counts as source
        { { "transform.js" },                {} },                           // the source transformer is not watched
        { { manifestName, "b.orlo" },        { { true, false, true } } },    // two kinds in one check: one notification
        { { "a.orlo", "view.js", "worker.js" }, { { true, true, false } } },
    };

    auto files = std::make_shared<FakeFiles>();
    Received received;
    PatchFileChangeChecker checker (makeManifest (files), received.callback(), interval);

    for (auto& step : steps)
    {
        received.changes.clear();
        files->touch (step.touched);
        ASSERT_TRUE (files->waitForChecks (3));
        choc::messageloop::dispatchPendingMessages();

        ASSERT_EQ (received.changes.size(), step.expected.size()) << (step.touched.empty() ? "" : *step.touched.begin());

        for (size_t i = 0; i < step.expected.size(); ++i)
            EXPECT_EQ (received.changes[i], step.expected[i]) << *step.touched.begin();
    }

    EXPECT_TRUE (received.allOnMessageThread);

    // A time function that throws ends neither the poll thread nor the
    // process: the file counts as having the zero time, which is one change.
    received.changes.clear();
    {
        std::lock_guard<std::mutex> l (files->lock);
        files->throwing.insert ("b.orlo");
    }
    ASSERT_TRUE (files->waitForChecks (4));
    choc::messageloop::dispatchPendingMessages();
    ASSERT_EQ (received.changes.size(), 1u);
    EXPECT_EQ (received.changes[0], (ChangeType { true, false, false }));
}

// A manifest edited to name a new source file is a manifest change only: the
// checker keeps the file lists of the copy it was made with.
TEST_F (FileChangeChecker, WatchesTheFilesOfTheManifestItWasMadeWith)
{
    auto files = std::make_shared<FakeFiles>();
    auto manifest = makeManifest (files);
    Received received;
    PatchFileChangeChecker checker (manifest, received.callback(), interval);

    manifest.sourceFiles.push_back ("new.orlo");
    files->touch ({ manifestName, "new.orlo" });
    ASSERT_TRUE (files->waitForChecks (3));
    choc::messageloop::dispatchPendingMessages();
    EXPECT_EQ (received.changes, (std::vector<ChangeType> { { false, false, true } }));
}

// The callback may destroy its own checker (a rebuild does) while the poll
// thread is in the middle of a check that finds a change. The destructor joins
// the poll thread while this thread holds the callback's lock, so a poll
// thread that tested or called the callback would wait for ever here.
TEST_F (FileChangeChecker, CanBeDestroyedFromItsOwnCallbackWhileAChangeIsBeingFound)
{
    auto files = std::make_shared<FakeFiles>();
    std::unique_ptr<PatchFileChangeChecker> checker;
    int calls = 0;
    bool destroyed = false;

    checker = std::make_unique<PatchFileChangeChecker> (makeManifest (files), [&] (ChangeType)
    {
        ++calls;

        if (checker == nullptr)
            return;

        std::unique_lock<std::mutex> l (files->lock);
        files->pending.insert ("a.orlo");           // the next check finds a change...
        files->blockNextCheck = true;               // ...after waiting at its first read
        ASSERT_TRUE (files->changed.wait_for (l, 20s, [&] { return files->blocked; }));
        files->blocked = false;                     // let it go on towards its post
        files->changed.notify_all();
        l.unlock();

        checker.reset();
        destroyed = true;
    }, interval);

    files->touch ({ "view.js" });
    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return destroyed; }, 20s));

    // What the last check posted finds the callback cleared.
    choc::messageloop::pumpFor (50ms);
    EXPECT_EQ (calls, 1);
}

TEST_F (FileChangeChecker, AChangePostedBeforeDestructionDoesNothingAfterIt)
{
    auto files = std::make_shared<FakeFiles>();
    Received received;
    auto checker = std::make_unique<PatchFileChangeChecker> (makeManifest (files), received.callback(), interval);

    files->touch ({ "a.orlo" });
    ASSERT_TRUE (files->waitForChecks (2));     // the change has been found and posted
    checker.reset();

    EXPECT_GE (choc::messageloop::dispatchPendingMessages(), 1u);
    EXPECT_TRUE (received.changes.empty());
}

} // namespace
