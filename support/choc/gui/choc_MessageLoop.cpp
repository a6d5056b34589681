// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the message queue and timers behind choc::messageloop,
// without GLib. This is the plug-in's loop when its editor runs in the editor
// process: nothing of it is a source of any toolkit's loop, so a host that
// runs GLib's (or any other) main loop never runs our work, and the module
// needs no toolkit library. choc_MessageLoopGLib.cpp is the variant for
// programs that run GTK.
//
// What is kept:
// - a queue of posted functions (a list under `mutex`), run strictly in the
//   order posted, one per iteration;
// - a list of timers (under the timer lock), each with the time of its next
//   call; every iteration also calls the timers that were due when it began;
// - an eventfd that a post, a timer start or a stop() writes, so that a
//   thread blocked in run(), runUntil() or pumpFor() (in ppoll on it) wakes.
//
// One iteration runs the next posted function that may run now, then every
// timer that was due when the iteration began. While dispatchPendingMessages()
// runs, a function that another thread posted after it began waits, with
// everything behind it, until that call has returned, and a timer that
// becomes due again waits too: threads that keep posting cannot keep the call
// from ending. A loop run from inside such a call (a posted function that
// waits) lifts both holds while it runs.
//
// Locks: the timer lock may be held when the queue's mutex or the wake-up
// lock is taken (a timer callback posts), never the other way round.
#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_MessageLoopCommon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <new>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace choc::messageloop
{

using Clock = std::chrono::steady_clock;

struct Timer::State
{
    // Guarded by the global timer lock.
    std::function<bool()> callback;
    bool running = false;
    bool held = false;   // called during dispatchPendingMessages(): waits until that call returns
    uint32_t intervalMs = 0;
    Clock::time_point due;

    std::atomic<bool> active { true };
};

namespace
{
    struct Loop
    {
        Loop()
        {
            wakeFD = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

            if (wakeFD < 0)
                std::cerr << "The message loop has no eventfd; waiting loops poll every millisecond" << std::endl;
        }

        struct Message
        {
            std::function<void()> function;
            uint64_t sequence;
            bool fromMessageThread;
        };

        static constexpr uint64_t noCutoff = UINT64_MAX;

        std::mutex mutex;   // guards the fields up to loopsRunning
        std::list<Message> messages;   // allocates nothing while empty
        uint64_t nextSequence = 0;
        uint64_t dispatchCutoff = noCutoff;   // while dispatchPendingMessages() runs, the first sequence posted after it began
        bool stopRequested = false;
        int loopsRunning = 0;   // run(), runUntil() and pumpFor() calls in progress

        std::atomic<int> wakeFD { -1 };   // -1 once closed at unload or exit
        std::atomic<std::thread::id> messageThread {};

        // [mutex held] True when the next message is one that another thread
        // posted after dispatchPendingMessages() began.
        bool nextMessageIsHeld() const
        {
            return ! messages.empty() && messages.front().sequence >= dispatchCutoff
                     && ! messages.front().fromMessageThread;
        }

        // [mutex held]
        bool hasRunnableMessage() const
        {
            return ! messages.empty() && ! nextMessageIsHeld();
        }

        // Used only on the message thread.
        uint64_t numCallsMade = 0;
        int dispatchDepth = 0;

        // Guarded by the timer lock.
        std::vector<std::shared_ptr<Timer::State>> timers;

        WakeUpHandlers wakeUps;
    };

    std::atomic<Loop*> createdLoop { nullptr };

    // Never destroyed: posted work and timers may still be around while
    // static objects are torn down at exit. Kept in static storage, not on
    // the heap, so that a module that holds it and is unloaded leaves no
    // block behind.
    Loop& getLoop()
    {
        alignas (Loop) static unsigned char storage[sizeof (Loop)];
        static Loop* loop = [] { auto l = new (storage) Loop(); createdLoop.store (l); return l; }();
        return *loop;
    }

    // Held while any timer callback runs, and while a timer's state changes;
    // recursive so that a callback may clear its own timer or start others.
    // Never destroyed, as the loop.
    std::recursive_mutex& getTimerLock()
    {
        alignas (std::recursive_mutex) static unsigned char storage[sizeof (std::recursive_mutex)];
        static auto* lock = new (storage) std::recursive_mutex();
        return *lock;
    }

    // When the module that holds this loop is unloaded (or the program
    // exits), the eventfd is closed and the loop's empty containers give
    // their memory back, so that a module loaded and unloaded again and again
    // leaves no descriptor and no block behind (every instance is gone by
    // then, and with it its work). Work still queued is left alone: its
    // functions could refer to statics already destroyed. The loop stays
    // usable: a post after that (at exit) wakes nobody, and a waiting loop
    // then polls its times.
    struct ReleaseAtUnload
    {
        ~ReleaseAtUnload()
        {
            auto loop = createdLoop.load();

            if (loop == nullptr)
                return;

            if (auto fd = loop->wakeFD.exchange (-1); fd >= 0)
                ::close (fd);

            std::vector<std::shared_ptr<Timer::State>> timers;
            std::vector<WakeUpHandlers::Entry> handlers;

            {
                std::lock_guard<std::recursive_mutex> l (getTimerLock());

                if (loop->timers.empty())
                    timers.swap (loop->timers);
            }

            {
                std::lock_guard<std::recursive_mutex> l (loop->wakeUps.lock);

                if (loop->wakeUps.handlers.empty())
                    handlers.swap (loop->wakeUps.handlers);
            }
        }
    } releaseAtUnload;

    void claimMessageThread()
    {
        choc::messageloop::claimMessageThread (getLoop().messageThread);
    }

    // Wakes a thread waiting in waitForWork(). [any thread]
    void wakeWaitingLoop()
    {
        int fd = getLoop().wakeFD.load();

        if (fd >= 0)
        {
            uint64_t one = 1;

            // EAGAIN: the counter is full, so the loop wakes anyway.
            while (::write (fd, &one, sizeof (one)) < 0 && errno == EINTR) {}
        }
    }

    void drainWakeUps()
    {
        int fd = getLoop().wakeFD.load();

        if (fd >= 0)
        {
            uint64_t count;
            while (::read (fd, &count, sizeof (count)) < 0 && errno == EINTR) {}
        }
    }

    void callWakeUpHandlers()
    {
        getLoop().wakeUps.callAll();
    }

    //==============================================================================
    // [message thread] Runs the next posted function that may run now.
    bool runNextMessage()
    {
        auto& loop = getLoop();
        std::function<void()> message;

        {
            std::lock_guard<std::mutex> l (loop.mutex);

            if (! loop.hasRunnableMessage())
                return false;

            message = std::move (loop.messages.front().function);
            loop.messages.pop_front();
        }

        ++loop.numCallsMade;
        callCatchingExceptions (message);
        return true;
    }

    // [message thread] Calls every timer that was due at `now` and is not
    // held; returns how many were called.
    int runDueTimers (Clock::time_point now)
    {
        auto& loop = getLoop();
        std::lock_guard<std::recursive_mutex> l (getTimerLock());

        std::vector<std::shared_ptr<Timer::State>> due;

        for (auto& t : loop.timers)
            if (t->active.load() && ! t->held && ! t->running && t->due <= now)
                due.push_back (t);

        int calls = 0;

        for (auto& state : due)
        {
            std::function<bool()> finished;   // destroyed after the callback's frame has gone

            // An earlier callback of this iteration may have stopped it.
            if (! state->active.load() || ! state->callback || state->running)
                continue;

            bool again = false;
            state->running = true;
            ++loop.numCallsMade;
            ++calls;

            callCatchingExceptions ([&] { again = state->callback(); });

            state->running = false;

            if (again && state->active.load())
            {
                state->due = Clock::now() + std::chrono::milliseconds (state->intervalMs);
                state->held = loop.dispatchDepth > 0;
                continue;
            }

            state->active.store (false);
            finished = std::move (state->callback);
            state->callback = {};
        }

        std::erase_if (loop.timers, [] (auto& t) { return ! t->active.load(); });
        return calls;
    }

    // [message thread] One iteration without waiting: the next posted
    // function, then the timers that were due when it began. Answers whether
    // anything ran.
    bool iterateOnce()
    {
        auto now = Clock::now();
        bool ran = runNextMessage();
        return runDueTimers (now) > 0 || ran;
    }

    // [message thread] Releases the timers held by dispatchPendingMessages().
    void releaseHeldTimers()
    {
        std::lock_guard<std::recursive_mutex> l (getTimerLock());

        for (auto& t : getLoop().timers)
            t->held = false;
    }

    // [message thread] Sets the cut-off from which other threads' posts are
    // held (Loop::noCutoff: none are) and returns the one it replaces.
    uint64_t setDispatchCutoff (uint64_t cutoff)
    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        return std::exchange (loop.dispatchCutoff, cutoff);
    }

    // [message thread] Waits until something may be ready: a post, a timer
    // start or a stop() wakes it, and so does the next timer's time or the
    // deadline.
    void waitForWork (Clock::time_point deadline)
    {
        auto& loop = getLoop();

        {
            std::lock_guard<std::mutex> l (loop.mutex);

            if (loop.hasRunnableMessage() || loop.stopRequested)
                return;
        }

        auto until = deadline;

        {
            std::lock_guard<std::recursive_mutex> l (getTimerLock());

            for (auto& t : loop.timers)
                if (t->active.load() && ! t->held && ! t->running)
                    until = std::min (until, t->due);
        }

        auto now = Clock::now();

        if (until <= now)
            return;

        timespec timeout {};
        timespec* timeoutPointer = nullptr;

        if (until != Clock::time_point::max())
        {
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds> (until - now);
            timeout.tv_sec = static_cast<time_t> (wait.count() / 1000000000);
            timeout.tv_nsec = static_cast<long> (wait.count() % 1000000000);
            timeoutPointer = &timeout;
        }

        int wakeFD = loop.wakeFD.load();

        if (wakeFD < 0)
        {
            std::this_thread::sleep_for (std::min<Clock::duration> (until - now, std::chrono::milliseconds (1)));
            return;
        }

        pollfd fd { wakeFD, POLLIN, 0 };

        if (::ppoll (&fd, 1, timeoutPointer, nullptr) > 0)
            drainWakeUps();
    }

    //==============================================================================
    bool consumeStopRequest()
    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        return std::exchange (loop.stopRequested, false);
    }

    bool runLoop (const std::function<bool()>* condition, Clock::time_point deadline)
    {
        claimMessageThread();
        auto& loop = getLoop();
        const bool limited = deadline != Clock::time_point::max();

        // While this runs, stop() requests reach it; a request left when the
        // last loop ends was meant for a loop that is gone.
        struct Running
        {
            explicit Running (Loop& l) : loop (l)  { std::lock_guard<std::mutex> g (loop.mutex); ++loop.loopsRunning; }
            ~Running()
            {
                std::lock_guard<std::mutex> g (loop.mutex);

                if (--loop.loopsRunning == 0)
                    loop.stopRequested = false;
            }
            Loop& loop;
        } running (loop);

        // Run from inside dispatchPendingMessages() (a posted function that
        // waits), timers must keep their times here and other threads' posts
        // must arrive: nothing is held until this loop returns.
        struct NotDispatching
        {
            explicit NotDispatching (Loop& l) : loop (l), savedDepth (std::exchange (l.dispatchDepth, 0))
            {
                releaseHeldTimers();
                savedCutoff = setDispatchCutoff (Loop::noCutoff);
            }

            ~NotDispatching()
            {
                loop.dispatchDepth = savedDepth;
                setDispatchCutoff (savedCutoff);
            }

            Loop& loop;
            int savedDepth;
            uint64_t savedCutoff = Loop::noCutoff;
        } notDispatching (loop);

        for (;;)
        {
            if (condition != nullptr && (*condition)())
                return true;

            if (consumeStopRequest() || (limited && Clock::now() >= deadline))
                return condition != nullptr && (*condition)();

            if (! iterateOnce())
                waitForWork (deadline);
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
    return isMessageThread (getLoop().messageThread);
}

void postMessage (std::function<void()> function)
{
    if (! function)
        return;

    auto& loop = getLoop();

    {
        std::lock_guard<std::mutex> l (loop.mutex);
        loop.messages.push_back ({ std::move (function), loop.nextSequence++, callerIsOnMessageThread() });
    }

    wakeWaitingLoop();
    callWakeUpHandlers();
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

        if (loop.loopsRunning == 0)
            return;

        loop.stopRequested = true;
    }

    wakeWaitingLoop();
}

