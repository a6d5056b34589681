#pragma once

// The waveform meter: the extremes of the driven and of the clipped signal
// over each window of base frames, one event every W + 1 frames.
//
// A free function over the meter's state, which lives inside the variant.
// Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/OutputEventList.h"

#include <cstdint>

namespace pentamor::dsp
{

struct WaveformState
{
    float drivenMax, drivenMin, clippedMin, clippedMax;
    int32_t windowLength;
    int32_t counter;
    int32_t phase;          // 0 before the first frame, 3 seeds a window, 1 and 2 extend it
};

/// numFrames frames of driven and clipped (stereo); events (16 bytes: driven
/// min and max, clipped min and max) go to `events`.
void runWaveformMeter (WaveformState&, double fs, const float* driven, const float* clipped,
                       int numFrames, OutputEventList<16>& events) noexcept;

} // namespace pentamor::dsp
