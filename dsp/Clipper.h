#pragma once

// The Clipper node: the soft-knee curve on every clipper call and the
// distortion meter over them. At factor 1 it runs once per base frame; in
// the oversampled variants N times per base frame, on the upsampled signal
// and knee (OversampledClipper.h).
//
// Free functions over the node's state, which lives inside the variant.
// Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/OutputEventList.h"

#include <cstdint>

namespace pentamor::dsp
{

struct ClipperState
{
    int32_t windowLength;    // W, in clipper calls
    int32_t countdown;       // calls left until the next distortion event
    float runningMaximum;    // of |diff| over both channels
    int32_t initialised;
};

/// The lists the distortion meter appends to: the level (handle 12) and the
/// console message that comes with each (handle 15).
struct ClipperEvents
{
    OutputEventList<4>& distortionLevel;
    OutputEventList<4>& console;
};

/// On the first block after a reset: the distortion window from the rate at
/// which the clipper is called (fs * N). Does nothing afterwards.
void prepareClipper (ClipperState&, double clipperRate) noexcept;

/// Runs `count` consecutive clipper calls: x holds one stereo frame per call,
/// t one knee value per call; the clipped frames go to y and the diff frames
/// to d. Call j belongs to base frame firstFrame + (j >> stageShift), which
/// stamps its events. The four buffers need room for 4 calls more, which are
/// computed and ignored.
void runClipper (ClipperState&, const float* x, const float* t, float* y, float* d,
                 int count, int firstFrame, int stageShift, ClipperEvents) noexcept;

} // namespace pentamor::dsp
