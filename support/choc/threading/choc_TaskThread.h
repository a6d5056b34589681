// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::threading::TaskThread: a thread that runs a task repeatedly, either
// when it is triggered or after an interval has passed without a trigger.
//
//  - start (interval, task): stops any running thread, then starts a new one
//    which waits first and then loops "run the task, wait again". A wait ends
//    at a trigger, or, when the interval is above 0, once that many
//    milliseconds have passed since the wait began. An interval of 0 means
//    "run only when triggered".
//  - trigger(): never blocks, locks or allocates, so the audio thread may
//    call it. Triggers are never lost: any number of triggers during one wait
//    give one run, and a trigger while the task runs gives exactly one more
//    run after it. A trigger while no thread is running is forgotten.
//  - stop(): asks the thread to finish, wakes it and joins it (waiting for a
//    running task to return); afterwards the task does not run again. The
//    destructor calls stop(). Never call stop() or start() from the task.
//
// The TaskThread owns its thread and a copy of the task.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <semaphore.h>
#include <thread>

namespace choc::threading
{

class TaskThread
{
public:
    TaskThread();
    ~TaskThread();

    TaskThread (const TaskThread&) = delete;
    TaskThread& operator= (const TaskThread&) = delete;

    /// Starts the thread. [message thread or any thread that owns this object]
    void start (uint32_t repeatIntervalMillisecs, std::function<void()> task);

    /// Starts the thread; the interval is truncated to whole milliseconds.
    template <typename Rep, typename Period>
    void start (std::chrono::duration<Rep, Period> repeatInterval, std::function<void()> task);

    /// Stops and joins the thread; harmless when it is not running. [owner thread]
    void stop();

    /// Makes the task run as soon as the thread is free. [any thread, audio thread included]
    void trigger() noexcept;

    /// True between start() and stop(). [owner thread]
    bool isRunning() const      { return thread.joinable(); }

private:
    std::thread thread;
    std::function<void()> taskFunction;
    uint32_t intervalMs = 0;
    std::atomic<bool> triggered { false }, threadShouldExit { false };
    sem_t wakeUp;

    void run();
    void waitForTrigger();
    void consumePendingWakeUps();
};

//==============================================================================
// Implementation details follow.
//
// Wake-ups use a POSIX semaphore, whose post is lock-free and async-signal
// safe. The `triggered` flag makes sure that the semaphore is posted at most
// once per trigger that the thread has not yet consumed, so its count stays
// 0 or 1 and several triggers coalesce into one run.

inline TaskThread::TaskThread()   { sem_init (&wakeUp, 0, 0); }

inline TaskThread::~TaskThread()
{
    stop();
    sem_destroy (&wakeUp);
}

template <typename Rep, typename Period>
void TaskThread::start (std::chrono::duration<Rep, Period> repeatInterval, std::function<void()> task)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (repeatInterval).count();
    start (ms <= 0 ? 0u : static_cast<uint32_t> (ms), std::move (task));
}

inline void TaskThread::start (uint32_t repeatIntervalMillisecs, std::function<void()> task)
{
    stop();
    consumePendingWakeUps();
    taskFunction = std::move (task);
    intervalMs = repeatIntervalMillisecs;
    threadShouldExit.store (false);
    thread = std::thread ([this] { run(); });
}

inline void TaskThread::stop()
{
    if (! thread.joinable())
        return;

    threadShouldExit.store (true);
    trigger();
    thread.join();
    taskFunction = {};
}

inline void TaskThread::trigger() noexcept
{
    if (! triggered.exchange (true, std::memory_order_acq_rel))
        sem_post (&wakeUp);
}

// Drains first and clears the flag afterwards: a trigger racing with this
// can then at worst cause one spurious run, never leave the flag set with no
// post pending (which would make every later trigger a no-op).
inline void TaskThread::consumePendingWakeUps()
{
    while (sem_trywait (&wakeUp) == 0)
    {}

    triggered.store (false);
}

inline void TaskThread::run()
{
    while (! threadShouldExit.load (std::memory_order_acquire))
    {
        waitForTrigger();

        if (threadShouldExit.load (std::memory_order_acquire))
            break;

        if (taskFunction)
            taskFunction();
    }
}

// Waits for a trigger or for the interval's end, whichever comes first.
inline void TaskThread::waitForTrigger()
{
    bool posted = false;

    if (intervalMs == 0)
    {
        while (sem_wait (&wakeUp) != 0 && errno == EINTR)
        {}

        posted = true;
    }
    else
    {
        timespec deadline;
        clock_gettime (CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t> (intervalMs / 1000);
        deadline.tv_nsec += static_cast<long> (intervalMs % 1000) * 1000000L;

        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }

        for (;;)
        {
            if (sem_clockwait (&wakeUp, CLOCK_MONOTONIC, &deadline) == 0)  { posted = true; break; }
            if (errno != EINTR)  break;
        }
    }

    // Every trigger before this exchange is served by the run that follows.
    const bool wasTriggered = triggered.exchange (false, std::memory_order_acq_rel);

    // A trigger that set the flag after the wait timed out has posted, or is
    // about to post: absorb that post so that it does not cause a spurious
    // extra run later.
    if (wasTriggered && ! posted)
        while (sem_wait (&wakeUp) != 0 && errno == EINTR)
        {}
}

} // namespace choc::threading
