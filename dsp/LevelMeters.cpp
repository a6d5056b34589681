#include "dsp/LevelMeters.h"
#include "dsp/Nodes.h"

#include <cmath>

namespace pentamor::dsp
{

void runWaveformMeter (WaveformState& w, double fs, const float* driven, const float* clipped,
                       int numFrames, OutputEventList<16>& events) noexcept
{
    for (int i = 0; i < numFrames; ++i)
    {
        float dl = driven[2 * i], dr = driven[2 * i + 1];
        float cl = clipped[2 * i], cr = clipped[2 * i + 1];

        if (w.phase == 0)
        {
            w.windowLength = waveformWindowLength (fs);
            w.phase = 3;
        }

        if (w.phase == 3)
        {
            w.drivenMin = minOf (dr, dl);
            w.drivenMax = maxOf (dr, dl);
            w.clippedMin = minOf (cr, cl);
            w.clippedMax = maxOf (cr, cl);
            w.phase = 1;
            continue;
        }

        w.counter = w.phase == 1 ? 1 : w.counter + 1;

        if (w.counter < w.windowLength)
        {
            w.drivenMin = minOf (minOf (dr, dl), w.drivenMin);
            w.drivenMax = maxOf (maxOf (dr, dl), w.drivenMax);
            w.clippedMin = minOf (minOf (cr, cl), w.clippedMin);
            w.clippedMax = maxOf (maxOf (cr, cl), w.clippedMax);
            w.phase = 2;
        }
        else
        {
            float payload[4] = { w.drivenMin, w.drivenMax, w.clippedMin, w.clippedMax };
            pushEvent (events, static_cast<uint32_t> (i), payload);
            w.drivenMin = w.drivenMax = w.clippedMin = w.clippedMax = 0.0f;
            w.phase = 3;
        }
    }
}

void runRmsDifferenceMeter (RmsDifferenceState& r, double fs, const float* dry, const float* wet,
                            int numFrames, OutputEventList<4>& events) noexcept
{
    auto filter = [] (OnePoleLowpass& f, float x)
    {
        float v = f.G * (x - f.s);
        float y = v + f.s;
        f.s = y + v;
        return y;
    };

    for (int i = 0; i < numFrames; ++i)
    {
        if (r.phase == 0)
        {
            r.windowLength = rmsWindowLength (fs);
            auto G = levelFilterCoefficient (fs);
            r.dryFilter = { G, 0.0f, 0 };
            r.wetFilter = { G, 0.0f, 0 };
            r.dryLevel = r.wetLevel = 0.0f;
            r.phase = 2;
        }

        r.counter = r.phase == 2 ? 0 : r.counter + 1;

        if (r.counter < r.windowLength)
        {
            float xd = std::fabs ((dry[2 * i] + dry[2 * i + 1]) * 0.5f);
            float xw = std::fabs ((wet[2 * i] + wet[2 * i + 1]) * 0.5f);
            r.dryLevel = filter (r.dryFilter, xd);
            r.wetLevel = filter (r.wetFilter, xw);
            r.phase = 1;
        }
        else
        {
            float value = (decibelsFromGain (r.wetLevel) - decibelsFromGain (r.dryLevel)) * 0.0625f;
            pushEvent (events, static_cast<uint32_t> (i), &value);
            r.phase = 2;
        }
    }
}

} // namespace pentamor::dsp
