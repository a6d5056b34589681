#pragma once

// The waveform meter (the extremes of the driven and the clipped signal per
// window) and the RMS-difference meter (the level of the wet signal against
// the dry input, through 2 Hz one-pole lowpasses). Both count base frames:
// one event every W + 1 frames.
//
// Free functions over each meter's state, which lives inside the variant.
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

struct OnePoleLowpass
{
    float G;
    float s;
    int32_t mode;
};

struct RmsDifferenceState
{
    int32_t windowLength;
    OnePoleLowpass dryFilter, wetFilter;
    float dryLevel, wetLevel;
    int32_t counter;
    int32_t phase;          // 0 before the first frame, 2 opens a window, 1 within it
};

/// numFrames frames of driven and clipped (stereo); events (16 bytes: driven
/// min and max, clipped min and max) go to `events`.
void runWaveformMeter (WaveformState&, double fs, const float* driven, const float* clipped,
                       int numFrames, OutputEventList<16>& events) noexcept;

/// numFrames frames of dry and wet (stereo); events (the level difference in
/// dB / 16, 4 bytes) go to `events`.
void runRmsDifferenceMeter (RmsDifferenceState&, double fs, const float* dry, const float* wet,
                            int numFrames, OutputEventList<4>& events) noexcept;

} // namespace pentamor::dsp
