#pragma once

// The true-peak meter: the wet signal upsampled to 4 fs through two half-band
// stages, its peak held for 5 s above a -30 dB floor; a report (in dB) on
// every new peak above the floor and whenever the hold expires.
//
// Free functions over the meter's state, which lives inside the variant.
// Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/Nodes.h"
#include "dsp/OutputEventList.h"

#include <cstdint>

namespace pentamor::dsp
{

struct PeakMeterState
{
    float floor;
    float heldPeak;
    float runningMaximum;
    int32_t holdLength;
    int32_t holdCounter;
    int32_t initialised;
};

struct TruePeakMeterState
{
    PeakMeterState peak;
    StereoHalfbandState up1, up2;
};

/// numFrames frames of the wet signal (stereo); reports (4 bytes of dB) go
/// to `events`, stamped with the base frame.
void runTruePeakMeter (TruePeakMeterState&, double fs, const float* wet, int numFrames,
                       OutputEventList<4>& events) noexcept;

/// A true-peak reset: forgets the held peak and the running maximum.
inline void resetTruePeak (TruePeakMeterState& s) noexcept
{
    s.peak.heldPeak = 0.0f;
    s.peak.runningMaximum = 0.0f;
}

} // namespace pentamor::dsp
