#pragma once

// The body of the clipper kernel: the soft-knee curve and the distortion
// meter's running maximum over a run of clipper calls, in one pass. It is
// compiled twice: four lanes wide for the baseline path (Kernels.cpp) and
// eight lanes wide with AVX2 (KernelsAvx2.cpp), each with its own tanh.
//
// Why it is shaped this way:
//  - One pass over the buffers, in tiles of 16 vectors: each value is
//    clipped, its diff stored and its |diff| folded into the running maximum
//    while the tile is in the first-level cache; the tanh calls get a pass
//    of their own within the tile (below).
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

    // The lanes whose |diff| counts: all but those past the last call.
    const int numVectors = (count + callsPerVector - 1) / callsPerVector;
    Mask all, lastValid;
    for (int i = 0; i < lanes; ++i)
    {
        all[i] = -1;
        lastValid[i] = i < 2 * (count - (numVectors - 1) * callsPerVector) ? -1 : 0;
    }

    // Stores one vector's results and folds its |diff| into the maximum.
    auto finish = [&] (int v, Vector xv, Vector yv)
    {
        const Vector dv = xv - yv;   // NaN for a non-finite input, as in the scalar form
        store (y + 2 * callsPerVector * v, yv);
        store (d + 2 * callsPerVector * v, dv);

        Vector magnitude;
        Mask bits;
        std::memcpy (&bits, &dv, sizeof (bits));
        bits &= absMask;
        std::memcpy (&magnitude, &bits, sizeof (bits));
        const Mask valid = v == numVectors - 1 ? lastValid : all;
        largest = (valid & (magnitude > largest)) ? magnitude : largest;
    };

    // A tile of vectors at a time, in three short passes over it: a vector
    // with every value within the knee is done in the first; the others get
    // their tanh arguments there, their tanh calls in the second and their
    // results in the third. The tanh is a call into the C library, across
    // which every vector register is lost; with the calls in a pass of their
    // own nothing else is live across them, while the tile stays in the
    // first-level cache.
    constexpr int tileVectors = 16;
    alignas (32) float tile[tileVectors * lanes];

    for (int first = 0; first < numVectors; first += tileVectors)
    {
        const int end = first + tileVectors < numVectors ? first + tileVectors : numVectors;
        uint32_t beyond = 0;   // bit k: vector first + k has a value beyond the knee

        for (int v = first; v < end; ++v)
        {
            const Vector xv = load (x + 2 * callsPerVector * v);
            const Vector tv = loadKnees (t + callsPerVector * v);
            const Mask below = xv < -tv;

            if (anyLane (below | (xv > tv)))
            {
                beyond |= 1u << (v - first);
                Vector arg = (below ? xv + tv : xv - tv) / (one - tv);
                arg = arg > limit ? limit : (arg < minusLimit ? minusLimit : arg);   // NaN passes
                store (tile + lanes * (v - first), arg);
            }
            else
            {
                finish (v, xv, xv);
            }
        }

        for (uint32_t pending = beyond; pending != 0; pending &= pending - 1)
        {
            float* p = tile + lanes * __builtin_ctz (pending);
            store (p, tanhOf (load (p)));
        }

        for (uint32_t pending = beyond; pending != 0; pending &= pending - 1)
        {
            const int k = __builtin_ctz (pending), v = first + k;
            const Vector xv = load (x + 2 * callsPerVector * v);
            const Vector tv = loadKnees (t + callsPerVector * v);
            const Mask below = xv < -tv;
            const Mask above = xv > tv;
            const Vector scaled = load (tile + lanes * k) * (one - tv);
            finish (v, xv, below ? scaled - tv : (above ? scaled + tv : xv));
        }
    }

    // The maximum of non-negative values does not depend on their order.
    for (int i = 0; i < lanes; ++i)
        runningMaximum = largest[i] > runningMaximum ? largest[i] : runningMaximum;

    return runningMaximum;
}

} // namespace
} // namespace pentamor::dsp::kernels
