// Asynchronous builds: cancellation, the hand-over of only the newest build,
// destruction while building, and builds that fail unexpectedly.

#include "runtime_test_helpers.h"
#include "fake_engine.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace orlo;
using namespace orlo::test;

namespace
{
    /// Blocks the threads that wait on it until it is opened.
    struct Gate
    {
        // The predicate is tested before sleeping and after each wake-up, so a gate opened earlier
        // lets the caller through at once and a spurious wake-up does not. Nothing closes a gate
        // again; a new hold needs a new gate.
        void wait()
        {
            std::unique_lock<std::mutex> l (lock);
            condition.wait (l, [this] { return open; });
        }

        void release()
        {
            {
                // The flag changes under the lock, or a waiter could test it, miss the change and
                // then sleep through the notification.
                std::lock_guard<std::mutex> l (lock);
                open = true;
            }

            // Called after the inner scope has dropped the lock, so the woken threads can take it
            // straight away.
            condition.notify_all();
        }

        std::mutex lock;
        std::condition_variable condition;
        bool open = false;
    };

    // Builds are numbered by the order in which they ask for an engine, not by the order of the
    // loadPatch calls. A test that needs a certain build in a certain slot must wait for the
    // earlier one to arrive.
    struct AsyncBuilds  : public EmbeddedPatchFixture
    {
        void SetUp() override
        {
            EmbeddedPatchFixture::SetUp();

            // Builds made by this fixture's engine factory can be held at its
            // start: build i waits while holds[i] is set.
            patch.createEngine = [this, make = environment.createEngine]
            {
                auto index = enginesMade++;

                // Builds past the fourth share the last slot: index 7 becomes min (7, 3) = 3. An
                // empty slot holds nothing.
                if (auto hold = holds[std::min<size_t> (index, holds.size() - 1)])
                    hold();

                return make();
            };
        }

        void TearDown() override
        {
            // A test that stopped at a failed ASSERT may leave a build waiting here. The gates are
            // opened first, since they are destroyed before the members of the base class and a
            // thread must not still be waiting on them.
            for (auto& g : gates)
                g.release();

            EmbeddedPatchFixture::TearDown();
        }

        // The name is what tells the builds apart later, through the installed renderer's manifest
        // and the "Loaded: " status.
        Patch::LoadParams named (const std::string& name)
        {
            auto params = makeEmbeddedLoadParams();
            params.manifest.name = name;
            return params;
        }

        // Atomic because build threads count it up while the test polls it.
        std::atomic<int> enginesMade { 0 };
        // Read by the build threads without a lock, so a test fills a slot before it starts the
        // load that will use it.
        std::array<std::function<void()>, 4> holds;
        std::array<Gate, 4> gates;
    };
}

TEST_F (AsyncBuilds, OnlyTheNewestBuildIsInstalled)
{
    holds[0] = [this] { gates[0].wait(); };

    ASSERT_TRUE (patch.loadPatch (named ("first"), false));
    // The first build must have taken index 0, and with it the held slot, before the second load
    // starts; otherwise the second could be the one that is held.
    ASSERT_TRUE (pumpUntil ([&] { return enginesMade == 1; }));
    ASSERT_TRUE (patch.loadPatch (named ("second"), false));

    // The second build is installed while the first is still held.
    ASSERT_TRUE (pumpUntil ([&] { return patch.renderer != nullptr; }));
    EXPECT_EQ (patch.renderer->manifest.name, "second");
    EXPECT_TRUE (patch.isPlayable());

    gates[0].release();
    ASSERT_TRUE (pumpUntil ([&] { return ! patch.buildThread->isBuilding(); }));
    // Gives a late hand-over of the first build the chance to run, so the checks below would
    // notice it.
    pumpBriefly (50ms);

    EXPECT_EQ (patch.renderer->manifest.name, "second");
    // Both loads announce themselves, but only the installed build reports "Loaded"; the discarded
    // one ends without a status.
    EXPECT_EQ (recorder.statusTexts(), (std::vector<std::string> { "Loading: o-main.gen.orlopatch",
                                                                   "Loading: o-main.gen.orlopatch",
                                                                   "Loaded: second" }));
    EXPECT_EQ (std::count (recorder.calls.begin(), recorder.calls.end(), "start"), 1);
}

