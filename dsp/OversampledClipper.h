#pragma once

// The Clipper node at N = 2^K times the base rate: the driven frames and the
// knee go up through K half-band stages each, the Clipper node runs N times
// per base frame, and its clipped and diff outputs come down through K
// stages each. One generic implementation over K (1 to 8).
//
// The block is taken in chunks of base frames; within a chunk each stage
// runs over all of its samples in time order, which is the order in which
// it sees them frame by frame, so the results are those of the frame-by-
// frame graph.
//
// Free functions over the node's state; the scratch holds nothing between
// blocks. Allocation-free and lock-free: [audio thread] only, inside advance.

#include "dsp/Clipper.h"
#include "dsp/Nodes.h"

namespace pentamor::dsp
{

template <int K>
struct OversampledClipperState
{
    ClipperState clipper;                  // first, as the node's own state
    StereoHalfbandState inputUp[K];        // first the stage fed at fs
    StereoHalfbandState clippedDown[K];    // first the stage fed at N * fs
    StereoHalfbandState diffDown[K];
    MonoHalfbandState kneeUp[K];
};

template <int K>
struct OversampledClipperScratch
{
    static constexpr int factor = 1 << K;
    /// Clipper calls per chunk, and the base frames that make them. Small
    /// enough that a block has several chunks, so that the up cascade of one
    /// can run beside the down cascade of the one before (Kernels.h), and
    /// that the buffers stay in the first-level cache; large enough that
    /// loading and storing the stage memories for each chunk costs little.
    static constexpr int chunkSamples = factor * 4 > 512 ? factor * 4 : 512;
    static constexpr int chunkFrames = chunkSamples / factor < 512 ? chunkSamples / factor : 512;
    /// Slack for the kernels, which work on whole vectors of calls.
    static constexpr int pad = 4;

    alignas (64) float upA[chunkSamples + pad][2];
    alignas (64) float upB[chunkSamples + pad][2];
    alignas (64) float kneeA[chunkSamples + pad];
    alignas (64) float kneeB[chunkSamples + pad];
    alignas (64) float clippedUp[chunkSamples + pad][2];
    alignas (64) float diffUp[chunkSamples + pad][2];
};

/// Runs numFrames base frames: driven (stereo) and knee in, clipped and diff
/// (stereo, at the base rate) out. The window of the Clipper node must have
/// been prepared (prepareClipper with fs * N).
template <int K>
void runOversampledClipper (OversampledClipperState<K>&, OversampledClipperScratch<K>&,
                            const float* driven, const float* knee, float* clipped, float* diff,
                            int numFrames, ClipperEvents) noexcept;

extern template void runOversampledClipper<1> (OversampledClipperState<1>&, OversampledClipperScratch<1>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<2> (OversampledClipperState<2>&, OversampledClipperScratch<2>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<3> (OversampledClipperState<3>&, OversampledClipperScratch<3>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<4> (OversampledClipperState<4>&, OversampledClipperScratch<4>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<5> (OversampledClipperState<5>&, OversampledClipperScratch<5>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<6> (OversampledClipperState<6>&, OversampledClipperScratch<6>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<7> (OversampledClipperState<7>&, OversampledClipperScratch<7>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;
extern template void runOversampledClipper<8> (OversampledClipperState<8>&, OversampledClipperScratch<8>&, const float*, const float*, float*, float*, int, ClipperEvents) noexcept;

} // namespace pentamor::dsp
