#pragma once

// The block kernels of the signal chain: the clipper calls and the half-band
// stage runs of the oversampled clipper, dispatched once at load time to
// eight-lane AVX2 forms when the CPU has it, else to four-lane baseline
// forms. Both give bit-identical results.
// Allocation-free and lock-free: safe on the audio thread.

#include "dsp/Nodes.h"

namespace pentamor::dsp
{

/// The up cascade of one chunk: `frames` stereo frames at `in` and as many
/// knee values at `monoIn` go up through `stages` stages (stereo[i] and
/// mono[i] for stage i); stage i writes buffers[i & 1] and knees[i & 1], so
/// the last stage's output is in buffers[(stages - 1) & 1].
struct UpCascade
{
    StereoHalfbandState* stereo;
    MonoHalfbandState* mono;
    const float* in;
    const float* monoIn;
    float* buffers[2];
    float* knees[2];
    int frames;
    int stages;
};

/// The down cascade of one chunk, in place: the frames << stages stereo
/// frames in a and in b come down through `stages` stages each (a[i], b[i]
/// for stage i, the first fed at the highest rate) to `frames` frames at the
/// start of each buffer.
struct DownCascade
{
    StereoHalfbandState* stateA;
    StereoHalfbandState* stateB;
    float* a;
    float* b;
    int frames;
    int stages;
};

/// Runs both cascades (either may be null), interleaved (CascadeKernel.h).
/// The two must not share a buffer or a state.
void runCascades (const UpCascade* up, const DownCascade* down) noexcept;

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
    float clipCalls (const float*, const float*, float*, float*, int, float) noexcept;
    void runCascades (const UpCascade*, const DownCascade*) noexcept;
}

/// The four-lane forms, available everywhere.
namespace sse
{
    float clipCalls (const float*, const float*, float*, float*, int, float) noexcept;
    void runCascades (const UpCascade*, const DownCascade*) noexcept;
}

} // namespace pentamor::dsp
