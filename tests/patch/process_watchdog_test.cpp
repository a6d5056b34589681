// The process watchdog: its rule tick by tick with injected times, and its
// timer with an injected clock and a short interval, owned by an object that
// it watches through a weak reference.

#include "patch/orlo_ProcessWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace
{

constexpr int64_t ms = 1'000'000;

TEST (ProcessWatchdog, CallsTheHandlerOnlyAfterOneOddCounterHasStayedForMoreThanASecond)
{
    struct Tick { int64_t time; uint32_t counter; bool handlerDue; };
    struct Scenario { const char* name; std::vector<Tick> ticks; };

    const Scenario scenarios[] = {
        // A piece begins at 0 and the first tick that sees it comes at 200 ms:
        // at 1100 ms only 900 ms have passed since then; from 1400 ms on, every tick.
        { "stuck piece", { { 200 * ms, 7, false }, { 500 * ms, 7, false }, { 800 * ms, 7, false },
                           { 1100 * ms, 7, false }, { 1400 * ms, 7, true }, { 1700 * ms, 7, true } } },
        // Exactly one second is not more than one second.
        { "one second exactly", { { 0, 3, false }, { 1000 * ms, 3, false }, { 1000 * ms + 1, 3, true } } },
        // A piece ended and the next began between two ticks (the counter moved
        // by two): the second starts again.
        { "new piece", { { 0, 9, false }, { 900 * ms, 9, false }, { 1200 * ms, 11, false },
                         { 2100 * ms, 11, false }, { 2300 * ms, 11, true } } },
        // Nothing is rendering (even counter, also after an exception ended a piece).
        { "idle", { { 0, 4, false }, { 5000 * ms, 4, false }, { 9000 * ms, 4, false } } },
        // Idle ticks between do not restart a piece that is seen again with the same value.
        { "odd, even, odd", { { 0, 5, false }, { 600 * ms, 6, false }, { 1200 * ms, 7, false },
                              { 2300 * ms, 7, true } } },
    };

    for (auto& scenario : scenarios)
    {
        orlo::ProcessWatchdogState state;

        for (auto& tick : scenario.ticks)
            EXPECT_EQ (orlo::processWatchdogTick (state, tick.counter, tick.time), tick.handlerDue)
                << scenario.name << " at " << tick.time / ms << " ms";
    }
}

// What a renderer does: it owns the timer, whose callback reaches it only
// through a weak reference.
struct Watched
{
    std::atomic<uint32_t> busyCounter { 1 };
    choc::messageloop::Timer watchdog;
    bool* destroyed = nullptr;

    ~Watched()  { *destroyed = true; }
};

std::shared_ptr<Watched> makeWatched (bool& destroyed, std::function<void()> handler, int64_t& clock)
{
    auto w = std::make_shared<Watched>();
    w->destroyed = &destroyed;
    std::weak_ptr<Watched> weak = w;

    orlo::ProcessWatchdogTiming timing;
    timing.intervalMs = 1;
    timing.now = [&clock] { return clock += 300 * ms; };   // each tick 300 ms later

    w->watchdog = orlo::startProcessWatchdog ([weak]() -> std::optional<uint32_t>
    {
        if (auto renderer = weak.lock())
            return renderer->busyCounter.load();

        return {};
    }, std::move (handler), std::move (timing));

    return w;
}

struct ProcessWatchdogTimer : public ::testing::Test
{
    void SetUp() override       { choc::messageloop::initialise(); }
    void TearDown() override    { choc::messageloop::clearPendingMessages(); }
};

TEST_F (ProcessWatchdogTimer, ReportsAStuckPieceOnTheFifthTickAndEveryTickAfter)
{
    bool destroyed = false;
    int64_t clock = 0;
    std::vector<int64_t> calls;
    auto watched = makeWatched (destroyed, [&] { calls.push_back (clock); }, clock);

    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return calls.size() >= 3; }, 20s));
    EXPECT_EQ (calls[0], 1500 * ms);    // first seen at 300 ms, then 600, 900, 1200: due at 1500
    EXPECT_EQ (calls[1], 1800 * ms);
    EXPECT_EQ (calls[2], 2100 * ms);

    watched->busyCounter = 2;           // the piece ends: quiet again
    auto before = calls.size();
    choc::messageloop::pumpFor (30ms);
    EXPECT_EQ (calls.size(), before);

    // The timer does not keep its owner alive: dropping the owner ends both.
    watched.reset();
    EXPECT_TRUE (destroyed);
}

TEST_F (ProcessWatchdogTimer, TheHandlerMayDestroyWhatItWatches)
{
    bool destroyed = false;
    int64_t clock = 0;
    std::shared_ptr<Watched> watched;
    int calls = 0;
    watched = makeWatched (destroyed, [&] { ++calls; watched.reset(); }, clock);   // an unload

    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return destroyed; }, 20s));
    choc::messageloop::pumpFor (20ms);
    EXPECT_EQ (calls, 1);
}

TEST_F (ProcessWatchdogTimer, StopsWhenWhatItWatchesHasGone)
{
    int reads = 0;
    orlo::ProcessWatchdogTiming timing;
    timing.intervalMs = 1;
    auto timer = orlo::startProcessWatchdog ([&]() -> std::optional<uint32_t> { ++reads; return {}; },
                                             [] { FAIL(); }, timing);

    ASSERT_TRUE (choc::messageloop::runUntil ([&] { return ! timer; }, 20s));
    choc::messageloop::pumpFor (20ms);
    EXPECT_EQ (reads, 1);
}

} // namespace
