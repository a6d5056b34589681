// Eight-lane forms of the block kernels, built with -mavx2 and only called
// after a run-time check that the CPU has AVX2. Each pair of independent
// four-lane recursions of Simd.h becomes one eight-lane recursion with
// exactly the same float32 operations per lane, and the clipper kernel runs
// four calls per vector, so the results are bit-identical to the four-lane
// forms.
//
// Only headers that hold templates or internal-linkage code are included
// here (see ChainRegisters.h): nothing compiled for AVX2 may be picked by
// the linker for another file.

#include "dsp/ChainRegisters.h"
#include "dsp/ClipKernel.h"
#include "dsp/Kernels.h"
#include "dsp/Nodes.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined (__x86_64__) && defined (__GLIBC__) && ! defined (PENTAMOR_NO_LIBMVEC)
 #define PENTAMOR_USE_LIBMVEC 1
 #include <immintrin.h>
 extern "C" __m256 _ZGVdN8v_tanhf (__m256);
#endif

namespace pentamor::dsp::avx2
{
namespace
{
    typedef float v8 __attribute__ ((vector_size (32)));

    inline void store8 (float* p, v8 v) noexcept { std::memcpy (p, &v, sizeof (v)); }

    /// Writes the first lowCount of lanes 0-3 of v to low and the first
    /// highCount of lanes 4-7 to high.
    inline void storeHalves (v8 v, float* low, int lowCount, float* high, int highCount) noexcept
    {
        float lanes[8];
        store8 (lanes, v);
        std::memcpy (low, lanes, static_cast<size_t> (lowCount) * sizeof (float));
        std::memcpy (high, lanes + 4, static_cast<size_t> (highCount) * sizeof (float));
    }

    using Registers = simd::ChainRegisters<v8>;

    using namespace halfband;

    // Lanes 0-3: a stereo stage {A left, A right, B left, B right};
    // lanes 4-7: a mono stage {A, B, A, B} (up) or a second stereo stage (down).
    constexpr v8 upA   { c0, c0, c1, c1, c0, c1, c0, c1 };
    constexpr v8 upB   { c2, c2, c3, c3, c2, c3, c2, c3 };
    constexpr v8 upC   { c4, c4, c5, c5, c4, c5, c4, c5 };
    constexpr v8 downA { c0, c0, c1, c1, c0, c0, c1, c1 };
    constexpr v8 downB { c2, c2, c3, c3, c2, c2, c3, c3 };
    constexpr v8 downC { c4, c4, c5, c5, c4, c4, c5, c5 };
}

void upsampleStereoAndMono (StereoHalfbandState& stereo, const float* in, float* out,
                            MonoHalfbandState& mono, const float* monoIn, float* monoOut, int n) noexcept
{
    Registers r;
    v8* m[4] = { &r.m0, &r.m1, &r.m2, &r.m3 };

    for (int j = 0; j < 4; ++j)
        *m[j] = v8 { stereo.m[j][0], stereo.m[j][1], stereo.m[j][2], stereo.m[j][3],
                     mono.m[j][0], mono.m[j][1], mono.m[j][0], mono.m[j][1] };

    for (int j = 0; j < n; ++j)
    {
        float l = in[2 * j], rr = in[2 * j + 1], k = monoIn[j];
        v8 y = r.step (v8 { l, rr, l, rr, k, k, k, k }, upA, upB, upC);
        storeHalves (y, out + 4 * j, 4, monoOut + 2 * j, 2);
    }

    for (int j = 0; j < 4; ++j)
        storeHalves (*m[j], stereo.m[j], 4, mono.m[j], 2);
}

void downsampleStereoPairInPlace (StereoHalfbandState& stateA, float* a,
                                  StereoHalfbandState& stateB, float* b, int first, int n) noexcept
{
    Registers r;
    v8* m[4] = { &r.m0, &r.m1, &r.m2, &r.m3 };

    for (int j = 0; j < 4; ++j)
        *m[j] = v8 { stateA.m[j][0], stateA.m[j][1], stateA.m[j][2], stateA.m[j][3],
                     stateB.m[j][0], stateB.m[j][1], stateB.m[j][2], stateB.m[j][3] };

    const v8 half { 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };

    for (int j = first; j < first + n; ++j)
    {
        // Frames 2j (earlier) and 2j+1 (later) of each buffer: path A takes
        // the later one, path B the earlier.
        const float* pa = a + 4 * j;
        const float* pb = b + 4 * j;
        v8 x { pa[2], pa[3], pa[0], pa[1], pb[2], pb[3], pb[0], pb[1] };
        v8 y = r.step (x, downA, downB, downC);
        v8 sum = (__builtin_shufflevector (y, y, 2, 3, 0, 1, 6, 7, 4, 5) + y) * half;   // (B + A) * 0.5
        storeHalves (sum, a + 2 * j, 2, b + 2 * j, 2);
    }

    for (int j = 0; j < 4; ++j)
        storeHalves (*m[j], stateA.m[j], 4, stateB.m[j], 4);
}

float clipCalls (const float* x, const float* t, float* y, float* d, int count, float runningMaximum) noexcept
{
    auto tanhOf = [] (v8 v)
    {
#if PENTAMOR_USE_LIBMVEC
        return static_cast<v8> (_ZGVdN8v_tanhf (v));
#else
        for (int i = 0; i < 8; ++i)
            v[i] = ::tanhf (v[i]);
        return v;
#endif
    };

    return kernels::clipCalls<v8> (x, t, y, d, count, runningMaximum, tanhOf);
}

} // namespace pentamor::dsp::avx2
