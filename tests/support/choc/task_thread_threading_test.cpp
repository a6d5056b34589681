/*
 * Exercises a background task thread and a functor whose copies share one function, mostly through
 * races made repeatable. Tasks report through atomics, and the tests poll those with a time limit
 * where something should happen, but sleep for a fixed time where nothing should. A gate holds a
 * call open so that triggers, or a reset, arrive while it is running.
 */
#include "choc/threading/choc_TaskThread.h"
#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace
{
    // Polls until the condition holds or a generous limit passes; the limit
    // only keeps a broken build from hanging.
    bool eventually (const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        // The steady clock is not affected by changes to the system time, which could otherwise
        // stretch or cut the limit.
        auto end = std::chrono::steady_clock::now() + limit;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;

            std::this_thread::sleep_for (1ms);
        }

        return true;
    }

    // Lets a test hold a task inside its run until released.
    struct Gate
    {
        std::mutex m;
        std::condition_variable cv;
        // Guarded by m. It is never set back to false, so a gate can be used for one release only.
        bool open = false;

        // The predicate makes a release that comes before the wait count, and ignores spurious
        // wake-ups.
        void wait()     { std::unique_lock l (m); cv.wait (l, [this] { return open; }); }
        void release()  { { std::lock_guard l (m); open = true; } cv.notify_all(); }
    };
}

TEST (TaskThread, WithoutIntervalRunsOnlyWhenTriggered)
{
    // Declared before the thread, so it is destroyed after it; the task holds a reference to it.
    std::atomic<int> runs { 0 };
    choc::threading::TaskThread thread;

    thread.trigger();   // before start: forgotten
    thread.start (0, [&] { ++runs; });
    std::this_thread::sleep_for (50ms);
    EXPECT_EQ (runs.load(), 0);

    thread.trigger();
    EXPECT_TRUE (eventually ([&] { return runs.load() == 1; }));
    // Polling stops at the first run, so this pause gives an unwanted second run time to show
    // itself.
    std::this_thread::sleep_for (30ms);
    EXPECT_EQ (runs.load(), 1);
}

TEST (TaskThread, TriggersDuringARunGiveExactlyOneMoreRun)
{
    std::atomic<int> runs { 0 };
    std::atomic<bool> inFirstRun { false };
    Gate gate;
    choc::threading::TaskThread thread;

    thread.start (0, [&]
    {
        // Only the first run blocks at the gate; the later one must pass straight through.
        if (++runs == 1)
        {
            inFirstRun = true;
            gate.wait();
        }
    });

    thread.trigger();
    // Without this wait the five triggers could arrive before the first run begins and merge with
    // the trigger that started it, leaving one run in total instead of two.
    ASSERT_TRUE (eventually ([&] { return inFirstRun.load(); }));

    for (int i = 0; i < 5; ++i)
        thread.trigger();

    gate.release();
    EXPECT_TRUE (eventually ([&] { return runs.load() == 2; }));
    std::this_thread::sleep_for (50ms);
    EXPECT_EQ (runs.load(), 2);
}

TEST (TaskThread, RepeatsAtItsIntervalWithoutTriggers)
{
    std::atomic<int> runs { 0 };
    choc::threading::TaskThread thread;
    thread.start (std::chrono::milliseconds (5), [&] { ++runs; });
    // The thread keeps running while this polls, so an exact count could be missed between two
    // checks.
    EXPECT_TRUE (eventually ([&] { return runs.load() >= 3; }));
}

TEST (TaskThread, StopWaitsForTheRunningTaskAndEndsTheRuns)
{
    std::atomic<int> runs { 0 };
    std::atomic<bool> finished { false };
    choc::threading::TaskThread thread;

    thread.start (1, [&]
    {
        ++runs;
        // Keeps the run going long enough for stop() to normally arrive in the middle of it;
        // finished is set last, so it is true afterwards only if stop() waited.
        std::this_thread::sleep_for (20ms);
        finished = true;
    });

    ASSERT_TRUE (eventually ([&] { return runs.load() >= 1; }));
    thread.stop();
    EXPECT_TRUE (finished.load());
    EXPECT_FALSE (thread.isRunning());

    // With a 1 ms interval more than one run may have happened by now, so the later check compares
    // with this count and not with 1.
    auto runsAtStop = runs.load();
    thread.trigger();
    std::this_thread::sleep_for (30ms);
    EXPECT_EQ (runs.load(), runsAtStop);
}

TEST (TaskThread, StartReplacesARunningTask)
{
    std::atomic<int> first { 0 }, second { 0 };
    choc::threading::TaskThread thread;
    thread.start (0, [&] { ++first; });
    thread.start (0, [&] { ++second; });
    thread.trigger();
    EXPECT_TRUE (eventually ([&] { return second.load() == 1; }));
    EXPECT_EQ (first.load(), 0);
}