TEST_F (AsyncBuilds, TheHandOverNeverWaitsForADiscardedBuildThatWaitsForTheMessageThread)
{
    // The first build needs the message thread before it can go on.
    std::atomic<bool> firstGotAnswer { false }, firstTimedOut { false };

    // Runs on the build thread. It polls the task list until the second build is finished, then
    // asks the message thread for an answer at the moment when that thread is busy with the
    // hand-over or about to be.
    holds[0] = [&]
    {
        // Ask only once the second build has finished (its hand-over posted),
        // or has already been handed over.
        bool sawSecond = false;

        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;)
        {
            {
                std::lock_guard<std::mutex> l (patch.buildThread->taskListLock);
                auto& tasks = patch.buildThread->tasks;

                // Two tasks mean that both builds are listed, the second at index 1. A list that
                // has had two entries and then has another size means the hand-over has already
                // happened; a size of 1 before that only means the second load has not come yet,
                // so the polling goes on.
                if (tasks.size() == 2)
                {
                    sawSecond = true;

                    if (tasks[1]->finished)
                        break;
                }
                else if (sawSecond)
                {
                    break;
                }
            }

            std::this_thread::sleep_for (1ms);
        }

        // Shared with the posted message, which may run after this function has timed out and
        // returned.
        auto answered = std::make_shared<Gate>();
        choc::messageloop::postMessage ([answered] { answered->release(); });

        std::unique_lock<std::mutex> l (answered->lock);

        // If the hand-over waited for this build, the message thread could not dispatch the
        // message and the five seconds would run out. The time limit turns such a deadlock into a
        // failed check instead of a hanging test.
        if (answered->condition.wait_for (l, 5s, [&] { return answered->open; }))
            firstGotAnswer = true;
        else
            firstTimedOut = true;
    };

    ASSERT_TRUE (patch.loadPatch (named ("first"), false));
    ASSERT_TRUE (patch.loadPatch (named ("second"), false));

    ASSERT_TRUE (pumpUntil ([&] { return patch.renderer != nullptr && firstGotAnswer; }));
    EXPECT_FALSE (firstTimedOut);
    EXPECT_EQ (patch.renderer->manifest.name, "second");
    EXPECT_TRUE (pumpUntil ([&] { return ! patch.buildThread->isBuilding(); }));
}

TEST_F (AsyncBuilds, DestroyingThePatchCancelsAndJoinsTheBuild)
{
    // Declared before the patch, as is the opener thread, so that they outlive it: its callbacks
    // write to these lists, and the thread is joined only after the patch is gone.
    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    std::thread opener;

    {
        Patch p;
        environment.initialisePatch (p);
        p.currentPlaybackParams = { 44100, 512, 2, 2 };
        p.startPlayback = [&] { calls.push_back ("start"); };
        p.statusChanged = [&] (const Patch::Status& s) { statuses.push_back (s.statusMessage); };

        std::atomic<bool> building { false };
        p.createEngine = [&, make = environment.createEngine]
        {
            building = true;
            gates[0].wait();
            return make();
        };

        ASSERT_TRUE (p.loadPatch (makeEmbeddedLoadParams(), false));

        // The build must be inside the factory before the patch goes, or there would be no running
        // build for the destructor to wait for.
        while (! building)
            std::this_thread::yield();

        // The delay lets the destructor start first, so the gate normally opens while it is
        // already waiting.
        opener = std::thread ([this] { std::this_thread::sleep_for (100ms); gates[0].release(); });
    }   // the destructor waits for the held build, which stops at its next check

    opener.join();
    pumpBriefly (50ms);
    EXPECT_TRUE (calls.empty());
    EXPECT_EQ (statuses, (std::vector<std::string> { "Loading: o-main.gen.orlopatch" }));
}

