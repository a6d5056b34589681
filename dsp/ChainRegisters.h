#pragma once

// The allpass chain step of the half-band stages on a whole vector of lanes,
// shared by the four-lane forms (Simd.h, Kernels.cpp) and the eight-lane forms
// (KernelsAvx2.cpp). Every lane performs exactly the float32 operations of
// allpassChainStep() in Nodes.h, in the same order, so all forms give
// bit-identical results.
//
// This header is also compiled with -mavx2 (in KernelsAvx2.cpp), so it holds
// only this template and includes nothing: an inline function compiled for
// AVX2 there could otherwise be the copy the linker keeps for every other
// file. The eight-lane instantiation is made only in KernelsAvx2.cpp, the
// four-lane one never there.
//
// Allocation-free and lock-free: safe on the audio thread.

namespace pentamor::dsp::simd
{

/// Memories of one allpass chain per lane, held in registers while a run of
/// samples goes through it: mj = memory j of every lane (memory 0 the
/// previous chain input, 1 and 2 the previous outputs of sections 1 and 2,
/// 3 the previous chain output). `Vector` is a GCC/Clang float vector type.
template <typename Vector>
struct ChainRegisters
{
    Vector m0, m1, m2, m3;

    /// One allpass chain step on every lane; ca, cb, cc per lane.
    inline Vector step (Vector x, Vector ca, Vector cb, Vector cc) noexcept
    {
        Vector s1 = (x - m1) * ca + m0;
        Vector s2 = (s1 - m2) * cb + m1;
        Vector s3 = (s2 - m3) * cc + m2;
        m0 = x;
        m1 = s1;
        m2 = s2;
        m3 = s3;
        return s3;
    }

    /// The registers from load (j), which gives memory j of every lane.
    template <typename Load>
    static inline ChainRegisters loadEach (Load&& load) noexcept
    {
        return { load (0), load (1), load (2), load (3) };
    }

    /// Hands memory j of every lane to store (j, mj), for j = 0 to 3.
    template <typename Store>
    inline void storeEach (Store&& store) const noexcept
    {
        store (0, m0);
        store (1, m1);
        store (2, m2);
        store (3, m3);
    }
};

} // namespace pentamor::dsp::simd