uint32_t dispatchPendingMessages()
{
    return dispatchPendingMessages (std::chrono::milliseconds::max());
}

uint32_t dispatchPendingMessages (std::chrono::milliseconds timeLimit)
{
    claimMessageThread();
    auto& loop = getLoop();
    const auto callsBefore = loop.numCallsMade;
    const auto start = Clock::now();

    // Every callback catches its own exceptions, so nothing leaves this loop.
    if (loop.dispatchDepth++ == 0)
    {
        std::lock_guard<std::mutex> l (loop.mutex);
        loop.dispatchCutoff = loop.nextSequence;
    }

    bool workLeft = false;

    while (iterateOnce())
    {
        if (timeLimit != std::chrono::milliseconds::max() && Clock::now() - start >= timeLimit)
        {
            workLeft = true;
            break;
        }
    }

    if (--loop.dispatchDepth == 0)
    {
        releaseHeldTimers();
        setDispatchCutoff (Loop::noCutoff);
    }

    // Work cut off by the time limit asks for another dispatch, as a post does.
    if (workLeft)
        callWakeUpHandlers();

    return static_cast<uint32_t> (loop.numCallsMade - callsBefore);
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
    std::list<Loop::Message> dropped;

    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        dropped.swap (loop.messages);
    }
}

int addWakeUpHandler (std::function<void()> handler)
{
    return getLoop().wakeUps.add (std::move (handler));
}

