#pragma once

// The OutputMixer node: output gain with optional gain compensation, the
// "diff" and "bypass" crossfades, and the wet signal the meters measure.
//
// Free functions over the node's state, which lives inside the variant.
// Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/Nodes.h"

#include <cstdint>

namespace pentamor::dsp
{

struct OutputMixerState
{
    LinearSmoother outputGain;
    float bypassMix;
    float diffMix;
    float mixStep;
    bool gainCompensation, bypass, diff;
    int32_t initialised;
};

/// The switches of the current block.
struct MixerSwitches
{
    bool gainCompensation, bypass, diff;
};

/// The base-rate signals the mixer reads (stereo interleaved, except the
/// input gain: one value per frame) and writes.
struct MixerBlock
{
    const float* dry;         // the input frames, before the input gain
    const float* clipped;
    const float* diff;
    const float* inputGain;
    float* wet;               // clipped * gain: what the meters measure
    float* out;
};

/// Runs numFrames frames with the block's switches; fs gives the mix rate on
/// the first block after a reset.
void runOutputMixer (OutputMixerState&, MixerSwitches, double fs, const MixerBlock&, int numFrames) noexcept;

} // namespace pentamor::dsp
