// Built with -mavx2; only called after a run-time check that the CPU has AVX2.
#include <immintrin.h>

extern "C" __m256 _ZGVdN8v_tanhf (__m256);

namespace pentamor::dsp
{
void tanh8Avx2 (const float* in, float* out) noexcept
{
    _mm256_storeu_ps (out, _ZGVdN8v_tanhf (_mm256_loadu_ps (in)));
}
}
