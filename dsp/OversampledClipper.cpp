/*
 * Takes a block of driven frames and knee values up to 2^K times the base rate, clips them there
 * and brings both results back down, one chunk at a time. The down pass of a chunk is held over
 * and run together with the up pass of the next, so the loop carries one unfinished chunk and the
 * code after it completes the last.
 */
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

    // Chunk c goes up, through the clipper and down; its down cascade runs
    // interleaved with the up cascade of chunk c + 1 (Kernels.h), which
    // shares no buffer with it. The clipper of chunk c + 1 only writes the
    // clipped and diff buffers after chunk c's results have left them.
    DownCascade down { s.clippedDown, s.diffDown, &sc.clippedUp[0][0], &sc.diffUp[0][0], 0, K };
    // Base frame at which the chunk still waiting in clippedUp and diffUp begins.
    int downStart = 0;
    bool downPending = false;

    auto finishDown = [&]
    {
        // The down cascade leaves its output at the front of the buffers it read, so two floats
        // per base frame are copied, whatever K is.
        std::memcpy (clipped + 2 * downStart, sc.clippedUp, static_cast<size_t> (down.frames) * 2 * sizeof (float));
        std::memcpy (diff + 2 * downStart, sc.diffUp, static_cast<size_t> (down.frames) * 2 * sizeof (float));
    };

    for (int start = 0; start < numFrames; start += Scratch::chunkFrames)
    {
        // The last chunk may be short: with K = 1 a chunk is 256 base frames, so 300 frames run as
        // 256 and 44.
        const int n = std::min (Scratch::chunkFrames, numFrames - start);
        UpCascade up { s.inputUp, s.kneeUp, driven + 2 * start, knee + start,
                       { &sc.upA[0][0], &sc.upB[0][0] }, { sc.kneeA, sc.kneeB }, n, K };

        runCascades (&up, downPending ? &down : nullptr);

        if (downPending)
            finishDown();

        // The up stages write to the A and B buffers in turn, so the last stage's output is in A
        // for odd K and in B for even K.
        runClipper (s.clipper, up.buffers[(K - 1) & 1], up.knees[(K - 1) & 1],
                    &sc.clippedUp[0][0], &sc.diffUp[0][0], n << K, start, K, events);

        down.frames = n;
        downStart = start;
        downPending = true;
    }

    // An empty block never enters the loop and leaves nothing pending.
    if (downPending)
    {
        runCascades (nullptr, &down);
        finishDown();
    }
}

// The header declares these eight as extern templates, so a further K needs a line in both places
// to link.
template void runOversampledClipper<1> (OversampledClipperState<1>&, OversampledClipperScratch<1>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<2> (OversampledClipperState<2>&, OversampledClipperScratch<2>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<3> (OversampledClipperState<3>&, OversampledClipperScratch<3>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<4> (OversampledClipperState<4>&, OversampledClipperScratch<4>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<5> (OversampledClipperState<5>&, OversampledClipperScratch<5>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<6> (OversampledClipperState<6>&, OversampledClipperScratch<6>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<7> (OversampledClipperState<7>&, OversampledClipperScratch<7>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
template void runOversampledClipper<8> (OversampledClipperState<8>&, OversampledClipperScratch<8>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;

} // namespace pentamor::dsp
