#pragma once

// The scheduler of the half-band cascades around the clipper: the up cascade
// of one chunk of base frames runs interleaved, step for step, with the down
// cascade of the chunk before it. It is compiled twice, with the four-lane
// stage steps of the baseline path (Kernels.cpp) and the eight-lane ones of
// AVX2 (KernelsAvx2.cpp).
//
// Why it is shaped this way: one allpass step is a recursion through three
// sections, so a run of steps through one stage is bound by the latency of
// that recursion, not by the adders. The up and down cascades of two
// different chunks share nothing, so giving the CPU one step of each per
// iteration lets the two recursions overlap. Within each cascade every stage
// still runs over its samples in time order, and each stage only after the
// one before it, exactly as when the cascades run alone; each step performs
// the float32 operations of Nodes.h, so the results are the same bits.
//
// The two cascades have the same number of steps when their chunks have the
// same number of frames (N - 1 per frame each); whatever is left over runs
// alone.
//
// Internal linkage throughout (see ClipKernel.h). Allocation-free: safe on
// the audio thread.

#include "dsp/Kernels.h"

namespace pentamor::dsp::kernels
{
namespace
{

/// Where one stage of an up cascade reads and writes: its two states, its
/// input (the chunk for stage 0, the stage before's output after it) and its
/// output. Both widths' up stages build on it.
struct UpStageBuffers
{
    StereoHalfbandState* stereo = nullptr;
    MonoHalfbandState* mono = nullptr;
    const float* in = nullptr;
    const float* monoIn = nullptr;
    float* out = nullptr;
    float* monoOut = nullptr;

    /// Points at stage `stage` of w; returns its number of steps.
    int select (const UpCascade& w, int stage) noexcept
    {
        stereo = &w.stereo[stage];
        mono = &w.mono[stage];
        in = stage == 0 ? w.in : w.buffers[(stage - 1) & 1];
        monoIn = stage == 0 ? w.monoIn : w.knees[(stage - 1) & 1];
        out = w.buffers[stage & 1];
        monoOut = w.knees[stage & 1];
        return w.frames << stage;
    }
};

/// Where one stage of a down cascade works: its two states and the two
/// buffers it brings down in place. Both widths' down stages build on it.
struct DownStageBuffers
{
    StereoHalfbandState* stateA = nullptr;
    StereoHalfbandState* stateB = nullptr;
    float* a = nullptr;
    float* b = nullptr;

    /// Points at stage `stage` of w; returns its number of steps.
    int select (const DownCascade& w, int stage) noexcept
    {
        stateA = &w.stateA[stage];
        stateB = &w.stateB[stage];
        a = w.a;
        b = w.b;
        return w.frames << (w.stages - 1 - stage);
    }
};

/// Runs `up` and `down` (either may be null) to completion. UpStage and
/// DownStage provide begin (work, stage), which loads a stage's memories and
/// returns its number of steps, step (j) for the j-th step of the current
/// stage, and end(), which stores the memories back.
template <typename UpStage, typename DownStage>
inline void runCascades (const UpCascade* up, const DownCascade* down) noexcept
{
    UpStage u;
    DownStage d;
    const int upStages = up != nullptr ? up->stages : 0;
    const int downStages = down != nullptr ? down->stages : 0;
    int upStage = 0, downStage = 0, upPos = 0, downPos = 0, upCount = 0, downCount = 0;

    if (upStages > 0)    upCount = u.begin (*up, 0);
    if (downStages > 0)  downCount = d.begin (*down, 0);

    while (upStage < upStages || downStage < downStages)
    {
        const int upLeft = upStage < upStages ? upCount - upPos : 0;
        const int downLeft = downStage < downStages ? downCount - downPos : 0;

        if (upLeft > 0 && downLeft > 0)
        {
            const int m = upLeft < downLeft ? upLeft : downLeft;

            for (int k = 0; k < m; ++k)
            {
                u.step (upPos + k);
                d.step (downPos + k);
            }

            upPos += m;
            downPos += m;
        }
        else if (upLeft > 0)
        {
            for (int k = 0; k < upLeft; ++k)
                u.step (upPos + k);

            upPos += upLeft;
        }
        else if (downLeft > 0)
        {
            for (int k = 0; k < downLeft; ++k)
                d.step (downPos + k);

            downPos += downLeft;
        }

        if (upStage < upStages && upPos == upCount)
        {
            u.end();
            upPos = 0;

            if (++upStage < upStages)
                upCount = u.begin (*up, upStage);
        }

        if (downStage < downStages && downPos == downCount)
        {
            d.end();
            downPos = 0;

            if (++downStage < downStages)
                downCount = d.begin (*down, downStage);
        }
    }
}

} // namespace
} // namespace pentamor::dsp::kernels
