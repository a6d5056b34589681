/*
 * Decides whether the caller is on the message thread, using one atomic thread id shared by the
 * whole process, with the message loop's own answer as the fallback.
 */
#include "orlo_ThreadRoles.h"

#include "choc/gui/choc_MessageLoop.h"

namespace orlo::detail
{

namespace
{
    std::atomic<std::thread::id> recordedMessageThread {};
}

void recordMessageThread() noexcept
{
    recordedMessageThread.store (std::this_thread::get_id(), std::memory_order_release);
}

void forgetMessageThread() noexcept
{
    recordedMessageThread.store (std::thread::id {}, std::memory_order_release);
}

bool isMessageThread() noexcept
{
    auto recorded = recordedMessageThread.load (std::memory_order_acquire);

    // A default-constructed id matches no running thread, so it can mark that none is recorded.
    if (recorded != std::thread::id {})
        return recorded == std::this_thread::get_id();

    return choc::messageloop::callerIsOnMessageThread();
}

} // namespace orlo::detail
