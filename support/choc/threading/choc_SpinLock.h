// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::threading::SpinLock: a tiny lock for very short critical sections on
// any thread, the audio thread included. It never sleeps and never
// allocates; it meets the standard Lockable requirements, so it can be used
// with std::lock_guard, std::unique_lock and std::scoped_lock.
#pragma once

#include <atomic>
#include <thread>

namespace choc::threading
{

class SpinLock
{
public:
    SpinLock() = default;
    SpinLock (const SpinLock&) = delete;
    SpinLock& operator= (const SpinLock&) = delete;

    /// Spins until the lock is taken. [any thread]
    void lock() noexcept;

    /// Takes the lock if it is free; returns false at once otherwise. [any thread]
    bool try_lock() noexcept;

    /// Releases the lock; only the thread that holds it may call this. [any thread]
    void unlock() noexcept;

private:
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
};

//==============================================================================
// Implementation details follow.

inline void SpinLock::lock() noexcept
{
    for (unsigned spins = 0;; ++spins)
    {
        if (! flag.test_and_set (std::memory_order_acquire))
            return;

        // Wait on a plain read so that the cache line is not hammered by
        // writes, and give the core away now and then if the holder was
        // descheduled.
        while (flag.test (std::memory_order_relaxed))
        {
            if (++spins > 64)
            {
                std::this_thread::yield();
                spins = 0;
            }
        }
    }
}

inline bool SpinLock::try_lock() noexcept
{
    return ! flag.test_and_set (std::memory_order_acquire);
}

inline void SpinLock::unlock() noexcept
{
    flag.clear (std::memory_order_release);
}

} // namespace choc::threading
