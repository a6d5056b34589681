#pragma once

// The start of the per-frame graph: the input-gain and knee ramps and the
// driven signal (the input frame times the input gain).
//
// A free function over the two ramps, which live inside the variant.
// Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/Nodes.h"

namespace pentamor::dsp
{

/// For numFrames frames: steps both ramps once per frame and writes their
/// values to gains and knees, and input * gain (stereo) to driven.
void runInputRamps (LinearSmoother& inputGain, LinearSmoother& knee, const float* input,
                    float* gains, float* knees, float* driven, int numFrames) noexcept;

} // namespace pentamor::dsp
