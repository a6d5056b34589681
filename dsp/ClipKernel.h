#pragma once

// The body of the clipper kernel: the soft-knee curve and the distortion
// meter's running maximum over a run of clipper calls, in one pass. It is
// compiled twice: four lanes wide for the baseline path (Kernels.cpp) and
// eight lanes wide with AVX2 (KernelsAvx2.cpp), each with its own tanh.
//
// Why it is shaped this way:
//  - One pass: each value is loaded once, clipped, its diff stored and its
//    |diff| folded into the running maximum while it is still in a register.
//  - One division per vector: the branch of the curve only chooses the
//    numerator (x + t below the knee, x - t above it); x / r for the chosen
//    numerator is bit for bit what the scalar curve divides.
//  - tanh only for vectors with a value beyond the knee: a quiet passage
//    costs a compare and two stores per vector.
//  - The lower branch is tested first, as in the scalar curve: with a knee
//    below 0 (the upsampled knee rings there after a ramp to 0) a small
//    sample is both below -t and above t.
//
// Every lane performs the float32 operations of softKneeClip() in Nodes.h
// and the tanh of clipperTanh() (each lane's tanh depends only on its own
// input), so both widths give the results of the scalar forms.
//
// Everything here has internal linkage (an unnamed namespace), so that the
// AVX2 copy compiled into KernelsAvx2.cpp can never be the one the linker
// picks for the baseline file. Allocation-free: safe on the audio thread.

#include "dsp/Tanh.h"

#include <cstdint>
#include <cstring>

namespace pentamor::dsp::kernels
{
namespace
{

/// Runs `count` clipper calls: x holds one stereo frame per call, t one knee
/// value per call; the clipped frames go to y and the diff frames (x - y) to
/// d. Returns the largest of `runningMaximum` and every |diff| of the calls
/// (a NaN diff is skipped, as maxOf() does). x and t are read, and y and d
/// written, up to one vector past the last call: the buffers need that
/// slack. `Tanh` maps a vector of limited arguments to their tanh; `AnyLane`
/// tells whether a comparison result has any lane set (one movemask
/// instruction; a generic fold of the lanes would go through memory).
template <typename Vector, typename Tanh, typename AnyLane>
inline float clipCalls (const float* x, const float* t, float* y, float* d, int count,
                        float runningMaximum, Tanh&& tanhOf, AnyLane&& anyLane) noexcept
{
    constexpr int lanes = static_cast<int> (sizeof (Vector) / sizeof (float));
    constexpr int callsPerVector = lanes / 2;
    using Mask = decltype (Vector {} > Vector {});

    auto splat = [] (float v) { Vector r; for (int i = 0; i < lanes; ++i) r[i] = v; return r; };
    auto load = [] (const float* p) { Vector v; std::memcpy (&v, p, sizeof (v)); return v; };
    auto store = [] (float* p, Vector v) { std::memcpy (p, &v, sizeof (v)); };

    // The knee of call j goes to the lanes of both channels of call j.
    auto loadKnees = [] (const float* p)
    {
        typedef float Quad __attribute__ ((vector_size (16)));
        Quad q;
        std::memcpy (&q, p, sizeof (q));

        if constexpr (lanes == 8)
            return __builtin_shufflevector (q, q, 0, 0, 1, 1, 2, 2, 3, 3);
        else
            return __builtin_shufflevector (q, q, 0, 0, 1, 1);
    };

    const Vector one = splat (1.0f), limit = splat (clipperTanhLimit), minusLimit = splat (-clipperTanhLimit);
    const auto absMask = [&] { Mask m; for (int i = 0; i < lanes; ++i) m[i] = 0x7fffffff; return m; }();
    Vector largest = splat (runningMaximum);

    // One vector of calls; `valid` marks the lanes whose |diff| counts.
    auto clipVector = [&] (int call, Mask valid)
    {
        const Vector xv = load (x + 2 * call);
        const Vector tv = loadKnees (t + call);
        const Mask below = xv < -tv;
        const Mask above = xv > tv;
        Vector yv = xv;

        if (anyLane (below | above))
        {
            const Vector range = one - tv;
            Vector arg = (below ? xv + tv : xv - tv) / range;
            arg = arg > limit ? limit : (arg < minusLimit ? minusLimit : arg);   // NaN passes
            const Vector scaled = tanhOf (arg) * range;
            yv = below ? scaled - tv : (above ? scaled + tv : xv);
        }

        const Vector dv = xv - yv;   // NaN for a non-finite input, as in the scalar form
        store (y + 2 * call, yv);
        store (d + 2 * call, dv);

        Vector magnitude;
        Mask bits;
        std::memcpy (&bits, &dv, sizeof (bits));
        bits &= absMask;
        std::memcpy (&magnitude, &bits, sizeof (bits));
        largest = (valid & (magnitude > largest)) ? magnitude : largest;
    };

    Mask all;
    for (int i = 0; i < lanes; ++i)
        all[i] = -1;

    int call = 0;

    for (; call + callsPerVector <= count; call += callsPerVector)
        clipVector (call, all);

    if (call < count)
    {
        Mask valid;
        for (int i = 0; i < lanes; ++i)
            valid[i] = i < 2 * (count - call) ? -1 : 0;
        clipVector (call, valid);
    }

    // The maximum of non-negative values does not depend on their order.
    for (int i = 0; i < lanes; ++i)
        runningMaximum = largest[i] > runningMaximum ? largest[i] : runningMaximum;

    return runningMaximum;
}

} // namespace
} // namespace pentamor::dsp::kernels
