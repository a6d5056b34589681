#include "choc/gui/choc_MessageLoop.h"
#include "message_loop_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace ml = choc::messageloop;

TEST_F (MessageLoopTest, OnlyTheInitialisingThreadIsTheMessageThread)
{
    EXPECT_TRUE (ml::callerIsOnMessageThread());

    bool onOtherThread = true;
    std::thread ([&] { onOtherThread = ml::callerIsOnMessageThread(); }).join();
    EXPECT_FALSE (onOtherThread);

    // Pumping from another thread is refused rather than stealing the loop.
    bool refused = false;
    std::thread ([&] { try { ml::dispatchPendingMessages(); } catch (const std::logic_error&) { refused = true; } }).join();
    EXPECT_TRUE (refused);
}

TEST_F (MessageLoopTest, PostsRunLaterOnTheMessageThreadInOrder)
{
    std::vector<int> order;
    bool ranOnMessageThread = true;

    ml::postMessage ([&]
    {
        order.push_back (1);
        ranOnMessageThread = ranOnMessageThread && ml::callerIsOnMessageThread();

        // A post from the message thread never runs inline.
        ml::postMessage ([&] { order.push_back (3); });
        order.push_back (2);
    });

    EXPECT_TRUE (order.empty());
    EXPECT_EQ (ml::dispatchPendingMessages(), 2u);
    EXPECT_EQ (order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_TRUE (ranOnMessageThread);
}

// Posts from several threads at once all arrive, each thread's in the order
// it posted them, and all run on the message thread.
TEST_F (MessageLoopTest, PostsFromManyThreadsAllArriveInEachThreadsOrder)
{
    constexpr int numThreads = 4, postsPerThread = 2000;
    std::vector<int> lastSeen (numThreads, -1);
    std::atomic<int> received { 0 }, outOfOrder { 0 }, offThread { 0 };
    std::vector<std::thread> posters;

    for (int t = 0; t < numThreads; ++t)
        posters.emplace_back ([&, t]
        {
            for (int i = 0; i < postsPerThread; ++i)
                ml::postMessage ([&, t, i]
                {
                    if (lastSeen[t] + 1 != i)  ++outOfOrder;
                    if (! ml::callerIsOnMessageThread())  ++offThread;
                    lastSeen[t] = i;
                    ++received;
                });
        });

    EXPECT_TRUE (ml::runUntil ([&] { return received.load() == numThreads * postsPerThread; }, 20s));

    for (auto& t : posters)
        t.join();

    EXPECT_EQ (outOfOrder.load(), 0);
    EXPECT_EQ (offThread.load(), 0);
}

TEST_F (MessageLoopTest, AnExceptionInAPostedFunctionDoesNotStopTheLoop)
{
    bool secondRan = false;
    ml::postMessage ([] { throw std::runtime_error ("boom"); });
    ml::postMessage ([&] { secondRan = true; });
    ml::dispatchPendingMessages();
    EXPECT_TRUE (secondRan);
}

TEST_F (MessageLoopTest, RunUntilGivesUpAtItsTimeLimitAndStopEndsRun)
{
    EXPECT_FALSE (ml::runUntil ([] { return false; }, 20ms));

    std::thread stopper ([] { std::this_thread::sleep_for (20ms); ml::stop(); });
    ml::run();   // returns only because of stop()
    stopper.join();
}

TEST_F (MessageLoopTest, TimerRepeatsUntilItsCallbackReturnsFalse)
{
    int calls = 0;
    bool onMessageThread = true;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration untilFirstCall {};

    ml::Timer timer (5, [&]
    {
        if (calls == 0)
            untilFirstCall = std::chrono::steady_clock::now() - start;

        onMessageThread = onMessageThread && ml::callerIsOnMessageThread();
        return ++calls < 3;
    });

    EXPECT_TRUE (timer);
    EXPECT_TRUE (ml::runUntil ([&] { return calls == 3; }, 10s));
    EXPECT_GE (untilFirstCall, 5ms);   // the first call comes one interval after construction
    ml::pumpFor (30ms);
    EXPECT_EQ (calls, 3);
    EXPECT_FALSE (timer);
    EXPECT_TRUE (onMessageThread);
}

TEST_F (MessageLoopTest, ClearedDestroyedAndReplacedTimersNeverFireAgain)
{
    int a = 0, b = 0, c = 0;

    ml::Timer cleared (1, [&] { ++a; return true; });
    cleared.clear();
    EXPECT_FALSE (cleared);

    {
        ml::Timer destroyed (1, [&] { ++b; return true; });
    }

    ml::Timer replaced (1, [&] { ++c; return true; });
    int d = 0;
    replaced = ml::Timer (1, [&] { ++d; return true; });

    EXPECT_TRUE (ml::runUntil ([&] { return d >= 3; }, 10s));
    EXPECT_EQ (a + b + c, 0);

    ml::Timer empty;
    EXPECT_FALSE (empty);
}

TEST_F (MessageLoopTest, ATimerCallbackMayDestroyItsOwnTimer)
{
    auto timer = std::make_unique<ml::Timer>();
    auto payload = std::make_shared<int> (7);
    int seen = 0;

    *timer = ml::Timer (1, [&timer, &seen, payload]
    {
        timer.reset();          // destroys this very callback's timer
        seen = *payload;        // captures are still alive
        return true;
    });

    payload.reset();
    EXPECT_TRUE (ml::runUntil ([&] { return timer == nullptr; }, 10s));
    ml::pumpFor (10ms);
    EXPECT_EQ (seen, 7);
}

// Destroying a timer on another thread waits until its running callback has
// returned, and afterwards the callback is never called again.
TEST_F (MessageLoopTest, ClearingFromAnotherThreadWaitsForARunningCallback)
{
    std::atomic<bool> inCallback { false }, release { false }, cleared { false };
    std::atomic<int> callsAfterClear { 0 };

    ml::Timer timer (1, [&]
    {
        if (cleared.load())
            ++callsAfterClear;

        inCallback = true;

        while (! release.load())
            std::this_thread::sleep_for (1ms);

        return true;
    });

    std::thread other ([&]
    {
        while (! inCallback.load())
            std::this_thread::sleep_for (1ms);

        timer.clear();
        cleared = true;
    });

    std::thread releaser ([&]
    {
        while (! inCallback.load())
            std::this_thread::sleep_for (1ms);

        std::this_thread::sleep_for (20ms);
        EXPECT_FALSE (cleared.load());   // clear() is still waiting
        release = true;
    });

    EXPECT_TRUE (ml::runUntil ([&] { return cleared.load(); }, 10s));
    other.join();
    releaser.join();
    ml::pumpFor (20ms);
    EXPECT_EQ (callsAfterClear.load(), 0);
}

TEST_F (MessageLoopTest, ATimerStartedOnAnotherThreadWakesAWaitingLoop)
{
    // The loop is asleep with nothing due; a timer made elsewhere must still
    // fire at its own time, not only when the loop next wakes for other reasons.
    std::atomic<bool> fired { false };
    ml::Timer timer;
    std::mutex timerLock;

    std::thread other ([&]
    {
        std::this_thread::sleep_for (30ms);
        std::lock_guard l (timerLock);
        timer = ml::Timer (5, [&] { fired = true; return false; });
    });

    EXPECT_TRUE (ml::runUntil ([&] { return fired.load(); }, 5s));
    other.join();

    // the same for a one-off call
    fired = false;
    std::thread another ([&] { std::this_thread::sleep_for (30ms); ml::setTimeout (5, [&] { fired = true; }); });
    EXPECT_TRUE (ml::runUntil ([&] { return fired.load(); }, 5s));
    another.join();

    std::lock_guard l (timerLock);
    timer.clear();
}

TEST_F (MessageLoopTest, SetTimeoutCallsOnceAfterTheInterval)
{
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed {};

    ml::setTimeout (20, [&]
    {
        elapsed = std::chrono::steady_clock::now() - start;
        ++calls;
    });

    EXPECT_TRUE (ml::runUntil ([&] { return calls == 1; }, 10s));
    EXPECT_GE (elapsed, 20ms);   // never early
    ml::pumpFor (40ms);
    EXPECT_EQ (calls, 1);
}

// A timer with interval 0 is due again at once after every call; dispatching
// the pending work must still return.
TEST_F (MessageLoopTest, DispatchingPendingWorkEndsDespiteAZeroIntervalTimer)
{
    int calls = 0;
    ml::Timer timer (0, [&] { ++calls; return true; });
    std::this_thread::sleep_for (1ms);
    EXPECT_EQ (ml::dispatchPendingMessages(), 1u);
    EXPECT_EQ (calls, 1);
    EXPECT_TRUE (ml::runUntil ([&] { return calls >= 5; }, 10s));
}

// A stop() ends the loop that is running, and nothing else: one made while no
// loop runs is dropped, so a later pump runs its full time.
TEST_F (MessageLoopTest, AStopEndsOnlyARunningLoop)
{
    ml::stop();
    auto start = std::chrono::steady_clock::now();
    ml::pumpFor (30ms);
    EXPECT_GE (std::chrono::steady_clock::now() - start, 30ms);

    // from a posted function, and from another thread while the loop runs
    ml::postMessage ([] { ml::stop(); });
    ml::run();

    std::thread other ([] { std::this_thread::sleep_for (20ms); ml::stop(); });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE (ml::runUntil ([] { return false; }, 10s));
    EXPECT_LT (std::chrono::steady_clock::now() - start, 5s);
    other.join();

    // dispatching pending work neither honours nor clears a stop
    bool ran = false;
    ml::postMessage ([&] { ran = true; ml::stop(); });
    EXPECT_EQ (ml::dispatchPendingMessages(), 1u);
    EXPECT_TRUE (ran);
    start = std::chrono::steady_clock::now();
    ml::pumpFor (30ms);
    EXPECT_GE (std::chrono::steady_clock::now() - start, 30ms);
}

// Work that keeps arriving (here a message that always posts itself again)
// holds a dispatch with a time limit only for that time.
TEST_F (MessageLoopTest, ATimeLimitedDispatchReturnsWhileWorkKeepsArriving)
{
    std::atomic<bool> keepGoing { true };
    int calls = 0;
    std::function<void()> again = [&] { ++calls; if (keepGoing) ml::postMessage (again); };
    ml::postMessage (again);

    // work left when the time is up asks for another dispatch
    auto wakeUps = 0;
    ml::dispatchPendingMessages (0ms);
    auto handler = ml::addWakeUpHandler ([&] { ++wakeUps; });

    auto start = std::chrono::steady_clock::now();
    EXPECT_GT (ml::dispatchPendingMessages (20ms), 1u);
    EXPECT_LT (std::chrono::steady_clock::now() - start, 5s);
    keepGoing = false;
    auto wakeUpsDuringDispatch = wakeUps;
    ml::removeWakeUpHandler (handler);
    EXPECT_GT (wakeUpsDuringDispatch, 0);

    ml::dispatchPendingMessages();
    EXPECT_GT (calls, 1);
}

// A posted function that pumps the loop itself runs the functions posted
// after it, in order, and none of them twice.
TEST_F (MessageLoopTest, PumpingInsideAPostedFunctionKeepsThePostedOrder)
{
    std::vector<int> order;

    ml::postMessage ([&]
    {
        order.push_back (1);
        ml::postMessage ([&] { order.push_back (4); });
        ml::dispatchPendingMessages();
        order.push_back (5);
    });
    ml::postMessage ([&] { order.push_back (2); });
    ml::postMessage ([&] { order.push_back (3); });

    EXPECT_EQ (ml::dispatchPendingMessages(), 4u);
    EXPECT_EQ (order, (std::vector<int> { 1, 2, 3, 4, 5 }));
}

TEST_F (MessageLoopTest, WakeUpHandlersAreCalledOnThePostingThreadForPostsAndTimerStarts)
{
    std::mutex lock;
    std::vector<std::thread::id> callers;
    auto id = ml::addWakeUpHandler ([&] { std::lock_guard l (lock); callers.push_back (std::this_thread::get_id()); });
    EXPECT_NE (id, 0);
    EXPECT_EQ (ml::addWakeUpHandler ({}), 0);

    std::thread::id poster;
    std::thread ([&] { poster = std::this_thread::get_id(); ml::postMessage ([] {}); }).join();
    ml::Timer timer (1000, [] { return true; });
    ml::setTimeout (1000, [] {});

    {
        std::lock_guard l (lock);
        EXPECT_EQ (callers, (std::vector<std::thread::id> { poster, std::this_thread::get_id(), std::this_thread::get_id() }));
    }

    // repeated timer calls wake nobody; a removed handler is never called
    ml::Timer quick (1, [] { return true; });
    ml::pumpFor (20ms);
    ml::removeWakeUpHandler (id);
    ml::removeWakeUpHandler (id);   // unknown by now: nothing happens
    ml::postMessage ([] {});

    std::lock_guard l (lock);
    EXPECT_EQ (callers.size(), 4u);
}

// Removing a handler waits until a call of it on another thread has returned,
// so that whatever it refers to can be destroyed right after the removal.
TEST_F (MessageLoopTest, RemovingAWakeUpHandlerWaitsForItsCallOnAnotherThread)
{
    std::atomic<bool> inHandler { false }, handlerDone { false };
    auto id = ml::addWakeUpHandler ([&]
    {
        inHandler = true;
        std::this_thread::sleep_for (30ms);
        handlerDone = true;
    });

    std::thread poster ([] { ml::postMessage ([] {}); });

    while (! inHandler.load())
        std::this_thread::sleep_for (1ms);

    ml::removeWakeUpHandler (id);
    EXPECT_TRUE (handlerDone.load());
    poster.join();
}

// A posted function that waits for a repeating timer, while the loop is
// dispatching pending work: the timer keeps its times inside the wait, and
// the dispatch still ends.
TEST_F (MessageLoopTest, AWaitInsideDispatchedWorkSeesTimersRepeat)
{
    int calls = 0;
    bool waited = false;
    ml::Timer timer (0, [&] { ++calls; return true; });
    std::this_thread::sleep_for (1ms);

    ml::postMessage ([&] { waited = ml::runUntil ([&] { return calls >= 5; }, 10s); });
    ml::dispatchPendingMessages();
    EXPECT_TRUE (waited);
    EXPECT_GE (calls, 5);
}

// A host's main-thread callback must return even while other threads keep
// posting: what they post after the call began waits for the next call.
TEST_F (MessageLoopTest, DispatchingPendingWorkEndsWhileOtherThreadsKeepPosting)
{
    std::atomic<bool> stopPosting { false };
    std::atomic<int> posted { 0 }, ran { 0 };
    bool earlyRan = false;

    ml::postMessage ([&] { earlyRan = true; ml::postMessage ([&] { ++ran; }); });

    // each post takes longer to run than to make, so the queue never drains
    // (and each call has more to do than the one before)
    std::thread poster ([&]
    {
        while (! stopPosting.load())
        {
            ml::postMessage ([&] { ++ran; std::this_thread::sleep_for (std::chrono::microseconds (200)); });
            ++posted;
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
    });

    while (posted.load() < 10)
        std::this_thread::yield();

    auto longest = std::chrono::steady_clock::duration::zero();

    for (int i = 0; i < 3; ++i)
    {
        auto start = std::chrono::steady_clock::now();
        ml::dispatchPendingMessages();
        longest = std::max (longest, std::chrono::steady_clock::now() - start);
    }

    stopPosting = true;
    poster.join();

    EXPECT_TRUE (earlyRan);
    EXPECT_LT (longest, 5s);
    EXPECT_TRUE (ml::runUntil ([&] { return ran.load() == posted.load() + 1; }, 60s));
}
