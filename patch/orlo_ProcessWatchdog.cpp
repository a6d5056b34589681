#include "orlo_ProcessWatchdog.h"

#include "orlo_ThreadRoles.h"

#include <chrono>
#include <memory>

namespace orlo
{

choc::messageloop::Timer startProcessWatchdog (std::function<std::optional<uint32_t>()> readBusyCounter,
                                               std::function<void()> handler,
                                               ProcessWatchdogTiming timing)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (! timing.now)
        timing.now = []
        {
            return static_cast<int64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (
                                            std::chrono::steady_clock::now().time_since_epoch()).count());
        };

    return choc::messageloop::Timer (timing.intervalMs,
        [read = std::move (readBusyCounter), handler = std::move (handler),
         now = std::move (timing.now), state = ProcessWatchdogState()] () mutable
        {
            auto counter = read();

            if (! counter)
                return false;

            // The handler may unload the patch and so destroy this timer and
            // this closure: it is the last thing the tick does.
            if (processWatchdogTick (state, *counter, now()) && handler)
            {
                auto h = handler;
                h();
            }

            return true;
        });
}

} // namespace orlo
