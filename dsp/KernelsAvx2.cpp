// Eight-lane forms of the block kernels, built with -mavx2 and only called
// after a run-time check that the CPU has AVX2. Each pair of independent
// four-lane recursions of the baseline forms (Kernels.cpp) becomes one
// eight-lane recursion with
// exactly the same float32 operations per lane, and the clipper kernel runs
// four calls per vector, so the results are bit-identical to the four-lane
// forms.
//
// Only headers that hold templates or internal-linkage code are included
// here (see ChainRegisters.h): nothing compiled for AVX2 may be picked by
// the linker for another file.

#include "dsp/CascadeKernel.h"
#include "dsp/ChainRegisters.h"
#include "dsp/ClipKernel.h"
#include "dsp/Kernels.h"
#include "dsp/Nodes.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include <immintrin.h>

#if defined (__x86_64__) && defined (__GLIBC__) && ! defined (PENTAMOR_NO_LIBMVEC)
 #define PENTAMOR_USE_LIBMVEC 1
 extern "C" __m256 _ZGVdN8v_tanhf (__m256);
#endif

namespace pentamor::dsp::avx2
{
namespace
{
    typedef float v8 __attribute__ ((vector_size (32)));
    typedef int v8i __attribute__ ((vector_size (32)));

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

namespace
{
    typedef float v2 __attribute__ ((vector_size (8)));
    typedef float v4 __attribute__ ((vector_size (16)));

    inline v2 load2 (const float* p) noexcept   { v2 v; std::memcpy (&v, p, sizeof (v)); return v; }
    inline v4 load4 (const float* p) noexcept   { v4 v; std::memcpy (&v, p, sizeof (v)); return v; }
    inline void store2 (float* p, v2 v) noexcept { std::memcpy (p, &v, sizeof (v)); }
    inline void store4 (float* p, v4 v) noexcept { std::memcpy (p, &v, sizeof (v)); }
    inline v4 low4 (v8 v) noexcept               { return __builtin_shufflevector (v, v, 0, 1, 2, 3); }
    inline v4 high4 (v8 v) noexcept              { return __builtin_shufflevector (v, v, 4, 5, 6, 7); }
    inline v2 lanes01 (v8 v) noexcept            { return __builtin_shufflevector (v, v, 0, 1); }
    inline v2 lanes45 (v8 v) noexcept            { return __builtin_shufflevector (v, v, 4, 5); }

    /// One up stage: lanes 0-3 the stereo stage {A left, A right, B left,
    /// B right}, lanes 4-7 the knee's mono stage {A, B, A, B}. Each step
    /// takes one frame and one knee value and writes two of each; the inputs
    /// are put together and the outputs taken apart in registers.
    struct UpStage : kernels::UpStageBuffers
    {
        Registers r {};

        int begin (const UpCascade& w, int stage) noexcept
        {
            const int steps = select (w, stage);
            auto load = [this] (int j)
            {
                v2 ab = load2 (mono->m[j]);
                return __builtin_shufflevector (load4 (stereo->m[j]), __builtin_shufflevector (ab, ab, 0, 1, 0, 1),
                                                0, 1, 2, 3, 4, 5, 6, 7);
            };

            r = Registers::loadEach (load);
            return steps;
        }

        void step (int j) noexcept
        {
            // {l, r, l, r, k, k, k, k} from two broadcast loads and a blend
            // (a shuffle of two-lane vectors would go through the stack).
            __m256 lr = _mm256_castpd_ps (_mm256_broadcast_sd (reinterpret_cast<const double*> (in + 2 * j)));
            __m256 k = _mm256_broadcast_ss (monoIn + j);
            v8 y = r.step (static_cast<v8> (_mm256_blend_ps (lr, k, 0xf0)), upA, upB, upC);
            store4 (out + 4 * j, low4 (y));       // frame 2j = path A, 2j+1 = path B
            store2 (monoOut + 2 * j, lanes45 (y));
        }

        void end() noexcept
        {
            auto store = [this] (int j, v8 m)
            {
                store4 (stereo->m[j], low4 (m));
                store2 (mono->m[j], lanes45 (m));
            };

            r.storeEach (store);
        }
    };

    /// One down stage of both signals: lanes 0-3 the clipped signal's stage,
    /// lanes 4-7 the diff signal's. Each step takes two frames of each
    /// (path A the later, path B the earlier) and writes one.
    struct DownStage : kernels::DownStageBuffers
    {
        Registers r {};

        int begin (const DownCascade& w, int stage) noexcept
        {
            const int steps = select (w, stage);
            auto load = [this] (int j)
            {
                return __builtin_shufflevector (load4 (stateA->m[j]), load4 (stateB->m[j]), 0, 1, 2, 3, 4, 5, 6, 7);
            };

            r = Registers::loadEach (load);
            return steps;
        }

        void step (int j) noexcept
        {
            const v8 half { 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };
            v8 x = __builtin_shufflevector (load4 (a + 4 * j), load4 (b + 4 * j), 2, 3, 0, 1, 6, 7, 4, 5);
            v8 y = r.step (x, downA, downB, downC);
            v8 sum = (__builtin_shufflevector (y, y, 2, 3, 0, 1, 6, 7, 4, 5) + y) * half;   // (B + A) * 0.5
            store2 (a + 2 * j, lanes01 (sum));
            store2 (b + 2 * j, lanes45 (sum));
        }

        void end() noexcept
        {
            auto store = [this] (int j, v8 m)
            {
                store4 (stateA->m[j], low4 (m));
                store4 (stateB->m[j], high4 (m));
            };

            r.storeEach (store);
        }
    };
}

void runCascades (const UpCascade* up, const DownCascade* down) noexcept
{
    kernels::runCascades<UpStage, DownStage> (up, down);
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

    auto anyLane = [] (v8i mask) { return _mm256_movemask_ps (reinterpret_cast<__m256> (mask)) != 0; };
    return kernels::clipCalls<v8> (x, t, y, d, count, runningMaximum, tanhOf, anyLane);
}

} // namespace pentamor::dsp::avx2
