#include "dsp/WaveformMeter.h"
#include "dsp/Nodes.h"
#include "dsp/Simd.h"

#include <cstring>

namespace pentamor::dsp
{

void runWaveformMeter (WaveformState& w, double fs, const float* driven, const float* clipped,
                       int numFrames, OutputEventList<16>& events) noexcept
{
    using namespace simd;

    // The four extremes in one vector {driven min, driven max, clipped min,
    // clipped max}, the max lanes negated: maxOf (a, b) is exactly
    // -minOf (-a, -b), so every lane folds with minOf (a < b ? a : b, one
    // instruction), in the graph's order. Negating twice restores every bit.
    const v4 negateMax { 0.0f, -0.0f, 0.0f, -0.0f };
    auto flip = [negateMax] (v4 v)
    {
        v4i bits, sign;
        std::memcpy (&bits, &v, sizeof (v));
        std::memcpy (&sign, &negateMax, sizeof (sign));
        bits ^= sign;
        std::memcpy (&v, &bits, sizeof (v));
        return v;
    };

    // minOf (right, left) and -minOf (-right, -left) of driven and clipped.
    auto frameExtremes = [&] (int i)
    {
        v4 x { driven[2 * i], driven[2 * i + 1], clipped[2 * i], clipped[2 * i + 1] };
        v4 left = flip (__builtin_shufflevector (x, x, 0, 0, 2, 2));
        v4 right = flip (__builtin_shufflevector (x, x, 1, 1, 3, 3));
        return right < left ? right : left;
    };

    v4 acc = flip (v4 { w.drivenMin, w.drivenMax, w.clippedMin, w.clippedMax });

    for (int i = 0; i < numFrames;)
    {
        if (w.phase == 0)
        {
            w.windowLength = waveformWindowLength (fs);
            w.phase = 3;
        }

        if (w.phase == 3)
        {
            acc = frameExtremes (i++);   // seeds the window
            w.phase = 1;
            continue;
        }

        // Frames whose count stays below the window extend it; the frame
        // that reaches it emits the window and is in none.
        const int64_t first = w.phase == 1 ? 1 : static_cast<int64_t> (w.counter) + 1;
        const int64_t extending = w.windowLength > first ? w.windowLength - first : 0;
        const int run = static_cast<int> (extending < numFrames - i ? extending : numFrames - i);

        for (int j = 0; j < run; ++j)
        {
            v4 m = frameExtremes (i + j);
            acc = m < acc ? m : acc;
        }

        i += run;

        if (run > 0)
        {
            w.counter = static_cast<int32_t> (first + run - 1);
            w.phase = 2;
        }

        if (run == extending && i < numFrames)
        {
            w.counter = static_cast<int32_t> (first + run);
            v4 result = flip (acc);
            float payload[4] = { result[0], result[1], result[2], result[3] };
            pushEvent (events, static_cast<uint32_t> (i), payload);
            acc = v4 { 0.0f, -0.0f, 0.0f, -0.0f };   // 0 in every field once flipped back
            w.phase = 3;
            ++i;
        }
    }

    v4 result = flip (acc);
    w.drivenMin = result[0];
    w.drivenMax = result[1];
    w.clippedMin = result[2];
    w.clippedMax = result[3];
}

} // namespace pentamor::dsp
