#pragma once

#include <cstdint>

/// The abstract interface of every oversampling variant of the signal chain
/// (Main_o1x ... Main_o256x). It has no data of its own.
///
/// A variant is not thread-safe: it is created and initialised on the thread
/// that builds the patch and from then on driven by one thread at a time, the
/// thread that renders audio. No operation allocates, locks or fails; unknown
/// endpoint handles are ignored.
///
/// Limits the caller keeps to; the variants clamp rather than trust them:
///   - advance: 0 to 512 frames (a count of 0 or below does nothing, a
///     larger one processes 512);
///   - setInputFrames: frames + frames to clear at most 512 (clamped to the
///     buffer);
///   - copyOutputFrames: at most 512 frames (clamped);
///   - readOutputEvent / getOutputEventType: index below min(count, 32)
///     (an index of 32 or more reads nothing and returns 0).
///
/// Threads: initialise may run on the thread that builds the patch; every
/// other call comes from the audio thread. One thread at a time.
class VeskProcessor
{
public:
    virtual ~VeskProcessor() = default;

    /// [message thread or audio thread] Stores the session ID and sample
    /// rate, then calls reset().
    virtual void initialise (int32_t sessionID, double frequency) = 0;
    // [audio thread] for everything below.

    /// Clears the whole processing state (filters, meters, ramps, event lists).
    virtual void reset() = 0;
    /// Runs the graph on the first `frames` staged input frames.
    virtual void advance (int32_t frames) = 0;
    /// Endpoint 10 ("out"): copies numFrames interleaved stereo frames to dest,
    /// then zeroes them in the output buffer.
    virtual void copyOutputFrames (uint32_t endpoint, void* dest, uint32_t numFrames) = 0;
    /// The program has no value outputs: does nothing.
    virtual void copyOutputValue (uint32_t endpoint, void* dest) = 0;
    /// Events pushed on endpoint 11..15 since the last resetOutputEventCount
    /// (may exceed 32; only the first 32 are stored).
    virtual uint32_t getNumOutputEvents (uint32_t endpoint) = 0;
    virtual void resetOutputEventCount (uint32_t endpoint) = 0;
    /// Always 0 in this program.
    virtual uint32_t getOutputEventType (uint32_t endpoint, uint32_t index) = 0;
    /// Copies the payload (16 bytes for endpoint 11, 4 for 12..15) and returns
    /// the event's frame index within the advance call that produced it.
    virtual uint32_t readOutputEvent (uint32_t endpoint, uint32_t index, uint8_t* dest) = 0;
    /// Parameter and control events (handles 2, 3, 4 float32 dB; 9 int32).
    virtual void addEvent (uint32_t endpoint, uint32_t typeIndex, const uint8_t* data) = 0;
    /// Bool values (handles 6, 7, 8); the frame count is not used.
    virtual void setValue (uint32_t endpoint, const void* data, int32_t frames) = 0;
    /// Stages numFrames interleaved stereo frames and zeroes the next
    /// numTrailingFramesToClear frames of the input buffer.
    virtual void setInputFrames_in (const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear) = 0;
    /// Endpoint 1 ("in") goes to setInputFrames_in; any other is ignored.
    virtual void setInputFrames (uint32_t endpoint, const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear) = 0;
};
