#pragma once

// Four-lane float32 vectors (GCC/Clang vector extensions) and the half-band
// stage memories in four-lane registers. Every lane performs exactly the float32
// operations of the scalar forms in Nodes.h, in the same order (no fused
// multiply-add: the project builds with -ffp-contract=off), so the results
// are bit-identical to them.
//
// Allocation-free and lock-free: safe on the audio thread.

#include "dsp/ChainRegisters.h"
#include "dsp/Nodes.h"

#include <cstddef>
#include <cstring>

#if defined (__x86_64__) || defined (__i386__)
 #include <xmmintrin.h>
 #define PENTAMOR_HAS_MXCSR 1
#endif

namespace pentamor::dsp::simd
{

typedef float v4 __attribute__ ((vector_size (16)));
typedef int v4i __attribute__ ((vector_size (16)));

inline v4 load4 (const float* p) noexcept            { v4 v; std::memcpy (&v, p, sizeof (v)); return v; }
inline void store4 (float* p, v4 v) noexcept         { std::memcpy (p, &v, sizeof (v)); }
inline v4 splat (float x) noexcept                   { return v4 { x, x, x, x }; }
inline void store2Low (float* p, v4 v) noexcept      { float t[2] = { v[0], v[1] }; std::memcpy (p, t, sizeof (t)); }

inline v4 swapHalves (v4 v) noexcept                 { return __builtin_shufflevector (v, v, 2, 3, 0, 1); }

/// Lane-wise a > b ? a : b, as maxOf() does for one float.
inline v4 maxOf (v4 a, v4 b) noexcept                { return a > b ? a : b; }
inline v4 absOf (v4 a) noexcept
{
    v4i bits;
    std::memcpy (&bits, &a, sizeof (a));
    bits &= v4i { 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff };
    std::memcpy (&a, &bits, sizeof (a));
    return a;
}

//==============================================================================
/// Memories of one half-band stage held in registers while a run of samples
/// goes through it: mj = memory j of {lane 0 .. lane 3}; step() runs the
/// allpass chain on all four lanes.
using StageRegisters = ChainRegisters<v4>;

/// Lanes {A left, A right, B left, B right}.
inline StageRegisters loadStereo (const StereoHalfbandState& s) noexcept
{
    return StageRegisters::loadEach ([&s] (int j) { return load4 (s.m[j]); });
}

inline void storeStereo (StereoHalfbandState& s, const StageRegisters& r) noexcept
{
    r.storeEach ([&s] (int j, v4 m) { store4 (s.m[j], m); });
}

/// Lanes {A, B, A, B}: the mono stage with its two paths side by side, the
/// upper two lanes a copy that is computed and discarded.
inline StageRegisters loadMono (const MonoHalfbandState& s) noexcept
{
    return StageRegisters::loadEach ([&s] (int j) { return v4 { s.m[j][0], s.m[j][1], s.m[j][0], s.m[j][1] }; });
}

inline void storeMono (MonoHalfbandState& s, const StageRegisters& r) noexcept
{
    r.storeEach ([&s] (int j, v4 m) { store2Low (s.m[j], m); });
}

inline constexpr v4 stereoA { halfband::c0, halfband::c0, halfband::c1, halfband::c1 };
inline constexpr v4 stereoB { halfband::c2, halfband::c2, halfband::c3, halfband::c3 };
inline constexpr v4 stereoC { halfband::c4, halfband::c4, halfband::c5, halfband::c5 };
inline constexpr v4 monoA { halfband::c0, halfband::c1, halfband::c0, halfband::c1 };
inline constexpr v4 monoB { halfband::c2, halfband::c3, halfband::c2, halfband::c3 };
inline constexpr v4 monoC { halfband::c4, halfband::c5, halfband::c4, halfband::c5 };

} // namespace pentamor::dsp::simd

namespace pentamor::dsp
{

/// Sets flush-to-zero and denormals-are-zero for the current thread while it
/// lives and restores the previous mode afterwards. Without it the filter
/// memories decay into subnormals after a signal stops, which makes silence
/// many times slower; subnormals only ever arise there, far below audibility.
class ScopedFlushDenormals
{
public:
#if PENTAMOR_HAS_MXCSR
    ScopedFlushDenormals() noexcept : saved (_mm_getcsr())    { _mm_setcsr (saved | 0x8040u); }
    ~ScopedFlushDenormals()                                   { _mm_setcsr (saved); }
private:
    unsigned saved;
#else
    ScopedFlushDenormals() noexcept {}
#endif

public:
    ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;
};

} // namespace pentamor::dsp
