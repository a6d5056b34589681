#include "dsp/LevelMeters.h"
#include "dsp/Nodes.h"
#include "dsp/Simd.h"

#include <cmath>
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

void runRmsDifferenceMeter (RmsDifferenceState& r, double fs, const float* dry, const float* wet,
                            int numFrames, OutputEventList<4>& events) noexcept
{
    // Each frame of a window is one step of each lowpass, a recursion whose
    // latency is the cost; the two run side by side, and the window logic is
    // taken once per run of frames rather than per frame.
    float sDry = r.dryFilter.s, sWet = r.wetFilter.s;
    float dryLevel = r.dryLevel, wetLevel = r.wetLevel;

    for (int i = 0; i < numFrames;)
    {
        if (r.phase == 0)
        {
            r.windowLength = rmsWindowLength (fs);
            auto G = levelFilterCoefficient (fs);
            r.dryFilter = { G, 0.0f, 0 };
            r.wetFilter = { G, 0.0f, 0 };
            sDry = sWet = 0.0f;
            dryLevel = wetLevel = 0.0f;
            r.phase = 2;
        }

        // Frames whose count is below the window filter; the frame that
        // reaches it emits and opens the next window.
        const int64_t first = r.phase == 2 ? 0 : static_cast<int64_t> (r.counter) + 1;
        const int64_t filtering = r.windowLength > first ? r.windowLength - first : 0;
        const int run = static_cast<int> (filtering < numFrames - i ? filtering : numFrames - i);
        const float Gd = r.dryFilter.G, Gw = r.wetFilter.G;

        for (int j = i; j < i + run; ++j)
        {
            float xd = std::fabs ((dry[2 * j] + dry[2 * j + 1]) * 0.5f);
            float xw = std::fabs ((wet[2 * j] + wet[2 * j + 1]) * 0.5f);
            float vd = Gd * (xd - sDry), vw = Gw * (xw - sWet);
            dryLevel = vd + sDry;
            wetLevel = vw + sWet;
            sDry = dryLevel + vd;
            sWet = wetLevel + vw;
        }

        i += run;

        if (run > 0)
        {
            r.counter = static_cast<int32_t> (first + run - 1);
            r.phase = 1;
        }

        if (run == filtering && i < numFrames)
        {
            r.counter = static_cast<int32_t> (first + run);
            float value = (decibelsFromGain (wetLevel) - decibelsFromGain (dryLevel)) * 0.0625f;
            pushEvent (events, static_cast<uint32_t> (i), &value);
            r.phase = 2;
            ++i;
        }
    }

    r.dryFilter.s = sDry;
    r.wetFilter.s = sWet;
    r.dryLevel = dryLevel;
    r.wetLevel = wetLevel;
}

} // namespace pentamor::dsp
