/*
 * Supplies the four-lane stage steps, tanh and mask test that the shared cascade and clipper
 * templates need, and routes the public clipCalls and runCascades to one of two sets of kernels.
 * Both calls go through a single pair of function pointers, so clipper and cascades always use the
 * same width. The pair is wide only if the build has the AVX2 kernels and the CPU reports AVX2.
 * Switching it is a plain assignment without synchronisation, so no kernel call may be running
 * meanwhile.
 */
#include "dsp/Kernels.h"
#include "dsp/CascadeKernel.h"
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
    namespace
    {
        using namespace simd;

        /// One up stage as two four-lane recursions: the stereo stage and
        /// the knee's mono stage {A, B, A, B}.
        struct UpStage : kernels::UpStageBuffers
        {
            StageRegisters s {}, m {};

            int begin (const UpCascade& w, int stage) noexcept
            {
                const int steps = select (w, stage);
                // From here until end() the current memories live in the registers; the state
                // structs are out of date in between.
                s = loadStereo (*stereo);
                m = loadMono (*mono);
                return steps;
            }

            void step (int j) noexcept
            {
                // Both halves hold the same input frame, one per path, so each step doubles the
                // rate: input frame 3 fills floats 12 to 15 of out, frames 6 and 7.
                v4 x { in[2 * j], in[2 * j + 1], in[2 * j], in[2 * j + 1] };
                store4 (out + 4 * j, s.step (x, stereoA, stereoB, stereoC));   // frame 2j = path A, 2j+1 = path B
                store2Low (monoOut + 2 * j, m.step (splat (monoIn[j]), monoA, monoB, monoC));
            }

            void end() noexcept
            {
                storeStereo (*stereo, s);
                storeMono (*mono, m);
            }
        };

        /// One down stage of both signals as two four-lane recursions.
        struct DownStage : kernels::DownStageBuffers
        {
            StageRegisters sa {}, sb {};

            int begin (const DownCascade& w, int stage) noexcept
            {
                const int steps = select (w, stage);
                sa = loadStereo (*stateA);
                sb = loadStereo (*stateB);
                return steps;
            }

            void step (int j) noexcept
            {
                // Frames 2j (earlier) and 2j+1 (later): path A takes the later one.
                const v4 half = splat (0.5f);
                // Working in place is sound because writes never overtake reads: step 3 reads
                // floats 12 to 15 and writes 6 and 7.
                v4 ya = sa.step (swapHalves (load4 (a + 4 * j)), stereoA, stereoB, stereoC);
                v4 yb = sb.step (swapHalves (load4 (b + 4 * j)), stereoA, stereoB, stereoC);
                store2Low (a + 2 * j, (swapHalves (ya) + ya) * half);   // (B + A) * 0.5
                store2Low (b + 2 * j, (swapHalves (yb) + yb) * half);
            }

            void end() noexcept
            {
                storeStereo (*stateA, sa);
                storeStereo (*stateB, sb);
            }
        };
    }

    void runCascades (const UpCascade* up, const DownCascade* down) noexcept
    {
        kernels::runCascades<UpStage, DownStage> (up, down);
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

        auto anyLane = [] (simd::v4i mask)
        {
#if PENTAMOR_HAS_MXCSR
            // A true lane is all ones, so its sign bit is set: only lane 1 true gives 2, which is
            // not 0.
            return _mm_movemask_ps (reinterpret_cast<__m128> (mask)) != 0;
#else
            return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
#endif
        };
        return kernels::clipCalls<simd::v4> (x, t, y, d, count, runningMaximum, tanhOf, anyLane);
    }
}

namespace
{
    struct Implementation
    {
        float (*clip) (const float*, const float*, float*, float*, int, float) noexcept;
        void (*cascades) (const UpCascade*, const DownCascade*) noexcept;
    };

    constexpr Implementation baseline { sse::clipCalls, sse::runCascades };

#if PENTAMOR_HAVE_AVX2_KERNELS
    constexpr Implementation wide { avx2::clipCalls, avx2::runCascades };
    // Must stay above current and usingAvx2: dynamic initialisers within a file run in order of
    // declaration, and both read this.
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

float clipCalls (const float* x, const float* t, float* y, float* d, int count, float runningMaximum) noexcept
{
    return current.clip (x, t, y, d, count, runningMaximum);
}

void runCascades (const UpCascade* up, const DownCascade* down) noexcept
{
    current.cascades (up, down);
}

bool kernelsUseAvx2() noexcept   { return usingAvx2; }

void forceBaselineKernels (bool force) noexcept
{
    // Passing false restores the choice made at load, so a CPU without AVX2 stays on the baseline
    // whatever the argument.
    usingAvx2 = cpuAllowsAvx2 && ! force;
    current = usingAvx2 ? wide : baseline;
}

} // namespace pentamor::dsp
