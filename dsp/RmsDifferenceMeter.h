#pragma once

// The RMS-difference meter: the level of the wet signal against the dry
// input, each through a 2 Hz one-pole lowpass, in dB / 16, one event every
// W + 1 base frames.
//
// A free function over the meter's state, which lives inside the variant.
// Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/OutputEventList.h"

#include <cstdint>

namespace pentamor::dsp
{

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

/// numFrames frames of dry and wet (stereo); events (the level difference in
/// dB / 16, 4 bytes) go to `events`.
void runRmsDifferenceMeter (RmsDifferenceState&, double fs, const float* dry, const float* wet,
                            int numFrames, OutputEventList<4>& events) noexcept;

} // namespace pentamor::dsp
