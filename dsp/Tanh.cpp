/*
 * Evaluates tanh eight floats at a time, with libmvec on x86-64 glibc and scalar tanhf elsewhere;
 * the single-value form limits its argument and goes through the same eight lanes.
 */
#include "dsp/Tanh.h"
#include "dsp/CpuFeatures.h"

#include <cmath>

#if defined (__x86_64__) && defined (__GLIBC__) && ! defined (PENTAMOR_NO_LIBMVEC)
 #define PENTAMOR_USE_LIBMVEC 1
 #include <xmmintrin.h>
 extern "C" __m128 _ZGVbN4v_tanhf (__m128);
#endif

namespace pentamor::dsp
{

#if PENTAMOR_USE_LIBMVEC
void tanh8Avx2 (const float* in, float* out) noexcept;   // TanhAvx2.cpp, built with -mavx2

namespace
{
    void tanh8Sse (const float* in, float* out) noexcept
    {
        __m128 a = _ZGVbN4v_tanhf (_mm_loadu_ps (in));
        __m128 b = _ZGVbN4v_tanhf (_mm_loadu_ps (in + 4));
        _mm_storeu_ps (out, a);
        _mm_storeu_ps (out + 4, b);
    }

    using Tanh8Function = void (*) (const float*, float*) noexcept;

    // Chosen once while the program loads, before any audio runs.
    const bool useAvx2 = cpuHasAvx2();
    // Statics of one file are initialised in order of definition, so useAvx2 must stay above this
    // line.
    const Tanh8Function tanh8Implementation = useAvx2 ? tanh8Avx2 : tanh8Sse;
}

void tanh8 (const float* in, float* out) noexcept               { tanh8Implementation (in, out); }
#else
void tanh8 (const float* in, float* out) noexcept
{
    for (int i = 0; i < 8; ++i)
        out[i] = ::tanhf (in[i]);
}
#endif

float clipperTanh (float x) noexcept
{
    // NaN fails both comparisons and passes through; infinity becomes 10 and -25 becomes -10.
    x = x > clipperTanhLimit ? clipperTanhLimit : (x < -clipperTanhLimit ? -clipperTanhLimit : x);
    float v[8] = { x, x, x, x, x, x, x, x };
    tanh8 (v, v);
    return v[0];
}

} // namespace pentamor::dsp
