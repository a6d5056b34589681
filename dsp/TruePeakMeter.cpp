#include "dsp/TruePeakMeter.h"
#include "dsp/Simd.h"

#include <cmath>

namespace pentamor::dsp
{

void runTruePeakMeter (TruePeakMeterState& tp, double fs, const float* wet, int numFrames,
                       OutputEventList<4>& events) noexcept
{
    auto& p = tp.peak;

    if (p.initialised != 1)
    {
        p.holdLength = truePeakHoldLength (fs);
        p.holdCounter = 0;
        p.initialised = 1;
    }

    auto measure = [&] (float l, float r, uint32_t frame)
    {
        float x = maxOf (std::fabs (r), std::fabs (l));

        if (x > p.runningMaximum)
            p.runningMaximum = x;

        if (x > p.heldPeak)
        {
            p.heldPeak = x;

            if (x > p.floor)
            {
                float dB = decibelsFromGain (x);
                pushEvent (events, frame, &dB);
                p.runningMaximum = 0.0f;
                p.holdCounter = 1;
                return;
            }
        }

        if (p.holdCounter <= p.holdLength)
        {
            ++p.holdCounter;
            return;
        }

        float dB = decibelsFromGain (p.runningMaximum > p.floor ? p.runningMaximum : p.floor);
        pushEvent (events, frame, &dB);
        p.heldPeak = p.runningMaximum;
        p.runningMaximum = 0.0f;
        p.holdCounter = 1;
    };

    using namespace simd;
    auto up1 = loadStereo (tp.up1);
    auto up2 = loadStereo (tp.up2);

    for (int i = 0; i < numFrames; ++i)
    {
        float l = wet[2 * i], r = wet[2 * i + 1];
        v4 a = up1.step (v4 { l, r, l, r }, stereoA, stereoB, stereoC);
        v4 u01 = up2.step (v4 { a[0], a[1], a[0], a[1] }, stereoA, stereoB, stereoC);
        v4 u23 = up2.step (v4 { a[2], a[3], a[2], a[3] }, stereoA, stereoB, stereoC);
        auto frame = static_cast<uint32_t> (i);
        measure (u01[0], u01[1], frame);
        measure (u01[2], u01[3], frame);
        measure (u23[0], u23[1], frame);
        measure (u23[2], u23[3], frame);
    }

    storeStereo (tp.up1, up1);
    storeStereo (tp.up2, up2);
}

} // namespace pentamor::dsp
