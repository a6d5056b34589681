#include "dsp/OutputMixer.h"

namespace pentamor::dsp
{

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

    auto moveMix = [step = mx.mixStep] (float mix, bool on)
    {
        float v = on ? mix + step : mix - step;
        return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    };

    for (int i = 0; i < numFrames; ++i)
    {
        mx.bypassMix = moveMix (mx.bypassMix, mx.bypass);
        mx.diffMix = moveMix (mx.diffMix, mx.diff);

        float v = mx.outputGain.next();
        // With an input gain of 0 (only an event of -100 dB or less gives
        // one) compensation would multiply silence by infinity: leave it out.
        float g = b.inputGain[i];
        float c = mx.gainCompensation && g > 0.0f ? 1.0f / g : 1.0f;
        float G = c * v;

        for (int ch = 0; ch < 2; ++ch)
        {
            int k = 2 * i + ch;
            float wet = b.clipped[k] * G;
            float mixed = mx.diffMix * (b.diff[k] * G - wet) + wet;
            b.wet[k] = wet;
            b.out[k] = mx.bypassMix * (b.dry[k] - mixed) + mixed;
        }
    }
}

} // namespace pentamor::dsp
