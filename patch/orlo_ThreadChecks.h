#pragma once

// Debug-build checks of the threading rules that the entry points state in
// their comments. With NDEBUG defined they compile to nothing.

#include <atomic>
#include <cassert>

namespace orlo::detail
{

/// Guards an object that may be used by one thread at a time: it may move
/// between threads (built on one, then driven by the audio thread), but two
/// threads inside it at once is a bug. In debug builds, entering while another
/// caller is inside fails an assertion; the check itself never waits, locks or
/// allocates, so it is safe on the audio thread.
class OneThreadAtATime
{
public:
    /// Marks the span of one call; make one at the top of each guarded call.
    struct Scope
    {
       #ifndef NDEBUG
        explicit Scope (OneThreadAtATime& c) noexcept  : check (c)
        {
            [[maybe_unused]] auto callersInside = check.callers.fetch_add (1, std::memory_order_acquire);
            assert (callersInside == 0 && "used by two threads at once");
        }

        ~Scope()    { check.callers.fetch_sub (1, std::memory_order_release); }

        OneThreadAtATime& check;
       #else
        explicit Scope (OneThreadAtATime&) noexcept {}
       #endif

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;
    };

private:
   #ifndef NDEBUG
    std::atomic<int> callers { 0 };
   #endif
};

} // namespace orlo::detail
