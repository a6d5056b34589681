#include "dsp/Kernels.h"
#include "dsp/ClipKernel.h"
#include "dsp/CpuFeatures.h"
#include "dsp/Simd.h"

#include <cmath>

#if defined (__x86_64__) && defined (__GLIBC__) && ! defined (PENTAMOR_NO_LIBMVEC)
 #define PENTAMOR_USE_LIBMVEC 1
 #include <xmmintrin.h>
 extern "C" __m128 _ZGVbN4v_tanhf (__m128);
#endif

namespace pentamor::dsp
{

namespace sse
{
    void upsampleStereoAndMono (StereoHalfbandState& s, const float* in, float* out,
                                MonoHalfbandState& m, const float* monoIn, float* monoOut, int n) noexcept
    {
        simd::upsampleStereoAndMono (s, in, out, m, monoIn, monoOut, n);
    }

    void downsampleStereoPairInPlace (StereoHalfbandState& sa, float* a, StereoHalfbandState& sb, float* b,
                                      int first, int n) noexcept
    {
        simd::downsampleStereoPairInPlace (sa, a, sb, b, first, n);
    }

    float clipCalls (const float* x, const float* t, float* y, float* d, int count, float runningMaximum) noexcept
    {
        auto tanhOf = [] (simd::v4 v)
        {
#if PENTAMOR_USE_LIBMVEC
            return static_cast<simd::v4> (_ZGVbN4v_tanhf (v));
#else
            for (int i = 0; i < 4; ++i)
                v[i] = ::tanhf (v[i]);
            return v;
#endif
        };

        return kernels::clipCalls<simd::v4> (x, t, y, d, count, runningMaximum, tanhOf);
    }
}

namespace
{
    struct Implementation
    {
        void (*up) (StereoHalfbandState&, const float*, float*, MonoHalfbandState&, const float*, float*, int) noexcept;
        void (*down) (StereoHalfbandState&, float*, StereoHalfbandState&, float*, int, int) noexcept;
        float (*clip) (const float*, const float*, float*, float*, int, float) noexcept;
    };

    constexpr Implementation baseline { sse::upsampleStereoAndMono, sse::downsampleStereoPairInPlace, sse::clipCalls };

#if PENTAMOR_HAVE_AVX2_KERNELS
    constexpr Implementation wide { avx2::upsampleStereoAndMono, avx2::downsampleStereoPairInPlace, avx2::clipCalls };
    const bool cpuAllowsAvx2 = cpuHasAvx2();
#else
    constexpr Implementation wide = baseline;
    const bool cpuAllowsAvx2 = false;
#endif

    // Chosen once while the program loads, before any audio runs (tests may
    // choose again between runs).
    Implementation current = cpuAllowsAvx2 ? wide : baseline;
    bool usingAvx2 = cpuAllowsAvx2;
}

void upsampleStereoAndMono (StereoHalfbandState& s, const float* in, float* out,
                            MonoHalfbandState& m, const float* monoIn, float* monoOut, int n) noexcept
{
    current.up (s, in, out, m, monoIn, monoOut, n);
}

void downsampleStereoPairInPlace (StereoHalfbandState& sa, float* a, StereoHalfbandState& sb, float* b,
                                  int first, int n) noexcept
{
    current.down (sa, a, sb, b, first, n);
}

float clipCalls (const float* x, const float* t, float* y, float* d, int count, float runningMaximum) noexcept
{
    return current.clip (x, t, y, d, count, runningMaximum);
}

bool kernelsUseAvx2() noexcept   { return usingAvx2; }

void forceBaselineKernels (bool force) noexcept
{
    usingAvx2 = cpuAllowsAvx2 && ! force;
    current = usingAvx2 ? wide : baseline;
}

} // namespace pentamor::dsp
