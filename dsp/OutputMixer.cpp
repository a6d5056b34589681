#include "dsp/OutputMixer.h"
#include "dsp/Simd.h"

#include <cstring>

namespace pentamor::dsp
{

namespace
{
    inline bool sameBits (float a, float b) noexcept
    {
        uint32_t x, y;
        std::memcpy (&x, &a, sizeof (x));
        std::memcpy (&y, &b, sizeof (y));
        return x == y;
    }
}

void runOutputMixer (OutputMixerState& mx, MixerSwitches switches, double fs, const MixerBlock& b, int numFrames) noexcept
{
    mx.gainCompensation = switches.gainCompensation;
    mx.bypass = switches.bypass;
    mx.diff = switches.diff;

    if (mx.initialised != 1)
    {
        mx.mixStep = static_cast<float> (fs) / 0.1f;
        mx.initialised = 1;
    }

    // The gain of every frame first: the output ramp times the compensation.
    // With an input gain of 0 (only an event of -100 dB or less gives one)
    // compensation would multiply silence by infinity: it is left out then.
    alignas (16) float gains[512];

    for (int i = 0; i < numFrames; ++i)
    {
        float v = mx.outputGain.next();
        float g = b.inputGain[i];
        float c = mx.gainCompensation && g > 0.0f ? 1.0f / g : 1.0f;
        gains[i] = c * v;
    }

    auto moveMix = [step = mx.mixStep] (float mix, bool on)
    {
        float v = on ? mix + step : mix - step;
        return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    };

    auto mixFrame = [&b, &gains] (int i, float bypassMix, float diffMix)
    {
        float G = gains[i];

        for (int ch = 0; ch < 2; ++ch)
        {
            int k = 2 * i + ch;
            float wet = b.clipped[k] * G;
            float mixed = diffMix * (b.diff[k] * G - wet) + wet;
            b.wet[k] = wet;
            b.out[k] = bypassMix * (b.dry[k] - mixed) + mixed;
        }
    };

    // The mixes move by fs / 0.1 per frame, so after a switch they reach 0
    // or 1 within a frame or two; once a frame leaves both unchanged, every
    // later frame sees the same two values.
    int i = 0;

    for (; i < numFrames; ++i)
    {
        float bypassMix = moveMix (mx.bypassMix, mx.bypass);
        float diffMix = moveMix (mx.diffMix, mx.diff);
        bool steady = sameBits (bypassMix, mx.bypassMix) && sameBits (diffMix, mx.diffMix);
        mx.bypassMix = bypassMix;
        mx.diffMix = diffMix;

        if (steady)
            break;

        mixFrame (i, bypassMix, diffMix);
    }

    // The steady frames two at a time (four lanes: two stereo frames), with
    // the float32 operations of mixFrame in the same order on every lane.
    using namespace simd;
    const v4 bypassMix = splat (mx.bypassMix), diffMix = splat (mx.diffMix);

    for (; i + 2 <= numFrames; i += 2)
    {
        const int k = 2 * i;
        const v4 G { gains[i], gains[i], gains[i + 1], gains[i + 1] };
        const v4 wet = load4 (b.clipped + k) * G;
        const v4 mixed = diffMix * (load4 (b.diff + k) * G - wet) + wet;
        store4 (b.wet + k, wet);
        store4 (b.out + k, bypassMix * (load4 (b.dry + k) - mixed) + mixed);
    }

    for (; i < numFrames; ++i)
        mixFrame (i, mx.bypassMix, mx.diffMix);
}

} // namespace pentamor::dsp
