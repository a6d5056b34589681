#include "dsp/RmsDifferenceMeter.h"
#include "dsp/Nodes.h"

#include <cmath>

namespace pentamor::dsp
{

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
