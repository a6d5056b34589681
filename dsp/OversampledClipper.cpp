#include "dsp/OversampledClipper.h"
#include "dsp/Kernels.h"

#include <algorithm>
#include <cstring>

namespace pentamor::dsp
{

template <int K>
void runOversampledClipper (OversampledClipperState<K>& s, OversampledClipperScratch<K>& sc,
                            const float* driven, const float* knee, float* clipped, float* diff,
                            int numFrames, ClipperEvents events) noexcept
{
    using Scratch = OversampledClipperScratch<K>;

    for (int start = 0; start < numFrames; start += Scratch::chunkFrames)
    {
        int n = std::min (Scratch::chunkFrames, numFrames - start);

        // Up: each stage over all the samples of the chunk, ping-ponging
        // between the two buffers.
        const float* src = driven + 2 * start;
        const float* kneeSrc = knee + start;
        int count = n;

        for (int stage = 0; stage < K; ++stage)
        {
            float* dst = (stage & 1) == 0 ? &sc.upA[0][0] : &sc.upB[0][0];
            float* kneeDst = (stage & 1) == 0 ? sc.kneeA : sc.kneeB;
            upsampleStereoAndMono (s.inputUp[stage], src, dst, s.kneeUp[stage], kneeSrc, kneeDst, count);
            src = dst;
            kneeSrc = kneeDst;
            count *= 2;
        }

        runClipper (s.clipper, src, kneeSrc, &sc.clippedUp[0][0], &sc.diffUp[0][0], count, start, K, events);

        // Down: pairs in time order, in place.
        for (int stage = 0; stage < K; ++stage)
        {
            count /= 2;
            downsampleStereoPairInPlace (s.clippedDown[stage], &sc.clippedUp[0][0],
                                         s.diffDown[stage], &sc.diffUp[0][0], 0, count);
        }

        std::memcpy (clipped + 2 * start, sc.clippedUp, static_cast<size_t> (n) * 2 * sizeof (float));
        std::memcpy (diff + 2 * start, sc.diffUp, static_cast<size_t> (n) * 2 * sizeof (float));
    }
}

template void runOversampledClipper<1> (OversampledClipperState<1>&, OversampledClipperScratch<1>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<2> (OversampledClipperState<2>&, OversampledClipperScratch<2>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<3> (OversampledClipperState<3>&, OversampledClipperScratch<3>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<4> (OversampledClipperState<4>&, OversampledClipperScratch<4>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<5> (OversampledClipperState<5>&, OversampledClipperScratch<5>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<6> (OversampledClipperState<6>&, OversampledClipperScratch<6>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<7> (OversampledClipperState<7>&, OversampledClipperScratch<7>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<8> (OversampledClipperState<8>&, OversampledClipperScratch<8>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;

} // namespace pentamor::dsp