TEST_F (AsyncBuilds, AnUnexpectedExceptionEndsTheBuildWithAnErrorStatus)
{
    ASSERT_TRUE (loadEmbedded());
    // Kept for two comparisons: the failed build must leave this renderer in place, and the later
    // build must replace it.
    auto playing = patch.renderer;
    // The load above was build 0 and found an empty slot; the next one is build 1 and throws from
    // the engine factory.
    holds[1] = [] { throw std::logic_error ("no engine today"); };

    ASSERT_TRUE (patch.loadPatch (named ("broken"), false));
    // Two statuses come from the first load, then "Loading" and the error from the second.
    ASSERT_TRUE (pumpUntil ([&] { return recorder.statuses.size() == 4; }));

    EXPECT_EQ (recorder.statuses.back().messages.size(), 1u);
    EXPECT_NE (recorder.statuses.back().statusMessage.find ("no engine today"), std::string::npos);

    // The hand-over is done: nothing keeps posting itself.
    EXPECT_LT (choc::messageloop::dispatchPendingMessages(), 10u);

    // The playing renderer stays, as after a synchronous build that throws.
    EXPECT_EQ (patch.renderer, playing);
    EXPECT_TRUE (patch.isPlayable());

    // A later build still works.
    ASSERT_TRUE (patch.loadPatch (named ("later"), false));
    ASSERT_TRUE (pumpUntil ([&] { return patch.renderer != playing; }));
    EXPECT_EQ (patch.renderer->manifest.name, "later");
}

TEST_F (AsyncBuilds, AnUnexpectedExceptionInsideTheBuildIsLocatedInTheManifest)
{
    // Thrown once the renderer's build has taken over the manifest.
    patch.createEngine = []
    {
        auto engine = runtime_test::FakeEngine::create ({}, { runtime_test::streamEndpoint ("out", 2) });
        // Thrown from the engine's load step rather than from the factory, so it comes from deeper
        // inside the build than in the test before.
        engine->onLoad = [] { throw std::logic_error ("the engine gave up"); };
        return engine->makeHandle();
    };

    auto params = named ("broken");
    // The error's location is expected to carry this file name.
    params.manifest.manifestFile = "broken.orlopatch";
    ASSERT_TRUE (patch.loadPatch (params, false));
    ASSERT_TRUE (pumpUntil ([&] { return recorder.statuses.size() == 2; }));

    auto& status = recorder.statuses.back();
    ASSERT_EQ (status.messages.size(), 1u);
    EXPECT_EQ (status.messages.messages.front().location.fileName, "broken.orlopatch");
    EXPECT_NE (status.statusMessage.find ("the engine gave up"), std::string::npos);
}

// An unload (by the patch or by a view's request) leaves nothing to come back:
// a build still running when it happens is never installed.
TEST_F (AsyncBuilds, AnUnloadDiscardsTheBuildsInFlight)
{
    // The action gets the view because two of the three ways are messages that need a sending
    // client.
    struct Case { const char* name; std::function<void (RecordingView&)> unload; };
    const Case cases[] = {
        { "unload()",               [this] (RecordingView&)   { patch.unload(); } },
        { "\"unload\"",             [this] (RecordingView& v) { EXPECT_TRUE (patch.handleClientMessage (v, choc::json::parse (R"({"type": "unload"})"))); } },
        { "\"load_patch\" of \"\"", [this] (RecordingView& v) { EXPECT_TRUE (patch.handleClientMessage (v, choc::json::parse (R"({"type": "load_patch", "file": ""})"))); } },
    };

    // The next build made holds at its start until its gate opens.
    std::shared_ptr<Gate> gate;
    // Armed for one build at a time: the exchange below clears it, so the loadEmbedded at the
    // start of the next case and the final load run through.
    std::atomic<bool> holdNext { false };
    std::atomic<bool> holding { false };

    patch.createEngine = [&, make = environment.createEngine]
    {
        if (holdNext.exchange (false))
        {
            // The build keeps its own reference, taken before holding is set, so the test may
            // replace the shared pointer for the next case once it has seen that flag.
            auto g = gate;
            holding = true;
            g->wait();
        }

        return make();
    };

    RecordingView view { patch };

    for (auto& c : cases)
    {
        ASSERT_TRUE (loadEmbedded()) << c.name;

        // The gate and the holding flag are renewed before holdNext is set, since that flag lets
        // the next build pick them up.
        gate = std::make_shared<Gate>();
        holding = false;
        holdNext = true;
        ASSERT_TRUE (patch.loadPatch (named ("late"), false)) << c.name;
        ASSERT_TRUE (pumpUntil ([&] { return holding.load(); })) << c.name;

        // Drops the "start" of the embedded load, so the count of 0 below speaks only of what
        // happens after the unload.
        recorder.calls.clear();
        c.unload (view);
        // Checked at once and again after the build has ended: the unload must take effect now,
        // and the late build must not undo it.
        EXPECT_EQ (patch.renderer, nullptr) << c.name;

        gate->release();
        ASSERT_TRUE (pumpUntil ([&] { return ! patch.buildThread->isBuilding(); })) << c.name;
        pumpBriefly (50ms);

        EXPECT_EQ (patch.renderer, nullptr) << c.name;
        EXPECT_EQ (std::count (recorder.calls.begin(), recorder.calls.end(), "start"), 0) << c.name;
    }

    // A load after the unload still plays.
    ASSERT_TRUE (patch.loadPatch (named ("after"), false));
    ASSERT_TRUE (pumpUntil ([&] { return patch.renderer != nullptr; }));
    EXPECT_EQ (patch.renderer->manifest.name, "after");
    EXPECT_TRUE (patch.isPlayable());
}

