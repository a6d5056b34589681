// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the message queue and timers behind choc::messageloop.
#include "choc/gui/choc_MessageLoop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace choc::messageloop
{

using Clock = std::chrono::steady_clock;

struct Timer::State
{
    // Guarded by the global timer lock.
    std::function<bool()> callback;
    bool running = false;

    // Guarded by the loop's mutex.
    uint32_t intervalMs = 0;
    Clock::time_point due;

    std::atomic<bool> active { true };
};

namespace
{
    struct Loop
    {
        std::mutex mutex;
        std::condition_variable wakeUp;
        std::deque<std::function<void()>> messages;
        std::vector<std::shared_ptr<Timer::State>> timers;   // scheduled, not yet due or running
        uint64_t numTimersScheduled = 0;   // lets a waiting loop notice a timer scheduled meanwhile
        bool stopRequested = false;

        std::atomic<std::thread::id> messageThread {};
    };

    // Never destroyed: posted work and timers may still be around while
    // static objects are torn down at exit.
    Loop& getLoop()
    {
        static Loop* loop = new Loop();
        return *loop;
    }

    // Held while any timer callback runs; recursive so that a callback may
    // clear its own timer or start others.
    std::recursive_mutex& getTimerLock()
    {
        static auto* lock = new std::recursive_mutex();
        return *lock;
    }

    void claimMessageThread()
    {
        auto& loop = getLoop();
        auto none = std::thread::id();
        auto self = std::this_thread::get_id();

        if (! loop.messageThread.compare_exchange_strong (none, self) && none != self)
            throw std::logic_error ("The message loop must be run on the message thread");
    }

    void schedule (const std::shared_ptr<Timer::State>& state, Clock::time_point due)
    {
        auto& loop = getLoop();

        {
            std::lock_guard<std::mutex> l (loop.mutex);
            state->due = due;
            loop.timers.push_back (state);
            ++loop.numTimersScheduled;
        }

        loop.wakeUp.notify_all();
    }

    void unschedule (const std::shared_ptr<Timer::State>& state)
    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        loop.timers.erase (std::remove (loop.timers.begin(), loop.timers.end(), state), loop.timers.end());
    }

    void reportException (const char* what)
    {
        std::cerr << "Exception in a message-thread callback: " << what << std::endl;
    }

    void fireTimer (const std::shared_ptr<Timer::State>& state)
    {
        std::function<bool()> finished;   // destroyed after the timer lock is released

        {
            std::lock_guard<std::recursive_mutex> l (getTimerLock());

            if (! state->active.load() || ! state->callback)
                return;

            bool again = false;
            state->running = true;

            try
            {
                again = state->callback();
            }
            catch (const std::exception& e)   { reportException (e.what()); }
            catch (...)                       { reportException ("unknown exception"); }

            state->running = false;

            if (again && state->active.load())
            {
                uint32_t interval;

                {
                    std::lock_guard<std::mutex> ll (getLoop().mutex);
                    interval = state->intervalMs;
                }

                schedule (state, Clock::now() + std::chrono::milliseconds (interval));
                return;
            }

            state->active.store (false);
            finished = std::move (state->callback);
            state->callback = {};
        }
    }

    // What a waiting loop waits for: the next timer as seen by dispatchOne(),
    // and how many timers had been scheduled then.
    struct NextTimer
    {
        Clock::time_point due;
        uint64_t numScheduled = 0;
    };

    // Runs at most one posted message and at most one timer due by the cutoff
    // time; returns the number of calls made. When nothing is ready, tells the
    // caller when the next timer is due.
    uint32_t dispatchOne (NextTimer& next, Clock::time_point cutoff)
    {
        auto& loop = getLoop();
        std::function<void()> message;
        std::shared_ptr<Timer::State> timer;
        auto& nextTimerDue = next.due;
        nextTimerDue = Clock::time_point::max();

        {
            std::lock_guard<std::mutex> l (loop.mutex);
            next.numScheduled = loop.numTimersScheduled;

            if (! loop.messages.empty())
            {
                message = std::move (loop.messages.front());
                loop.messages.pop_front();
            }

            auto earliest = loop.timers.end();

            for (auto i = loop.timers.begin(); i != loop.timers.end(); ++i)
                if (earliest == loop.timers.end() || (*i)->due < (*earliest)->due)
                    earliest = i;

            if (earliest != loop.timers.end())
            {
                if ((*earliest)->due <= cutoff)
                {
                    timer = *earliest;
                    loop.timers.erase (earliest);
                }
                else
                {
                    nextTimerDue = (*earliest)->due;
                }
            }
        }

        uint32_t calls = 0;

        if (message)
        {
            try
            {
                message();
            }
            catch (const std::exception& e)   { reportException (e.what()); }
            catch (...)                       { reportException ("unknown exception"); }

            message = {};
            ++calls;
        }

        if (timer)
        {
            fireTimer (timer);
            nextTimerDue = cutoff;   // more timers may be due: look again at once
            ++calls;
        }

        return calls;
    }

    bool consumeStopRequest()
    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        return std::exchange (loop.stopRequested, false);
    }

    // Sleeps until a message is posted, stop() is called, a timer is scheduled
    // (possibly due sooner, from another thread) or the time has come.
    void waitForWork (const NextTimer& next, Clock::time_point deadline)
    {
        auto& loop = getLoop();
        std::unique_lock<std::mutex> l (loop.mutex);
        loop.wakeUp.wait_until (l, std::min (deadline, next.due), [&]
        {
            return ! loop.messages.empty() || loop.stopRequested || loop.numTimersScheduled != next.numScheduled;
        });
    }

    bool runLoop (const std::function<bool()>* condition, Clock::time_point deadline)
    {
        claimMessageThread();

        for (;;)
        {
            if (condition != nullptr && (*condition)())
                return true;

            if (consumeStopRequest() || Clock::now() >= deadline)
                return condition != nullptr && (*condition)();

            NextTimer next;

            if (dispatchOne (next, Clock::now()) == 0)
                waitForWork (next, deadline);
        }
    }
}

