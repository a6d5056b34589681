#pragma once

// The two thread roles of the patch runtime, made checkable: the message
// thread (the host's main thread, which runs the message loop) and the audio
// thread (whatever thread the host processes on). Every cross-thread entry
// says in its comment which thread calls it; these checks make that a debug
// assertion:
//
//   ORLO_ASSERT_MESSAGE_THREAD();              // [message thread] entries
//   ORLO_ASSERT_AUDIO_THREAD (audioRole);      // [audio thread] entries
//   ORLO_ASSERT_NOT_AUDIO_THREAD (audioRole);  // entries that may block or allocate
//
// With NDEBUG defined both macros compile to nothing, so release builds pay
// nothing; the queries below stay available (and cheap) in every build, and
// the layout of AudioThreadRole does not depend on NDEBUG.
//
// The message thread is the one recorded with recordMessageThread(), or,
// while none is recorded, the one that choc::messageloop reports as its own.
// The audio thread is a per-object role: the first caller of an object's
// audio-thread entry becomes its audio thread, until reset() (a host may
// restart processing on another thread after stop-processing). A host may
// drive different plug-in instances from different audio threads, so each
// object that has audio-thread entries owns its own AudioThreadRole.
//
// None of these checks locks, waits or allocates, so they are safe on the
// audio thread.

#include <atomic>
#include <cassert>
#include <thread>

namespace orlo::detail
{

/// Records the calling thread as the message thread, in place of the one the
/// message loop reports. A plug-in records the host's main thread at init.
/// [the thread being recorded]
void recordMessageThread() noexcept;

/// Forgets a recorded message thread; the message loop's answer holds again.
/// [message thread, or a test between cases]
void forgetMessageThread() noexcept;

/// True on the recorded message thread; with none recorded, true when
/// choc::messageloop::callerIsOnMessageThread() is. [any thread]
bool isMessageThread() noexcept;

//==============================================================================
/// The audio-thread role of one object (a performer, a plug-in instance).
class AudioThreadRole
{
public:
    AudioThreadRole() noexcept = default;
    AudioThreadRole (const AudioThreadRole&) = delete;
    AudioThreadRole& operator= (const AudioThreadRole&) = delete;

    /// True when the caller is this object's audio thread. The first caller
    /// after construction or reset() becomes the audio thread and gets true.
    /// [any thread]
    bool checkCaller() noexcept
    {
        const auto self = std::this_thread::get_id();
        std::thread::id expected {};

        if (thread.compare_exchange_strong (expected, self, std::memory_order_acq_rel))
            return true;

        return expected == self;
    }

    /// True when the caller is the recorded audio thread; false when none is
    /// recorded. Records nothing. [any thread]
    bool isAudioThread() const noexcept
    {
        return thread.load (std::memory_order_acquire) == std::this_thread::get_id();
    }

    /// Forgets the audio thread; the next caller of checkCaller() becomes it.
    /// Call when processing has stopped (the host's stop-processing), before
    /// it may restart on another thread. [any thread, while nobody processes]
    void reset() noexcept
    {
        thread.store (std::thread::id {}, std::memory_order_release);
    }

private:
    std::atomic<std::thread::id> thread {};
};

} // namespace orlo::detail

#ifndef NDEBUG
 #define ORLO_ASSERT_MESSAGE_THREAD()        assert (::orlo::detail::isMessageThread() && "must be called on the message thread")
 #define ORLO_ASSERT_AUDIO_THREAD(role)      assert ((role).checkCaller() && "must be called on the audio thread")
 #define ORLO_ASSERT_NOT_AUDIO_THREAD(role)  assert (! (role).isAudioThread() && "must not be called on the audio thread")
#else
 #define ORLO_ASSERT_MESSAGE_THREAD()        ((void) 0)
 #define ORLO_ASSERT_AUDIO_THREAD(role)      ((void) 0)
 #define ORLO_ASSERT_NOT_AUDIO_THREAD(role)  ((void) 0)
#endif
