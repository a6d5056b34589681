#include "dsp/Kernels.h"
#include "dsp/CpuFeatures.h"
#include "dsp/Simd.h"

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
}

namespace
{
    using UpFunction = void (*) (StereoHalfbandState&, const float*, float*, MonoHalfbandState&, const float*, float*, int) noexcept;
    using DownFunction = void (*) (StereoHalfbandState&, float*, StereoHalfbandState&, float*, int, int) noexcept;

    // Chosen once while the program loads, before any audio runs.
#if PENTAMOR_HAVE_AVX2_KERNELS
    const bool useAvx2 = cpuHasAvx2();
    const UpFunction upImplementation = useAvx2 ? avx2::upsampleStereoAndMono : sse::upsampleStereoAndMono;
    const DownFunction downImplementation = useAvx2 ? avx2::downsampleStereoPairInPlace : sse::downsampleStereoPairInPlace;
#else
    const bool useAvx2 = false;
    const UpFunction upImplementation = sse::upsampleStereoAndMono;
    const DownFunction downImplementation = sse::downsampleStereoPairInPlace;
#endif
}

void upsampleStereoAndMono (StereoHalfbandState& s, const float* in, float* out,
                            MonoHalfbandState& m, const float* monoIn, float* monoOut, int n) noexcept
{
    upImplementation (s, in, out, m, monoIn, monoOut, n);
}

void downsampleStereoPairInPlace (StereoHalfbandState& sa, float* a, StereoHalfbandState& sb, float* b,
                                  int first, int n) noexcept
{
    downImplementation (sa, a, sb, b, first, n);
}

bool kernelsUseAvx2() noexcept   { return useAvx2; }

} // namespace pentamor::dsp
