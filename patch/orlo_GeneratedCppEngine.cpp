#include "orlo_GeneratedCppEngine.h"

#include <atomic>
#include <chrono>

namespace orlo::detail
{

uint32_t pickRandomSessionID() noexcept
{
    // A process-wide splitmix64 sequence, started from the clock: cheap,
    // lock-free and safe to call from several build threads at once.
    static std::atomic<uint64_t> state { static_cast<uint64_t> (std::chrono::steady_clock::now().time_since_epoch().count()) };

    auto z = state.fetch_add (0x9e3779b97f4a7c15ull, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;

    return static_cast<uint32_t> (z & 0xfffff) + 1;
}

} // namespace orlo::detail
