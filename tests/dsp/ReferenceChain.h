/*
 * Models a stereo clipper and its meters one frame at a time, with filter, ramp and window state
 * carried from frame to frame. A frame passes through the input gain, optional oversampling by
 * 2^k, the soft-knee clip, downsampling and the output mixer, and then feeds the meters. The knee
 * runs through an upsampling cascade of its own, so each clipper call gets its own threshold.
 * Clipper and meters append to one event list, so the order of the calls inside a frame is also
 * the order of its events.
 */
#pragma once

// A deliberately plain, frame-by-frame model of the signal chain, written
// straight from the graph's description: one frame through every node, one
// clipper call at a time through every stage. The optimised variants must
// match it bit for bit.

#include "dsp/Nodes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace reference
{
using namespace pentamor::dsp;

struct Event
{
    uint32_t endpoint;
    uint32_t frame;
    float values[4];
    // Values compare as floats, so 0 equals -0 and an event holding a NaN equals nothing.
    bool operator== (const Event&) const = default;
};

class Chain
{
public:
    // numStages must not be negative. Zero gives n = 1 and empty state vectors, which process
    // never indexes; three gives n = 8 clipper calls per frame.
    Chain (int numStages, double fs) : k (numStages), n (1 << numStages), fs (fs),
        inUp (static_cast<size_t> (k)), clippedDown (static_cast<size_t> (k)),
        diffDown (static_cast<size_t> (k)), kneeUp (static_cast<size_t> (k)) {}

    void setInputGain (float dB)  { inputGain.set (gainFromDecibels (dB), inputRampFrames (fs)); }
    void setKnee (float dB)       { knee.set (gainFromDecibels (dB), inputRampFrames (fs)); }
    void setOutputGain (float dB) { outputGain.set (gainFromDecibels (dB), outputRampFrames (fs)); }
    // Forgetting the held level lets the next sample above the floor report at once, even if it is
    // quieter than the last report. holdCounter is left alone, so the hold time does not restart.
    void truePeakReset()          { held = 0; peakMax = 0; }

    bool gainCompensation = false, bypass = false, diff = false;
    std::vector<Event> events;   // in push order, frame = index within the block

    /// Processes one frame; `frame` stamps its events.
    void process (const float* in, float* out, uint32_t frame)
    {
        float g = inputGain.next();
        float t = knee.next();
        float driven[2] = { in[0] * g, in[1] * g };
        float clipped[2], dif[2];

        if (k == 0)
        {
            clipCall (driven, t, clipped, dif, frame);
        }
        else
        {
            std::vector<std::array<float, 2>> x { { driven[0], driven[1] } };
            std::vector<float> kn { t };

            for (int s = 0; s < k; ++s)
            {
                std::vector<std::array<float, 2>> nx;
                std::vector<float> nk;

                // Samples must pass in time order, because each call moves its stage's state on.
                // State 0 runs at the base rate here, but at the highest rate in the downsampling
                // loop.
                for (size_t j = 0; j < x.size(); ++j)
                {
                    float a0, a1, b0, b1, k0, k1;
                    halfbandUpsample (inUp[static_cast<size_t> (s)], x[j][0], x[j][1], a0, a1, b0, b1);
                    halfbandUpsample (kneeUp[static_cast<size_t> (s)], kn[j], k0, k1);
                    nx.push_back ({ a0, a1 });
                    nx.push_back ({ b0, b1 });
                    nk.push_back (k0);
                    nk.push_back (k1);
                }

                x.swap (nx);
                kn.swap (nk);
            }

            std::vector<std::array<float, 2>> c (x.size()), d (x.size());

            // All n calls share one frame stamp, so an event does not tell which oversampled call
            // raised it.
            for (size_t j = 0; j < x.size(); ++j)
                clipCall (x[j].data(), kn[j], c[j].data(), d[j].data(), frame);

            // Each stage halves the lists: at k = 2 the lengths go 4, 2, 1, which leaves the
            // single frame read at index 0.
            for (int s = 0; s < k; ++s)
            {
                std::vector<std::array<float, 2>> nc, nd;

                for (size_t j = 0; j < c.size(); j += 2)
                {
                    float l, r;
                    halfbandDownsample (clippedDown[static_cast<size_t> (s)], c[j][0], c[j][1], c[j + 1][0], c[j + 1][1], l, r);
                    nc.push_back ({ l, r });
                    halfbandDownsample (diffDown[static_cast<size_t> (s)], d[j][0], d[j][1], d[j + 1][0], d[j + 1][1], l, r);
                    nd.push_back ({ l, r });
                }

                c.swap (nc);
                d.swap (nd);
            }

            clipped[0] = c[0][0]; clipped[1] = c[0][1];
            dif[0] = d[0][0];     dif[1] = d[0][1];
        }

        // Output mixer
        if (! mixerInitialised)
        {
            // At 48 kHz the step is 480000, so the clamp in moveMix takes a mix from 0 to 1, or
            // back, in a single frame.
            mixStep = static_cast<float> (fs) / 0.1f;
            mixerInitialised = true;
        }

        auto moveMix = [this] (float mix, bool on)
        {
            float v = on ? mix + mixStep : mix - mixStep;
            return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        };

        bypassMix = moveMix (bypassMix, bypass);
        diffMix = moveMix (diffMix, diff);
        float v = outputGain.next();
        // Compensation follows the ramping g, not its target. A gain of 0 falls back to 1, because
        // 1 / 0 times a silent signal would be NaN.
        float c = gainCompensation && g > 0.0f ? 1.0f / g : 1.0f;
        // This local hides the member G, which is the filter coefficient in rms. With g = 2,
        // compensation on and v = 0.5 it is 0.25.
        float G = c * v;
        float wet[2];

        for (int ch = 0; ch < 2; ++ch)
        {
            wet[ch] = clipped[ch] * G;
            // Both mixes are computed even at 0 or 1, and (a - b) + b can round away from a. A
            // branch or a rearranged formula could therefore change the last bits.
            float m = diffMix * (dif[ch] * G - wet[ch]) + wet[ch];
            out[ch] = bypassMix * (in[ch] - m) + m;
        }

        // The meters take their signals ahead of the diff and bypass mixes, so neither switch
        // alters a reading.
        waveform (driven, clipped, frame);
        rms (in, wet, frame);
        truePeak (wet, frame);
    }

private:
    int k, n;
    double fs;
    std::vector<StereoHalfbandState> inUp, clippedDown, diffDown;
    std::vector<MonoHalfbandState> kneeUp;
    StereoHalfbandState tp1 {}, tp2 {};

    LinearSmoother inputGain { 1.0f, 0.0f, 0 }, knee { 1.0f, 0.0f, 0 }, outputGain { 1.0f, 0.0f, 0 };

    bool clipInitialised = false;
    int32_t window = 0, countdown = 0;
    float runMax = 0;

    bool mixerInitialised = false;
    float mixStep = 0, bypassMix = 0, diffMix = 0;

    // Phase 0 is before the first frame, 3 seeds a window, 1 is the frame after the seed and 2 any
    // later one.
    int wPhase = 0, wCounter = 0, wLength = 0;
    float dMin = 0, dMax = 0, cMin = 0, cMax = 0;

    // Phase 0 is before the first frame, 2 starts a window and 1 continues it.
    int rPhase = 0, rCounter = 0, rLength = 0;
    float G = 0, sDry = 0, sWet = 0, dryLevel = 0, wetLevel = 0;

    bool peakInitialised = false;
    float held = 0, peakMax = 0;
    int32_t hold = 0, holdCounter = 0;

    void push (uint32_t endpoint, uint32_t frame, float a, float b = 0, float c = 0, float d = 0)
    {
        events.push_back ({ endpoint, frame, { a, b, c, d } });
    }

    void clipCall (const float* x, float t, float* y, float* d, uint32_t frame)
    {
        if (! clipInitialised)
        {
            window = distortionWindowLength (fs * n);
            countdown = window;
            runMax = 0;
            clipInitialised = true;
        }

        for (int ch = 0; ch < 2; ++ch)
        {
            y[ch] = softKneeClip (x[ch], t);
            d[ch] = x[ch] - y[ch];
        }

        runMax = maxOf (std::fabs (d[1]), maxOf (std::fabs (d[0]), runMax));
        int32_t c = countdown;
        countdown = c - 1;

        // The closing call counts in its own window: with window = 3, c reads 3, 2, 1 and the
        // third call emits.
        if (c <= 1)
        {
            countdown = window;
            push (12, frame, runMax);
            runMax = 0;
            push (15, frame, 0);
        }
    }

    void waveform (const float* d, const float* c, uint32_t frame)
    {
        if (wPhase == 0)
        {
            wLength = waveformWindowLength (fs);
            wPhase = 3;
        }

        if (wPhase == 3)
        {
            // Seeding from a real frame instead of 0 keeps a signal that stays positive from
            // reporting a minimum of 0.
            dMin = minOf (d[1], d[0]); dMax = maxOf (d[1], d[0]);
            cMin = minOf (c[1], c[0]); cMax = maxOf (c[1], c[0]);
            wPhase = 1;
            return;
        }

        wCounter = wPhase == 1 ? 1 : wCounter + 1;

        if (wCounter < wLength)
        {
            dMin = minOf (minOf (d[1], d[0]), dMin); dMax = maxOf (maxOf (d[1], d[0]), dMax);
            cMin = minOf (minOf (c[1], c[0]), cMin); cMax = maxOf (maxOf (c[1], c[0]), cMax);
            wPhase = 2;
        }
        else
        {
            // The emitting frame belongs to no window. With wLength = 4, frame 0 seeds, 1 to 3
            // extend, 4 emits and 5 seeds again.
            push (11, frame, dMin, dMax, cMin, cMax);
            dMin = dMax = cMin = cMax = 0;
            wPhase = 3;
        }
    }

    void rms (const float* dry, const float* wet, uint32_t frame)
    {
        if (rPhase == 0)
        {
            rLength = rmsWindowLength (fs);
            G = levelFilterCoefficient (fs);
            rPhase = 2;
        }

        rCounter = rPhase == 2 ? 0 : rCounter + 1;

        auto step = [this] (float& s, float x)
        {
            // The state moves by v twice, the output only once: with G = 0.1, s = 0 and x = 1, y
            // is 0.1 and s becomes 0.2.
            float v = G * (x - s);
            float y = v + s;
            s = y + v;
            return y;
        };

        if (rCounter < rLength)
        {
            // Channels are summed before the absolute value, so equal and opposite channels
            // measure as silence.
            dryLevel = step (sDry, std::fabs ((dry[0] + dry[1]) * 0.5f));
            wetLevel = step (sWet, std::fabs ((wet[0] + wet[1]) * 0.5f));
            rPhase = 1;
        }
        else
        {
            // The emitting frame is not filtered, and the filter states carry over into the next
            // window. A wet level 6 dB above the dry one is sent as 0.375.
            push (13, frame, (decibelsFromGain (wetLevel) - decibelsFromGain (dryLevel)) * 0.0625f);
            rPhase = 2;
        }
    }

    void truePeak (const float* wet, uint32_t frame)
    {
        float a[2][2], u[4][2];
        halfbandUpsample (tp1, wet[0], wet[1], a[0][0], a[0][1], a[1][0], a[1][1]);
        halfbandUpsample (tp2, a[0][0], a[0][1], u[0][0], u[0][1], u[1][0], u[1][1]);
        halfbandUpsample (tp2, a[1][0], a[1][1], u[2][0], u[2][1], u[3][0], u[3][1]);

        for (auto& s : u)
        {
            if (! peakInitialised)
            {
                hold = truePeakHoldLength (fs);
                holdCounter = 0;
                peakInitialised = true;
            }

            float x = maxOf (std::fabs (s[1]), std::fabs (s[0]));

            if (x > peakMax)
                peakMax = x;

            if (x > held)
            {
                held = x;

                // A rise that stays at or below the floor updates held but is not reported, and
                // still counts towards the hold below.
                if (x > truePeakFloor)
                {
                    push (14, frame, decibelsFromGain (x));
                    peakMax = 0;
                    holdCounter = 1;
                    continue;
                }
            }

            // After a report the counter starts at 1, so the hold expires hold + 1 samples later.
            // From the initial 0 the first expiry falls on sample hold + 2.
            if (holdCounter <= hold)
            {
                ++holdCounter;
                continue;
            }

            push (14, frame, decibelsFromGain (peakMax > truePeakFloor ? peakMax : truePeakFloor));
            // Dropping held to the largest sample since the last report lets later, quieter rises
            // be reported.
            held = peakMax;
            peakMax = 0;
            holdCounter = 1;
        }
    }
};

} // namespace reference
