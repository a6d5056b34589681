// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::messageloop: the message thread and its queue of posted work.
//
// On macOS this contract is served by the main dispatch queue. Here it is a
// process-wide queue that runs on whichever thread called initialise() (or
// run()/pump*()): that thread is "the message thread", and posted functions
// and timer callbacks run there, one at a time, only while it runs or pumps
// the loop. A host application calls run(); tests and our command-line host
// pump it with runUntil(), pumpFor() or dispatchPendingMessages().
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

/// Makes run() (and a pump in progress) return after the current message.
/// [any thread]
void stop();

//==============================================================================
// Pumping helpers for tests and the command-line host. They dispatch on the
// calling thread, which becomes the message thread if none was recorded.
// Calling them from any other thread than the message thread is an error
// (std::logic_error).

/// Runs every posted message, including messages those post in turn, and
/// every timer that was due when the call started; returns how many calls
/// were made. (A message that always posts itself again keeps it running.)
/// [message thread]
uint32_t dispatchPendingMessages();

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
