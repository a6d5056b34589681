#pragma once

// The half-band stage runs of the oversampled clipper, dispatched once at
// load time to an eight-lane AVX2 form when the CPU has it, else to the
// four-lane forms of Simd.h. Both give bit-identical results.
// Allocation-free and lock-free: safe on the audio thread.

#include "dsp/Nodes.h"

namespace pentamor::dsp
{

/// Upsamples n stereo frames (interleaved) to 2n frames through one stereo
/// stage, and n mono values to 2n values through one mono stage.
void upsampleStereoAndMono (StereoHalfbandState& stereo, const float* in, float* out,
                            MonoHalfbandState& mono, const float* monoIn, float* monoOut, int n) noexcept;

/// In place: frames 2j and 2j+1 of each buffer become frame j, for
/// j = first .. first + n - 1, each buffer through its own stereo stage.
void downsampleStereoPairInPlace (StereoHalfbandState& stateA, float* a,
                                  StereoHalfbandState& stateB, float* b, int first, int n) noexcept;

/// True when the eight-lane forms are in use.
bool kernelsUseAvx2() noexcept;

/// The eight-lane forms themselves (KernelsAvx2.cpp); call only when the CPU
/// has AVX2.
namespace avx2
{
    void upsampleStereoAndMono (StereoHalfbandState&, const float*, float*, MonoHalfbandState&, const float*, float*, int) noexcept;
    void downsampleStereoPairInPlace (StereoHalfbandState&, float*, StereoHalfbandState&, float*, int, int) noexcept;
}

/// The four-lane forms, available everywhere.
namespace sse
{
    void upsampleStereoAndMono (StereoHalfbandState&, const float*, float*, MonoHalfbandState&, const float*, float*, int) noexcept;
    void downsampleStereoPairInPlace (StereoHalfbandState&, float*, StereoHalfbandState&, float*, int, int) noexcept;
}

} // namespace pentamor::dsp