void removeWakeUpHandler (int id)
{
    getLoop().wakeUps.remove (id);
}

//==============================================================================
namespace
{
    // Adds a new timer to the list, due one interval from now, and wakes the
    // loop so that a waiting loop sees its time.
    void startTimer (const std::shared_ptr<Timer::State>& state)
    {
        {
            std::lock_guard<std::recursive_mutex> l (getTimerLock());
            state->due = Clock::now() + std::chrono::milliseconds (state->intervalMs);
            getLoop().timers.push_back (state);
        }

        wakeWaitingLoop();
        callWakeUpHandlers();
    }
}

Timer::Timer (uint32_t intervalMilliseconds, std::function<bool()> callback)
{
    if (! callback)
        return;

    state = std::make_shared<State>();

    {
        std::lock_guard<std::recursive_mutex> l (getTimerLock());
        state->callback = std::move (callback);
        state->intervalMs = intervalMilliseconds;
    }

    startTimer (state);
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

    // Waits for a callback running on another thread to return.
    std::lock_guard<std::recursive_mutex> l (getTimerLock());
    s->active.store (false);

    if (! s->running)
    {
        released = std::move (s->callback);
        s->callback = {};

        // A running callback's timer leaves the list when it returns.
        std::erase (getLoop().timers, s);
    }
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

    {
        std::lock_guard<std::recursive_mutex> l (getTimerLock());
        state->callback = [f = std::move (function)] { f(); return false; };
        state->intervalMs = intervalMilliseconds;
    }

    startTimer (state);
}

} // namespace choc::messageloop