//==============================================================================
void initialise()
{
    getLoop().messageThread.store (std::this_thread::get_id());
}

bool callerIsOnMessageThread()
{
    auto id = getLoop().messageThread.load();
    return id != std::thread::id() && id == std::this_thread::get_id();
}

void postMessage (std::function<void()> function)
{
    if (! function)
        return;

    auto& loop = getLoop();

    {
        std::lock_guard<std::mutex> l (loop.mutex);
        loop.messages.push_back (std::move (function));
    }

    loop.wakeUp.notify_all();
}

void run()
{
    runLoop (nullptr, Clock::time_point::max());
}

void stop()
{
    auto& loop = getLoop();

    {
        std::lock_guard<std::mutex> l (loop.mutex);
        loop.stopRequested = true;
    }

    loop.wakeUp.notify_all();
}

uint32_t dispatchPendingMessages()
{
    claimMessageThread();
    uint32_t total = 0;
    const auto cutoff = Clock::now();   // timers rescheduled meanwhile wait for the next call

    for (;;)
    {
        NextTimer next;
        auto calls = dispatchOne (next, cutoff);

        if (calls == 0)
            return total;

        total += calls;
    }
}

bool runUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeLimit)
{
    return runLoop (&condition, Clock::now() + timeLimit);
}

void pumpFor (std::chrono::milliseconds duration)
{
    runLoop (nullptr, Clock::now() + duration);
}

void clearPendingMessages()
{
    claimMessageThread();
    std::deque<std::function<void()>> dropped;

    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        dropped.swap (loop.messages);
    }
}

//==============================================================================
Timer::Timer (uint32_t intervalMilliseconds, std::function<bool()> callback)
{
    if (! callback)
        return;

    state = std::make_shared<State>();
    state->callback = std::move (callback);
    state->intervalMs = intervalMilliseconds;
    schedule (state, Clock::now() + std::chrono::milliseconds (intervalMilliseconds));
}

Timer& Timer::operator= (Timer&& other)
{
    if (this != &other)
    {
        clear();
        state = std::move (other.state);
    }

    return *this;
}

Timer::~Timer()
{
    clear();
}

void Timer::clear()
{
    auto s = std::move (state);
    state = nullptr;

    if (s == nullptr)
        return;

    std::function<bool()> released;

    {
        // Waits for a callback running on another thread to return.
        std::lock_guard<std::recursive_mutex> l (getTimerLock());
        s->active.store (false);

        if (! s->running)
        {
            released = std::move (s->callback);
            s->callback = {};
        }
    }

    unschedule (s);
}

Timer::operator bool() const
{
    return state != nullptr && state->active.load();
}

void setTimeout (uint32_t intervalMilliseconds, std::function<void()> function)
{
    if (! function)
        return;

    auto state = std::make_shared<Timer::State>();
    state->callback = [f = std::move (function)] { f(); return false; };
    state->intervalMs = intervalMilliseconds;
    schedule (state, Clock::now() + std::chrono::milliseconds (intervalMilliseconds));
}

} // namespace choc::messageloop
