// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the message queue and timers behind choc::messageloop,
// on GLib's default main context. This variant serves programs that run GTK
// and WebKitGTK (the editor program, and the plug-in when its editor runs in
// the host's process); choc_MessageLoop.cpp is the one without GLib.
//
// Everything that runs on the message thread is a source of the default
// context: one source for the queue of posted functions, one per timer, and
// whatever GTK and WebKitGTK attach there themselves. So posted work, timers
// and the web view's own events all run on the thread that iterates the
// context, interleaved as they become ready.
//
// Posted functions are kept in our own queue (not one GLib source each), so
// that they run strictly in the order posted, one per dispatch of the queue
// source. The queue source may recurse: a posted function that pumps the loop
// itself still sees the functions posted after it, in order.
//
// Timers set their source's ready time to one interval after their callback
// has returned (GLib's own timeouts count from the start of the iteration).
//
// Locks: the queue's mutex and the timer lock are taken before GLib's context
// lock, never after it: GLib calls into us only without holding its lock.
#include "choc/gui/choc_MessageLoop.h"
#include "choc/gui/choc_MessageLoopCommon.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace choc::messageloop
{

struct Timer::State
{
    // Guarded by the global timer lock.
    std::function<bool()> callback;
    bool running = false;
    uint32_t intervalMs = 0;
    GSource* source = nullptr;   // a reference of our own, held by a Timer object; null for setTimeout

    std::atomic<bool> active { true };
};

namespace
{
    //==============================================================================
    struct QueueSource
    {
        GSource base;
    };

    struct TimerSource
    {
        GSource base;
        std::shared_ptr<Timer::State> state;   // constructed in place; guarded by the timer lock
    };

    struct Loop
    {
        Loop();

        GMainContext* context = g_main_context_default();

        struct Message
        {
            std::function<void()> function;
            uint64_t sequence;
            bool fromMessageThread;
        };

        static constexpr uint64_t noCutoff = UINT64_MAX;

        std::mutex mutex;   // guards the fields up to queueSource
        std::deque<Message> messages;
        uint64_t nextSequence = 0;
        uint64_t dispatchCutoff = noCutoff;   // while dispatchPendingMessages() runs, the first sequence posted after it began
        bool stopRequested = false;
        int loopsRunning = 0;   // run(), runUntil() and pumpFor() calls in progress
        GSource* queueSource = nullptr;   // attached for the life of the process

        std::atomic<std::thread::id> messageThread {};

        // [mutex held] True when the next message is one that another thread
        // posted after dispatchPendingMessages() began: it waits, with
        // everything behind it, until that call has returned.
        bool nextMessageIsHeld() const
        {
            return ! messages.empty() && messages.front().sequence >= dispatchCutoff
                     && ! messages.front().fromMessageThread;
        }

        // Used only on the message thread, by dispatchPendingMessages().
        uint64_t numCallsMade = 0;
        int dispatchDepth = 0;
        std::vector<std::pair<GSource*, gint64>> deferredTimers;   // each holds a source reference

        WakeUpHandlers wakeUps;
    };

    // Never destroyed: posted work and timers may still be around while
    // static objects are torn down at exit.
    Loop& getLoop()
    {
        static Loop* loop = new Loop();
        return *loop;
    }

    // Held while any timer callback runs, and while a timer's state changes;
    // recursive so that a callback may clear its own timer or start others.
    std::recursive_mutex& getTimerLock()
    {
        static auto* lock = new std::recursive_mutex();
        return *lock;
    }

    void claimMessageThread()
    {
        choc::messageloop::claimMessageThread (getLoop().messageThread);
    }

    void callWakeUpHandlers()
    {
        getLoop().wakeUps.callAll();
    }

    //==============================================================================
    // The queue source: ready (ready time 0) while the queue holds anything
    // that may run now. While dispatchPendingMessages() runs, a function that
    // another thread posted after it began waits, with everything behind it,
    // until that call has returned: threads that keep posting cannot keep
    // the call from ending.
    gboolean dispatchQueue (GSource*, GSourceFunc, gpointer)
    {
        auto& loop = getLoop();
        std::function<void()> message;

        {
            std::lock_guard<std::mutex> l (loop.mutex);

            if (! loop.messages.empty() && ! loop.nextMessageIsHeld())
            {
                message = std::move (loop.messages.front().function);
                loop.messages.pop_front();
            }

            if (loop.messages.empty() || loop.nextMessageIsHeld())
                g_source_set_ready_time (loop.queueSource, -1);
        }

        if (message)
        {
            ++loop.numCallsMade;
            callCatchingExceptions (message);
        }

        return G_SOURCE_CONTINUE;
    }

    GSourceFuncs queueSourceFuncs = { nullptr, nullptr, dispatchQueue, nullptr, nullptr, nullptr };

    Loop::Loop()
    {
        queueSource = g_source_new (&queueSourceFuncs, sizeof (QueueSource));
        g_source_set_name (queueSource, "choc::messageloop posted messages");
        g_source_set_priority (queueSource, G_PRIORITY_DEFAULT);
        g_source_set_can_recurse (queueSource, TRUE);
        g_source_set_ready_time (queueSource, -1);
        g_source_attach (queueSource, context);
    }

    //==============================================================================
    gint64 dueTime (uint32_t intervalMs)
    {
        return g_get_monotonic_time() + static_cast<gint64> (intervalMs) * 1000;
    }

    // [message thread, timer lock held] Sets the next call of a timer that has
    // just run. While dispatchPendingMessages() runs, a timer that becomes due
    // again waits until that call has returned, so that the call ends.
    void rescheduleAfterCall (GSource* source, gint64 due)
    {
        auto& loop = getLoop();

        if (loop.dispatchDepth > 0)
            loop.deferredTimers.emplace_back (g_source_ref (source), due);
        else
            g_source_set_ready_time (source, due);
    }

    // [message thread] Sets the cut-off from which other threads' posts are
    // held (Loop::noCutoff: none are) and returns the one it replaces.
    uint64_t setDispatchCutoff (uint64_t cutoff)
    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        auto previous = std::exchange (loop.dispatchCutoff, cutoff);

        if (! loop.messages.empty() && ! loop.nextMessageIsHeld())
            g_source_set_ready_time (loop.queueSource, 0);

        return previous;
    }

    // [message thread] At the end of dispatchPendingMessages(): held posts may run again.
    uint64_t releaseHeldMessages()
    {
        return setDispatchCutoff (Loop::noCutoff);
    }

    void releaseDeferredTimers()
    {
        auto& loop = getLoop();
        auto deferred = std::move (loop.deferredTimers);
        loop.deferredTimers = {};

        {
            std::lock_guard<std::recursive_mutex> l (getTimerLock());

            for (auto& [source, due] : deferred)
                if (! g_source_is_destroyed (source))
                    g_source_set_ready_time (source, due);
        }

        for (auto& [source, due] : deferred)
            g_source_unref (source);
    }

    gboolean dispatchTimer (GSource* source, GSourceFunc, gpointer)
    {
        std::function<bool()> finished;   // destroyed after the timer lock is released
        auto& timerSource = *reinterpret_cast<TimerSource*> (source);
        g_source_set_ready_time (source, -1);

        std::lock_guard<std::recursive_mutex> l (getTimerLock());
        auto state = timerSource.state;

        if (state == nullptr || ! state->active.load() || ! state->callback)
            return G_SOURCE_REMOVE;

        bool again = false;
        state->running = true;
        ++getLoop().numCallsMade;

        callCatchingExceptions ([&] { again = state->callback(); });

        state->running = false;

        if (again && state->active.load())
        {
            rescheduleAfterCall (source, dueTime (state->intervalMs));
            return G_SOURCE_CONTINUE;
        }

        state->active.store (false);
        finished = std::move (state->callback);
        state->callback = {};
        return G_SOURCE_REMOVE;
    }

    void finaliseTimer (GSource* source)
    {
        std::shared_ptr<Timer::State> state;

        {
            std::lock_guard<std::recursive_mutex> l (getTimerLock());
            auto& timerSource = *reinterpret_cast<TimerSource*> (source);
            state = std::move (timerSource.state);
            timerSource.state.~shared_ptr();
        }
    }

    GSourceFuncs timerSourceFuncs = { nullptr, nullptr, dispatchTimer, finaliseTimer, nullptr, nullptr };

    // Makes and attaches the source of a new timer; with keepReference, the
    // state keeps a reference to it (a Timer object, which may clear it).
    void startTimer (const std::shared_ptr<Timer::State>& state, bool keepReference)
    {
        {
            std::lock_guard<std::recursive_mutex> l (getTimerLock());
            auto* source = g_source_new (&timerSourceFuncs, sizeof (TimerSource));
            new (&reinterpret_cast<TimerSource*> (source)->state) std::shared_ptr<Timer::State> (state);
            g_source_set_name (source, "choc::messageloop timer");
            g_source_set_priority (source, G_PRIORITY_DEFAULT);
            g_source_set_ready_time (source, dueTime (state->intervalMs));
            g_source_attach (source, getLoop().context);

            if (keepReference)
                state->source = source;
            else
                g_source_unref (source);
        }

        callWakeUpHandlers();
    }

    //==============================================================================
    bool consumeStopRequest()
    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        return std::exchange (loop.stopRequested, false);
    }

    gboolean dispatchDeadline (GSource*, GSourceFunc, gpointer)
    {
        return G_SOURCE_REMOVE;
    }

    GSourceFuncs deadlineSourceFuncs = { nullptr, nullptr, dispatchDeadline, nullptr, nullptr, nullptr };

    bool runLoop (const std::function<bool()>* condition, std::chrono::steady_clock::time_point deadline)
    {
        claimMessageThread();
        auto& loop = getLoop();
        const bool limited = deadline != std::chrono::steady_clock::time_point::max();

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
        // waits), timers must keep their times here: nothing is deferred
        // until this loop returns.
        struct NotDispatching
        {
            explicit NotDispatching (Loop& l) : loop (l), savedDepth (std::exchange (l.dispatchDepth, 0))
            {
                releaseDeferredTimers();
                savedCutoff = releaseHeldMessages();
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

        // A source that only wakes the loop when the time is up.
        struct Deadline
        {
            GSource* source = nullptr;
            ~Deadline()  { if (source != nullptr) { g_source_destroy (source); g_source_unref (source); } }
        } wake;

        if (limited)
        {
            auto remaining = std::chrono::duration_cast<std::chrono::microseconds> (deadline - std::chrono::steady_clock::now());
            wake.source = g_source_new (&deadlineSourceFuncs, sizeof (GSource));
            g_source_set_ready_time (wake.source, g_get_monotonic_time() + std::max<gint64> (0, remaining.count()));
            g_source_attach (wake.source, loop.context);
        }

        for (;;)
        {
            if (condition != nullptr && (*condition)())
                return true;

            if (consumeStopRequest() || (limited && std::chrono::steady_clock::now() >= deadline))
                return condition != nullptr && (*condition)();

            g_main_context_iteration (loop.context, TRUE);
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

        if (! loop.nextMessageIsHeld())
            g_source_set_ready_time (loop.queueSource, 0);
    }

    callWakeUpHandlers();
}

void run()
{
    runLoop (nullptr, std::chrono::steady_clock::time_point::max());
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

    g_main_context_wakeup (loop.context);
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
    const auto start = std::chrono::steady_clock::now();

    // Every callback catches its own exceptions, so nothing leaves this loop.
    if (loop.dispatchDepth++ == 0)
    {
        std::lock_guard<std::mutex> l (loop.mutex);
        loop.dispatchCutoff = loop.nextSequence;
    }

    bool workLeft = false;

    while (g_main_context_iteration (loop.context, FALSE))
    {
        if (timeLimit != std::chrono::milliseconds::max() && std::chrono::steady_clock::now() - start >= timeLimit)
        {
            workLeft = true;
            break;
        }
    }

    if (--loop.dispatchDepth == 0)
    {
        releaseDeferredTimers();
        releaseHeldMessages();
    }

    // Work cut off by the time limit asks for another dispatch, as a post does.
    if (workLeft)
        callWakeUpHandlers();

    return static_cast<uint32_t> (loop.numCallsMade - callsBefore);
}

bool runUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeLimit)
{
    return runLoop (&condition, std::chrono::steady_clock::now() + timeLimit);
}

void pumpFor (std::chrono::milliseconds duration)
{
    runLoop (nullptr, std::chrono::steady_clock::now() + duration);
}

void clearPendingMessages()
{
    claimMessageThread();
    std::deque<Loop::Message> dropped;

    {
        auto& loop = getLoop();
        std::lock_guard<std::mutex> l (loop.mutex);
        dropped.swap (loop.messages);
        g_source_set_ready_time (loop.queueSource, -1);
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

    startTimer (state, true);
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
    GSource* source = nullptr;

    {
        // Waits for a callback running on another thread to return.
        std::lock_guard<std::recursive_mutex> l (getTimerLock());
        s->active.store (false);

        if (! s->running)
        {
            released = std::move (s->callback);
            s->callback = {};
        }

        source = std::exchange (s->source, nullptr);

        if (source != nullptr)
            g_source_destroy (source);
    }

    if (source != nullptr)
        g_source_unref (source);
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

    startTimer (state, false);
}

} // namespace choc::messageloop
