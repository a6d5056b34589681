#include "dsp/TruePeakMeter.h"
#include "dsp/Simd.h"

#include <cmath>

namespace pentamor::dsp
{

namespace
{
    /// One upsampled sample through the meter: the peak logic exactly as
    /// the graph defines it.
    inline void measure (PeakMeterState& p, float x, uint32_t frame, OutputEventList<4>& events) noexcept
    {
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
    }
}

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

    using namespace simd;
    auto up1 = loadStereo (tp.up1);
    auto up2 = loadStereo (tp.up2);

    // The four upsampled samples of a frame usually change nothing but the
    // running maximum and the hold counter: none is above the held peak and
    // the hold does not expire among them. That case takes one test, and
    // the maximum of those four does not depend on their order (a NaN is
    // skipped either way); anything else goes through the peak logic sample
    // by sample.
    for (int i = 0; i < numFrames; ++i)
    {
        float l = wet[2 * i], r = wet[2 * i + 1];
        v4 a = up1.step (v4 { l, r, l, r }, stereoA, stereoB, stereoC);
        v4 u01 = up2.step (v4 { a[0], a[1], a[0], a[1] }, stereoA, stereoB, stereoC);
        v4 u23 = up2.step (v4 { a[2], a[3], a[2], a[3] }, stereoA, stereoB, stereoC);

        // Lanes 0 and 2 of each: max (|right|, |left|) of one sample, as
        // maxOf (|r|, |l|) takes it.
        auto peaks = [] (v4 u)
        {
            v4 m = absOf (u);
            v4 swapped = __builtin_shufflevector (m, m, 1, 0, 3, 2);
            return swapped > m ? swapped : m;
        };

        v4 p01 = peaks (u01), p23 = peaks (u23);
        const float x[4] = { p01[0], p01[2], p23[0], p23[2] };
        const auto frame = static_cast<uint32_t> (i);

        if (static_cast<int64_t> (p.holdCounter) + 3 <= p.holdLength
             && ! (x[0] > p.heldPeak) && ! (x[1] > p.heldPeak) && ! (x[2] > p.heldPeak) && ! (x[3] > p.heldPeak))
        {
            float m = p.runningMaximum;
            for (float v : x)
                m = v > m ? v : m;
            p.runningMaximum = m;
            p.holdCounter += 4;
            continue;
        }

        for (float v : x)
            measure (p, v, frame, events);
    }

    storeStereo (tp.up1, up1);
    storeStereo (tp.up2, up2);
}

} // namespace pentamor::dsp