// A producer publishes work and triggers, at random moments relative to the
// task. With no interval the thread wakes only through triggers, so a lost
// wake-up would leave the last piece of work unseen for ever.
TEST (TaskThread, NoTriggerIsLostUnderContention)
{
    constexpr int numItems = 20000;
    std::atomic<int> produced { 0 }, seen { 0 };
    choc::threading::TaskThread thread;

    // Each run reads the latest count, so triggers may merge without harm as long as one run
    // follows the final store.
    thread.start (0, [&] { seen.store (produced.load()); });

    std::thread producer ([&]
    {
        std::mt19937 random (42);

        for (int i = 0; i < numItems; ++i)
        {
            // The count must be stored before the trigger. The other way round, the last run could
            // read the old count and nothing would wake the thread again.
            produced.store (i + 1);
            thread.trigger();

            // Roughly one item in 64 is followed by a pause of up to 199 microseconds, so triggers
            // meet the thread both busy and idle. The fixed seed repeats the same pauses on every
            // run.
            if (random() % 64 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (random() % 200));
        }
    });

    producer.join();
    EXPECT_TRUE (eventually ([&] { return seen.load() == numItems; }));
}

//==============================================================================
using Functor = choc::threading::ThreadSafeFunctor<std::function<void (int)>>;

TEST (ThreadSafeFunctor, CopiesShareOneFunction)
{
    int total = 0;
    Functor original;
    EXPECT_FALSE (original);
    EXPECT_FALSE (original (1));

    auto copy = original;
    auto moved = std::move (Functor (copy));
    // Assigning through one copy sets the function for the others too, even though they were made
    // while it was empty. The calls below then add 1 and 10.
    copy = [&] (int x) { total += x; };

    EXPECT_TRUE (original);
    EXPECT_TRUE (original (1));
    EXPECT_TRUE (moved (10));
    EXPECT_EQ (total, 11);

    moved.reset();
    EXPECT_FALSE (copy (100));
    EXPECT_FALSE (original);
    EXPECT_EQ (total, 11);

    Functor separate ([&] (int x) { total -= x; });
    EXPECT_TRUE (separate (1));
    EXPECT_FALSE (original (1));
    EXPECT_EQ (total, 10);
}

TEST (ThreadSafeFunctor, AFunctionMayResetItsOwnFunctorWhileRunning)
{
    Functor f;
    std::string seen;
    auto text = std::make_shared<std::string> ("still alive");

    f = [&f, &seen, text] (int)
    {
        f.reset();
        seen = *text;   // the captures must survive the reset above
        f (0);          // and a nested call now does nothing
    };

    // Drops the test's own reference, so the string is kept alive only by the lambda's capture.
    text.reset();
    // The call counts as made even though the function removed itself. The reset comes from the
    // thread that is inside the call, so it must not wait for that call to end.
    EXPECT_TRUE (f (0));
    EXPECT_EQ (seen, "still alive");
    EXPECT_FALSE (f);
}

TEST (ThreadSafeFunctorThreading, ResetWaitsForARunningCallAndStopsLaterCalls)
{
    Functor f;
    Gate gate;
    std::atomic<bool> inside { false }, resetReturned { false };
    std::atomic<int> callsAfterReset { 0 };

    f = [&] (int x)
    {
        if (resetReturned.load())
            ++callsAfterReset;

        if (x == 1)
        {
            inside = true;
            gate.wait();
        }
    };

    std::thread caller ([f] { f (1); });
    ASSERT_TRUE (eventually ([&] { return inside.load(); }));

    // Resetting through a temporary copy is enough, because the copies share one function. The
    // flag is set only once reset() has returned.
    std::thread resetter ([&] { Functor (f).reset(); resetReturned = true; });
    std::this_thread::sleep_for (30ms);
    EXPECT_FALSE (resetReturned.load());   // still waiting for the running call

    // The order matters: the reset can return only after the held call ends, so joining the
    // resetter before this release would never finish.
    gate.release();
    caller.join();
    resetter.join();
    EXPECT_TRUE (resetReturned.load());

    // Calls from many threads after the reset do nothing.
    std::vector<std::thread> callers;

    for (int i = 0; i < 4; ++i)
        callers.emplace_back ([f] { for (int n = 0; n < 1000; ++n) EXPECT_FALSE (f (2)); });

    for (auto& t : callers)
        t.join();

    EXPECT_EQ (callsAfterReset.load(), 0);
}

TEST (ThreadSafeFunctorThreading, ConcurrentCallsAndAResetNeverCallAfterTheResetReturns)
{
    Functor f;
    std::atomic<bool> resetReturned { false };
    std::atomic<int> calls { 0 }, callsAfterReset { 0 };

    f = [&] (int)
    {
        if (resetReturned.load())
            ++callsAfterReset;

        ++calls;
    };

    std::atomic<bool> go { true };
    std::vector<std::thread> callers;

    for (int i = 0; i < 4; ++i)
        callers.emplace_back ([f, &go] { while (go.load()) f (0); });

    // Makes sure the callers are well under way, so the reset lands among running calls.
    ASSERT_TRUE (eventually ([&] { return calls.load() > 1000; }));
    f.reset();
    resetReturned = true;
    // The callers keep looping for a while after the reset, giving a late call the chance to be
    // counted.
    std::this_thread::sleep_for (10ms);
    go = false;

    for (auto& t : callers)
        t.join();

    EXPECT_EQ (callsAfterReset.load(), 0);
}
