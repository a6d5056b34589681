#pragma once

// The block kernels of the signal chain: the clipper calls and the half-band
// stage runs of the oversampled clipper, dispatched once at load time to
// eight-lane AVX2 forms when the CPU has it, else to four-lane baseline
// forms. Both give bit-identical results.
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

/// Runs `count` clipper calls (ClipKernel.h): x one stereo frame per call,
/// t one knee per call, clipped frames to y, diff frames to d. Returns the
/// larger of runningMaximum and the largest |diff|. All four buffers need
/// slack for 4 calls past count.
float clipCalls (const float* x, const float* t, float* y, float* d, int count, float runningMaximum) noexcept;

/// True when the eight-lane forms are in use.
bool kernelsUseAvx2() noexcept;

/// For tests: uses the baseline forms from now on (true), or the forms the
/// CPU allows (false). Not for use while another thread runs the kernels.
void forceBaselineKernels (bool) noexcept;

/// The eight-lane forms themselves (KernelsAvx2.cpp); call only when the CPU
/// has AVX2.
namespace avx2
{
    void upsampleStereoAndMono (StereoHalfbandState&, const float*, float*, MonoHalfbandState&, const float*, float*, int) noexcept;
    void downsampleStereoPairInPlace (StereoHalfbandState&, float*, StereoHalfbandState&, float*, int, int) noexcept;
    float clipCalls (const float*, const float*, float*, float*, int, float) noexcept;
}

/// The four-lane forms, available everywhere.
namespace sse
{
    void upsampleStereoAndMono (StereoHalfbandState&, const float*, float*, MonoHalfbandState&, const float*, float*, int) noexcept;
    void downsampleStereoPairInPlace (StereoHalfbandState&, float*, StereoHalfbandState&, float*, int, int) noexcept;
    float clipCalls (const float*, const float*, float*, float*, int, float) noexcept;
}

} // namespace pentamor::dsp