TEST_F (AsyncBuilds, ABuildForPlaybackParametersThatChangedIsDiscarded)
{
    holds[0] = [this] { gates[0].wait(); };
    ASSERT_TRUE (patch.loadPatch (named ("stale"), false));
    ASSERT_TRUE (pumpUntil ([&] { return enginesMade == 1; }));

    // Changed while the build is held, so the parameters it was started with no longer match when
    // it finishes. It is dropped without a "Loaded" or an error status.
    patch.currentPlaybackParams.sampleRate = 96000;
    gates[0].release();

    ASSERT_TRUE (pumpUntil ([&] { return ! patch.buildThread->isBuilding(); }));
    pumpBriefly (50ms);
    EXPECT_EQ (patch.renderer, nullptr);
    EXPECT_EQ (recorder.statusTexts(), (std::vector<std::string> { "Loading: o-main.gen.orlopatch" }));
}

TEST_F (AsyncBuilds, ManyQuickLoadsEndWithTheLastOne)
{
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE (patch.loadPatch (named ("load " + std::to_string (i)), false));

    // A renderer alone is not enough: the name is checked only when no build is left that could
    // still replace it.
    ASSERT_TRUE (pumpUntil ([&] { return patch.renderer != nullptr && ! patch.buildThread->isBuilding(); }));
    pumpBriefly (50ms);
    EXPECT_EQ (patch.renderer->manifest.name, "load 7");
    EXPECT_EQ (recorder.statusTexts().back(), "Loaded: load 7");
}

// Nothing is expected after the block: the test passes when the destructor returns and the build
// has used nothing that was already destroyed.
TEST (AsyncBuildsFinishing, ABuildPastItsLastStopCheckFinishesBeforeTheQueueGoes)
{
    choc::messageloop::initialise();
    Gate linking;
    std::atomic<bool> held { false };
    std::thread opener;

    {
        Patch p;
        p.currentPlaybackParams = { 48000, 512, 2, 2 };
        p.createEngine = [&]
        {
            // The annotated input gives the build a parameter to set after linking, which is the
            // write into the queue that this test is about.
            auto gain = runtime_test::valueEndpoint ("gain", choc::value::Type::createFloat32());
            gain.annotation = choc::json::parse (R"({"name": "Gain"})");
            auto engine = runtime_test::FakeEngine::create ({ gain }, { runtime_test::streamEndpoint ("out", 2) });
            engine->onLink = [&] { held = true; linking.wait(); };
            return engine->makeHandle();
        };

        ASSERT_TRUE (p.loadPatch ({}, false));

        while (! held)
            std::this_thread::yield();

        // The build can no longer be cancelled: once released it links and
        // sets its parameters, which writes into the client event queue, while
        // the patch is being destroyed.
        opener = std::thread ([&] { std::this_thread::sleep_for (50ms); linking.release(); });
    }

    opener.join();
    // Messages that the destroyed patch left in the queue are dropped, so that no later test in
    // this process dispatches them.
    choc::messageloop::clearPendingMessages();
}
