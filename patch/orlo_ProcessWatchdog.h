#pragma once

// The process watchdog: a message-thread timer that looks at the busy counter
// of a renderer's performer (odd while a piece of audio is being rendered,
// incremented on entry and exit of each piece) and calls a handler while one
// piece has been rendering for more than one second.
//
// The second is measured from the first tick that saw an odd value: the
// handler comes on the first tick at least 1,000,000,001 ns after it (with
// exact 300 ms ticks, the fourth tick after it) and again on every later tick
// while the counter stays at that value. Any change of the counter, even by
// two (a piece ended and the next began between ticks), starts the count
// again; an even counter is never reported.
//
// The watchdog only reports: it does not stop, reset or unload anything.

#include "choc/gui/choc_MessageLoop.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace orlo
{

/// What the watchdog remembers between ticks; only the watchdog touches it.
struct ProcessWatchdogState
{
    uint32_t lastBusyCounterSeen = 0;
    int64_t lastBusyCounterTime = 0;   ///< steady-clock nanoseconds
};

/// One tick: true when the handler is due. [message thread]
bool processWatchdogTick (ProcessWatchdogState&, uint32_t busyCounter, int64_t nowNanoseconds) noexcept;

struct ProcessWatchdogTiming
{
    uint32_t intervalMs = 300;
    /// Steady-clock nanoseconds; replaced by tests.
    std::function<int64_t()> now;
};

/// [message thread] Starts the watchdog's timer. Each tick calls
/// readBusyCounter, which gives the counter, or nothing when what it watches
/// has gone (the timer then stops); it should hold a weak reference to the
/// renderer, never a strong one, so the renderer that owns the timer is not
/// kept alive by it. The handler is called on the message thread, after
/// readBusyCounter has returned; it may destroy the timer (by unloading).
choc::messageloop::Timer startProcessWatchdog (std::function<std::optional<uint32_t>()> readBusyCounter,
                                               std::function<void()> handler,
                                               ProcessWatchdogTiming timing = {});

//==============================================================================
//        Implementation details follow
//==============================================================================

inline bool processWatchdogTick (ProcessWatchdogState& state, uint32_t busyCounter, int64_t now) noexcept
{
    if ((busyCounter & 1u) == 0)
        return false;

    if (state.lastBusyCounterSeen != busyCounter)
    {
        state.lastBusyCounterSeen = busyCounter;
        state.lastBusyCounterTime = now;
        return false;
    }

    return now - state.lastBusyCounterTime >= 1'000'000'001;
}

} // namespace orlo
