// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::messageloop: the message thread and its queue of posted work.
//
// On macOS this contract is served by the main dispatch queue. Here it has
// two implementations, one per program (chosen in CMake): our own queue,
// timer list and eventfd (choc_MessageLoop.cpp; the plug-in's loop when its
// editor runs in the editor process, so that the module needs no GLib), and
// GLib's default main context (choc_MessageLoopGLib.cpp; the editor program,
// and the plug-in when its editor runs in the host's process), where posted
// functions, timers and the events of GTK and WebKitGTK are all sources of
// that context. Either way they run on the one thread that runs the loop,
// "the message thread" (the thread that called initialise(), or else the
// first to run or pump the loop). Posted functions run one at a time in the
// order posted. Nothing runs unless that thread runs the loop: a host
// application calls run(); tests and our command-line host pump it with
// runUntil(), pumpFor() or dispatchPendingMessages(); a plug-in has its host
// call it back on the main thread (see addWakeUpHandler) and then calls
// dispatchPendingMessages(). With the GLib implementation, a host that
// iterates GLib's default context on its main thread itself dispatches this
// work too; with ours, nothing but these calls does.
//
// Nothing here may be used from the audio thread: posting and timers take a
// short lock and allocate. Audio code hands work to a TaskThread instead,
// which then posts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace choc::messageloop
{

/// Records the calling thread as the message thread. Call it once, early,
/// on the thread that will run or pump the loop.
void initialise();

/// True only on the message thread; false on every thread before
/// initialise(), run() or a pump call. [any thread]
bool callerIsOnMessageThread();

/// Queues a function to run later on the message thread and returns at once.
/// Functions run one at a time in the order they were posted, from all
/// threads together; a post from the message thread never runs inline.
/// An exception thrown by a posted function is caught and dropped.
/// [any thread but the audio thread]
void postMessage (std::function<void()>);

/// Runs the loop on the calling thread (which becomes the message thread)
/// until stop() is called. [message thread]
void run();

/// Makes run() (and a runUntil() or pumpFor() in progress) return after the
/// current message. It ends only a loop that is running: a stop() while no
/// loop runs does nothing, so it cannot cut short a later, unrelated loop.
/// dispatchPendingMessages() neither honours nor clears it. [any thread]
void stop();

//==============================================================================
// Pumping helpers for tests and the command-line host. They dispatch on the
// calling thread, which becomes the message thread if none was recorded.
// Calling them from any other thread than the message thread is an error
// (std::logic_error).

/// Iterates the loop without blocking until nothing is pending: runs every
/// posted message, including messages those post in turn, every timer that
/// was due when the call started (and, with the GLib implementation, every
/// ready event of GTK and WebKitGTK);
/// returns how many posted messages and timer calls were made. A timer that
/// becomes due again meanwhile waits for the next call, and so does a
/// message that another thread posts meanwhile (with whatever is queued
/// behind it), so that threads that keep posting cannot keep the call from
/// returning. (A message that always posts itself again keeps it running.)
/// [message thread]
uint32_t dispatchPendingMessages();

/// As dispatchPendingMessages(), but it also returns once the time limit has
/// passed, even while work keeps arriving: a host's main thread gets back to
/// its own work when the threads that post outpace it. Work left when the
/// time is up calls the wake-up handlers, as a post does. [message thread]
uint32_t dispatchPendingMessages (std::chrono::milliseconds timeLimit);

/// Runs the loop until condition() returns true (checked before waiting and
/// after every dispatched call), until the time limit has passed, or until
/// stop(). Returns the condition's last answer. [message thread]
bool runUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeLimit);

/// Runs the loop for the given time (or until stop()). [message thread]
void pumpFor (std::chrono::milliseconds duration);

/// Drops every posted message that has not yet run, without running it;
/// for tests that must not leak work into the next test. [message thread]
void clearPendingMessages();

//==============================================================================
/// Wake-up handlers tell whoever drives the loop that there is work for the
/// message thread: a plug-in installs one that asks its host for a callback
/// on the main thread, which then calls dispatchPendingMessages().
///
/// Every handler is called after each postMessage() and after each start of
/// a Timer or setTimeout(), on the posting thread (any thread but the audio
/// thread, since posting is not allowed there), before the post returns.
/// Handlers must be quick, must not post or start timers themselves, and
/// must not wait for a thread that may be removing a handler. An exception
/// from a handler is caught and reported. A timer's repeated calls and the
/// web view's own events call no handler: a driver that has work of those
/// kinds pumps the loop on a regular tick as well.
///
/// Returns an ID for removeWakeUpHandler (never 0; an empty function gives 0
/// and is not added). [any thread but the audio thread]
int addWakeUpHandler (std::function<void()>);

/// Removes a handler; once this returns, it is not being called on any
/// thread and will not be called again. An unknown ID does nothing.
/// [any thread but the audio thread, never from inside a handler]
void removeWakeUpHandler (int handlerID);

//==============================================================================
/// A repeating callback on the message thread.
///
/// The first call comes one interval after construction; after each call that
/// returns true the next one comes one interval after that call has ended;
/// returning false stops the timer. clear(), destruction or move-assigning
/// another Timer over it stops it, and a call already due then does nothing.
/// A running callback holds a global timer lock, so stopping a timer on
/// another thread waits until its callback has returned; a callback may stop
/// or destroy its own timer. The Timer owns its callback. Move-only.
struct Timer
{
    Timer() = default;

    /// Starts a timer. [any thread but the audio thread]
    Timer (uint32_t intervalMilliseconds, std::function<bool()> callback);

    Timer (Timer&&) = default;
    Timer& operator= (Timer&&);
    Timer (const Timer&) = delete;
    Timer& operator= (const Timer&) = delete;
    ~Timer();

    /// Stops the timer and releases its callback. [any thread but the audio thread]
    void clear();

    /// True while the timer has not been stopped or cleared.
    explicit operator bool() const;

    struct State;

private:
    std::shared_ptr<State> state;
};

/// Calls the function once on the message thread after the interval.
/// [any thread but the audio thread]
void setTimeout (uint32_t intervalMilliseconds, std::function<void()>);

} // namespace choc::messageloop
