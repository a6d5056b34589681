#include "TestHelpers.h"

#include <complex>

using namespace dsptest;

namespace
{
    std::unique_ptr<VeskProcessor> makeVariant (int factor, double fs = 48000)
    {
        auto v = pentamor::dsp::createVariant (factor);
        v->initialise (7, fs);
        return v;
    }

    /// One frame of the knee value x through a cascade of mono upsampling
    /// stages, each on every sample of the one before in time order: the
    /// values that reach the clipper in that frame.
    std::vector<float> upsampleThroughStages (std::vector<pentamor::dsp::MonoHalfbandState>& stages, float x)
    {
        std::vector<float> values { x };
        for (auto& s : stages)
        {
            std::vector<float> next;
            for (float v : values)
            {
                float a, b;
                pentamor::dsp::halfbandUpsample (s, v, a, b);
                next.push_back (a);
                next.push_back (b);
            }
            values.swap (next);
        }
        return values;
    }
}

TEST (VariantDriver, AdvanceZeroOrNegativeChangesNothing)
{
    for (int32_t frames : { 0, -1, -512, INT32_MIN })
    {
        auto v = makeVariant (1);
        sendBool (*v, H::bypass, true);
        auto in = constantSignal (8, 0.25f, -0.5f);
        v->setInputFrames (H::in, in.data(), 8, 0);
        v->advance (frames);

        float out[16];
        v->copyOutputFrames (H::out, out, 8);
        for (float x : out) EXPECT_EQ (x, 0.0f);
        for (uint32_t ep = 11; ep <= 15; ++ep) EXPECT_EQ (v->getNumOutputEvents (ep), 0u);

        // The pending bypass was not latched by the empty call, so the next
        // frame is the first to see it: the dry input comes out.
        v->advance (1);
        v->copyOutputFrames (H::out, out, 1);
        EXPECT_FLOAT_EQ (out[0], 0.25f);
        EXPECT_FLOAT_EQ (out[1], -0.5f);
    }
}

TEST (VariantDriver, OutputIsCopiedOnceAndWrongHandlesDoNothing)
{
    auto v = makeVariant (1);
    auto in = constantSignal (100, 0.25f, -0.5f);
    v->setInputFrames (H::out, in.data(), 100, 0);   // ignored: input stays zero
    v->advance (100);
    std::vector<float> out (200, 1.0f);
    v->copyOutputFrames (H::out, out.data(), 100);
    for (float x : out) ASSERT_EQ (x, 0.0f);

    v->setInputFrames (H::in, in.data(), 100, 0);
    v->advance (100);
    v->copyOutputFrames (H::in, out.data(), 100);     // ignored
    for (float x : out) ASSERT_EQ (x, 0.0f);
    v->copyOutputFrames (H::out, out.data(), 100);
    EXPECT_EQ (out[198], 0.25f);
    EXPECT_EQ (out[199], -0.5f);
    v->copyOutputFrames (H::out, out.data(), 100);
    for (float x : out) ASSERT_EQ (x, 0.0f);

    uint8_t payload[16];
    EXPECT_EQ (v->getNumOutputEvents (H::out), 0u);
    EXPECT_EQ (v->readOutputEvent (H::out, 0, payload), 0u);
    EXPECT_EQ (v->getOutputEventType (H::out, 0), 0u);
    v->resetOutputEventCount (H::in);

    // Oversized requests are clamped to the 512-frame buffers.
    std::vector<float> big (2 * 600, 0.125f);
    v->setInputFrames (H::in, big.data(), 600, 100);
    v->advance (600);
    std::vector<float> bigOut (2 * 600, 9.0f);
    v->copyOutputFrames (H::out, bigOut.data(), 600);
    EXPECT_EQ (bigOut[2 * 511], 0.125f);
    EXPECT_EQ (bigOut[2 * 512], 9.0f);
}

TEST (VariantDriver, TrailingFramesAreClearedAndStagedFramesStay)
{
    auto v = makeVariant (1);
    auto full = constantSignal (512, 0.5f, 0.5f);
    v->setInputFrames (H::in, full.data(), 512, 0);
    auto part = constantSignal (100, -0.25f, 0.25f);
    v->setInputFrames (H::in, part.data(), 100, 412);
    v->advance (512);
    std::vector<float> out (1024);
    v->copyOutputFrames (H::out, out.data(), 512);
    EXPECT_EQ (out[198], -0.25f);
    for (size_t i = 200; i < 1024; ++i) ASSERT_EQ (out[i], 0.0f) << i;

    // Frames stay staged across advance calls until overwritten.
    v->setInputFrames (H::in, full.data(), 512, 0);
    v->advance (10);
    v->advance (10);
    v->copyOutputFrames (H::out, out.data(), 10);
    EXPECT_EQ (out[18], 0.5f);
}

TEST (VariantDriver, EventListsKeepThirtyTwoAndCountOn)
{
    // A rising signal gives a true-peak report on every upsampled sample.
    auto v = makeVariant (1);
    std::vector<float> ramp (2 * 40);
    for (int i = 0; i < 40; ++i) ramp[2 * i] = ramp[2 * i + 1] = 0.1f + 0.02f * i;
    v->setInputFrames (H::in, ramp.data(), 40, 0);
    v->advance (40);

    auto count = v->getNumOutputEvents (H::truePeakEvent);
    EXPECT_GT (count, 32u);

    // The stored 32 are the first ones: they rise and their frames do not fall.
    float prev = -1000;
    uint32_t prevFrame = 0;
    for (uint32_t i = 0; i < 32; ++i)
    {
        float dB;
        auto frame = v->readOutputEvent (H::truePeakEvent, i, reinterpret_cast<uint8_t*> (&dB));
        EXPECT_GT (dB, prev);
        EXPECT_GE (frame, prevFrame);
        EXPECT_EQ (v->getOutputEventType (H::truePeakEvent, i), 0u);
        prev = dB;
        prevFrame = frame;
    }

    // Lists accumulate across advance calls until the reader resets them.
    v->advance (40);
    EXPECT_GT (v->getNumOutputEvents (H::truePeakEvent), count);
    v->resetOutputEventCount (H::truePeakEvent);
    EXPECT_EQ (v->getNumOutputEvents (H::truePeakEvent), 0u);

    // Reading beyond the stored entries is refused rather than overrun.
    uint8_t payload[16] = {};
    EXPECT_EQ (v->readOutputEvent (H::truePeakEvent, 40, payload), 0u);
}

//==============================================================================
TEST (Graph, InputGainRampAndOutputGainRampLengths)
{
    // Bypass off, a constant 0.1 below the knee: out = in * g * v.
    auto v = makeVariant (1);
    sendFloat (*v, H::inputGainParam, 6.0f);
    sendFloat (*v, H::outputGainParam, -6.0f);
    auto in = constantSignal (10000, 0.05f, 0.05f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);

    pentamor::dsp::LinearSmoother g, o;
    g.resetTo (1.0f);
    o.resetTo (1.0f);
    g.set (pentamor::dsp::gainFromDecibels (6.0f), 9600);
    o.set (pentamor::dsp::gainFromDecibels (-6.0f), 4800);

    for (size_t i = 0; i < 10000; ++i)
    {
        float gi = g.next(), oi = o.next();
        float expected = (0.05f * gi) * (1.0f * oi);
        ASSERT_EQ (out[2 * i], expected) << i;
    }

    EXPECT_FLOAT_EQ (out[2 * 9599], 0.05f * 1.9952623f * 0.50118723f);
}

TEST (Graph, KneeBelowMinusHundredDecibelsClipsEverything)
{
    auto v = makeVariant (1);
    sendFloat (*v, H::kneeParam, -120.0f);
    auto in = constantSignal (9700, 0.3f, -0.3f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);
    // t = 0: the curve is tanh(x), so a constant 0.3 leaves as tanh(0.3).
    EXPECT_FLOAT_EQ (out[2 * 9650], std::tanh (0.3f));
    EXPECT_FLOAT_EQ (out[2 * 9650 + 1], -std::tanh (0.3f));
}

TEST (Graph, ParameterEventsOnOtherHandlesAreIgnored)
{
    auto a = makeVariant (4), b = makeVariant (4);
    for (uint32_t h : { 1u, 5u, 6u, 7u, 8u, 10u, 11u, 99u })
        sendFloat (*a, h, 12.0f);
    sendBool (*a, 2, true);
    sendBool (*a, 10, true);

    auto in = sineSignal (3000, 997, 48000, 1.5f);
    std::vector<float> oa, ob;
    std::vector<Event> ea, eb;
    render (*a, in, oa, ea);
    render (*b, in, ob, eb);
    EXPECT_EQ (oa, ob);
    EXPECT_EQ (ea, eb);
}

TEST (OutputMixer, GainCompensationBypassAndDiff)
{
    auto settle = [] (VeskProcessor& v, const std::vector<float>& in)
    {
        std::vector<float> out;
        std::vector<Event> events;
        render (v, in, out, events);
        return out;
    };

    auto in = constantSignal (12000, 0.1f, 0.1f);

    {   // +6 dB in, compensation on: a signal below the knee leaves at its level.
        auto v = makeVariant (1);
        sendFloat (*v, H::inputGainParam, 6.0f);
        sendBool (*v, H::gainCompensation, true);
        auto out = settle (*v, in);
        EXPECT_NEAR (out[2 * 11999], 0.1f, 2e-8f);
    }

    {   // An input gain of 0 (an event of -100 dB) with compensation on gives
        // silence, not the NaN of 0 * (1 / 0).
        auto v = makeVariant (1);
        sendFloat (*v, H::inputGainParam, -100.0f);
        sendBool (*v, H::gainCompensation, true);
        auto out = settle (*v, in);
        EXPECT_EQ (out[2 * 11999], 0.0f);
    }

    {   // Diff with no clipping: silence.
        auto v = makeVariant (1);
        sendBool (*v, H::diff, true, 1000);
        auto out = settle (*v, in);
        for (float x : out) ASSERT_EQ (x, 0.0f);
    }

    {   // Diff and bypass: the dry input.
        auto v = makeVariant (2);
        sendBool (*v, H::diff, true);
        sendBool (*v, H::bypass, true);
        sendFloat (*v, H::inputGainParam, 24.0f);
        auto out = settle (*v, in);
        for (float x : out) ASSERT_NEAR (x, 0.1f, 1e-8f);   // (dry - m) + m rounds
    }

    {   // Diff on a clipped signal at 0 dB knee: out = what the clipper removed.
        auto v = makeVariant (1);
        sendBool (*v, H::diff, true);
        auto loud = constantSignal (10, 1.5f, -3.0f);
        auto out = settle (*v, loud);
        EXPECT_EQ (out[0], 0.5f);
        EXPECT_EQ (out[1], -2.0f);
    }
}

TEST (OutputMixer, BypassSwitchesAtTheNextBlockWhileMetersKeepMeasuringWet)
{
    auto v = makeVariant (1);
    sendFloat (*v, H::inputGainParam, 12.0f);
    auto in = sineSignal (2048, 440, 48000, 0.9f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, std::vector<float> (in.begin(), in.begin() + 1024), out, events);
    sendBool (*v, H::bypass, true, 1000);
    std::vector<float> second;
    render (*v, std::vector<float> (in.begin() + 1024, in.end()), second, events, { 512 }, 512);

    for (size_t i = 0; i < second.size(); ++i)
        ASSERT_NEAR (second[i], in[1024 + i], 1e-7f) << i;

    // Waveform events still carry the driven (gained) signal, not the dry one.
    auto wave = only (events, H::waveformEvent);
    ASSERT_FALSE (wave.empty());
    EXPECT_GT (wave.back().values[1], 1.0f);
}

//==============================================================================
TEST (Clipper, DistortionEventsAtFactorOneComeEveryWindow)
{
    // Constant 2.0, knee 0 dB: every call removes exactly 1.0.
    auto v = makeVariant (1);
    auto in = constantSignal (3839 * 3, 2.0f, 2.0f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);

    auto dist = only (events, H::distortionLevelEvent);
    auto console = only (events, H::console);
    ASSERT_EQ (dist.size(), 3u);
    ASSERT_EQ (console.size(), 3u);

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (dist[i].frame, 3839 * (i + 1) - 1);   // frame 3839 counting from 1
        EXPECT_EQ (console[i].frame, dist[i].frame);
        EXPECT_EQ (dist[i].values[0], 1.0f);
    }

    EXPECT_EQ (out[0], 1.0f);
}

TEST (Clipper, DistortionLevelIsTheLargerChannelAndSilenceReportsZero)
{
    auto v = makeVariant (1);
    auto in = constantSignal (3839, 1.3f, -1.2f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);
    auto dist = only (events, H::distortionLevelEvent);
    ASSERT_EQ (dist.size(), 1u);
    EXPECT_FLOAT_EQ (dist[0].values[0], 1.3f - 1.0f);

    events.clear();
    render (*v, constantSignal (3839, 0.0f, 0.0f), out, events);
    dist = only (events, H::distortionLevelEvent);
    ASSERT_EQ (dist.size(), 1u);
    EXPECT_EQ (dist[0].values[0], 0.0f);
    EXPECT_EQ (only (events, H::console).size(), 1u);
}

TEST (Clipper, OversampledWindowsCountClipperCalls)
{
    // At 48 kHz: first event in frame 3840 (counting from 1) above factor 1,
    // then every 3839 or 3840 frames, covering exactly W calls each.
    for (int factor : { 2, 4, 64, 128, 256 })
    {
        SCOPED_TRACE (factor);
        auto v = makeVariant (factor);
        auto in = constantSignal (3840 * 3 + 10, 0.0f, 0.0f);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);
        auto dist = only (events, H::distortionLevelEvent);
        ASSERT_EQ (dist.size(), 3u);
        EXPECT_EQ (dist[0].frame, 3839u);

        int64_t w = pentamor::dsp::distortionWindowLength (48000.0 * factor);
        for (size_t i = 0; i < dist.size(); ++i)
            EXPECT_EQ (dist[i].frame, static_cast<uint32_t> ((w * static_cast<int64_t> (i + 1) - 1) / factor));
    }
}

TEST (Clipper, OversampledConstantBelowTheKneeSettlesToItself)
{
    for (int factor : allFactors)
    {
        SCOPED_TRACE (factor);
        auto v = makeVariant (factor);
        auto in = constantSignal (600, 0.5f, -0.25f);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);
        EXPECT_NEAR (out[2 * 599], 0.5f, 3e-7f);
        EXPECT_NEAR (out[2 * 599 + 1], -0.25f, 3e-7f);
    }
}

TEST (Clipper, OversampledClipOvershootsAfterTheDownsampler)
{
    // Knee 0 dB, 1 kHz sine of amplitude 4: about +-1.04 at 2x, +-1.08 above.
    struct Case { int factor; float peak; };
    for (auto c : { Case { 2, 1.04f }, Case { 4, 1.08f }, Case { 16, 1.08f } })
    {
        auto v = makeVariant (c.factor);
        auto in = sineSignal (4800, 1000, 48000, 4.0f);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);
        float peak = 0;
        for (size_t i = 2 * 2400; i < out.size(); i += 2) peak = std::max (peak, std::fabs (out[i]));
        EXPECT_NEAR (peak, c.peak, 0.01f) << c.factor;
    }
}

//==============================================================================
namespace
{
    /// The variant's complex response (output over input, left channel) to a
    /// tone of frequency f (a fraction of fs) well inside the knee.
    std::complex<double> measuredResponse (int factor, double f)
    {
        auto v = makeVariant (factor);
        const size_t frames = 24000;
        auto in = sineSignal (frames, f * 48000.0, 48000, 0.5f, 0.0);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);

        auto fit = [&] (const std::vector<float>& y)
        {
            double w = 6.283185307179586 * f, cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
            for (size_t n = 2400; n < frames; ++n)
            {
                double c = std::cos (w * n), s = std::sin (w * n), x = y[2 * n];
                cc += c * c; ss += s * s; cs += c * s; yc += x * c; ys += x * s;
            }
            double det = cc * ss - cs * cs;
            // y = a cos + b sin = Re ((a - i b) e^{i w n})
            return std::complex<double> ((yc * ss - ys * cs) / det, -(ys * cc - yc * cs) / det);
        };

        return fit (out) / fit (in);
    }

    /// Group delay in base frames at f, from the phase slope.
    double groupDelay (int factor, double f)
    {
        const double df = 0.0005;
        auto ratio = measuredResponse (factor, f + df) / measuredResponse (factor, f - df);
        return -std::arg (ratio) / (6.283185307179586 * 2.0 * df);
    }

    double decibels (std::complex<double> h) { return 20.0 * std::log10 (std::abs (h)); }
}

TEST (Clipper, GroupDelayAndMagnitudeOfTheResamplerStages)
{
    // Low frequencies: 5.62 (1 - 1/N) base frames.
    EXPECT_NEAR (groupDelay (1, 0.002), 0.0, 1e-3);
    EXPECT_NEAR (groupDelay (2, 0.002), 2.81, 0.01);
    EXPECT_NEAR (groupDelay (4, 0.002), 4.21, 0.01);
    EXPECT_NEAR (groupDelay (64, 0.002), 5.53, 0.01);
    for (int factor : { 8, 128, 256 })   // "about 5.6" at the two highest
        EXPECT_NEAR (groupDelay (factor, 0.002), 5.62 * (1.0 - 1.0 / factor), 0.01) << factor;

    // Rising towards the top of the band: about 7.7 frames at 0.4 fs at 2x;
    // the sum of the six sections' delays there is 7.646.
    double expected = 0;
    for (double c : { 0.0391515978, 0.147377118, 0.302646846, 0.482468545, 0.674615920, 0.883005023 })
        expected += (1 - c * c) / (1 + 2 * c * std::cos (6.283185307179586 * 0.4) + c * c);
    EXPECT_NEAR (expected, 7.646, 0.001);
    EXPECT_NEAR (groupDelay (2, 0.4), expected, 0.01);

    // Unity magnitude: exactly an allpass at 2x; within 0.004 dB up to
    // 0.45 fs above, falling off just below fs / 2 (-3.3 dB at 0.49 fs at 4x).
    for (double f : { 0.05, 0.3, 0.45, 0.49 })
        EXPECT_NEAR (decibels (measuredResponse (2, f)), 0.0, 1e-3) << f;
    for (int factor : { 4, 64 })
        for (double f : { 0.05, 0.3, 0.45 })
            EXPECT_NEAR (decibels (measuredResponse (factor, f)), 0.0, 0.004) << factor << " " << f;
    EXPECT_NEAR (decibels (measuredResponse (4, 0.49)), -3.3, 0.1);
}

TEST (Clipper, KneeReachesTheClipperThroughItsStepResponse)
{
    // Right after a reset at 2x with knee 1.0 the first two clipper calls see
    // 0.0079936 and 0.0627859: an input of 0.5 is clipped hard in frame 0.
    auto v = makeVariant (2);
    auto in = constantSignal (1, 0.5f, 0.0f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);

    pentamor::dsp::StereoHalfbandState up {}, down {};
    pentamor::dsp::MonoHalfbandState knee {};
    float a0, a1, b0, b1, t0, t1, l, r;
    pentamor::dsp::halfbandUpsample (up, 0.5f, 0.0f, a0, a1, b0, b1);
    pentamor::dsp::halfbandUpsample (knee, 1.0f, t0, t1);
    EXPECT_FLOAT_EQ (t0, 0.00799359661f);
    EXPECT_FLOAT_EQ (t1, 0.0627859160f);
    pentamor::dsp::halfbandDownsample (down, pentamor::dsp::softKneeClip (a0, t0), 0.0f,
                                       pentamor::dsp::softKneeClip (b0, t1), 0.0f, l, r);
    EXPECT_EQ (out[0], l);
}

//==============================================================================
TEST (Meters, WaveformWindowsAndValues)
{
    auto v = makeVariant (1);
    auto in = constantSignal (1920, 0.5f, -0.25f);
    in[2 * 959] = 0.9f;   // a spike in the emitting frame is in no event
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);

    auto wave = only (events, H::waveformEvent);
    ASSERT_EQ (wave.size(), 2u);
    EXPECT_EQ (wave[0].frame, 959u);
    EXPECT_EQ (wave[1].frame, 1919u);

    for (auto& e : wave)
    {
        EXPECT_EQ (e.values[0], -0.25f);
        EXPECT_EQ (e.values[1], 0.5f);
        EXPECT_EQ (e.values[2], -0.25f);
        EXPECT_EQ (e.values[3], 0.5f);
    }

    // Same frames at every factor.
    for (int factor : { 2, 256 })
    {
        auto o = makeVariant (factor);
        std::vector<float> out2;
        std::vector<Event> ev2;
        render (*o, in, out2, ev2);
        auto w2 = only (ev2, H::waveformEvent);
        ASSERT_EQ (w2.size(), 2u);
        EXPECT_EQ (w2[0].frame, 959u);
        EXPECT_EQ (w2[1].frame, 1919u);
        EXPECT_EQ (only (ev2, H::rmsDifferenceEvent).front().frame, 1439u);
    }
}

TEST (Meters, RmsDifferenceValues)
{
    struct Case { float inputGainDb; bool compensation; float l, r; float expected; float tolerance; };
    const Case cases[] = {
        { 0.0f, false, 0.0f, 0.0f, 0.0f, 0.0f },          // silence: both -100 dB
        { 6.0f, false, 0.1f, 0.1f, 0.375f, 1e-4f },       // +6 dB wet over dry
        { 6.0f, true, 0.1f, 0.1f, 0.0f, 1e-4f },          // compensated
        { 6.0f, false, 0.1f, -0.1f, 0.0f, 0.0f },         // mono sum 0: both -100 dB
    };

    for (auto& c : cases)
    {
        auto v = makeVariant (1);
        sendFloat (*v, H::inputGainParam, c.inputGainDb);
        sendBool (*v, H::gainCompensation, c.compensation);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, constantSignal (48000 * 4, c.l, c.r), out, events);
        auto rms = only (events, H::rmsDifferenceEvent);
        ASSERT_FALSE (rms.empty());
        EXPECT_EQ (rms[0].frame, 1439u);
        EXPECT_NEAR (rms.back().values[0], c.expected, c.tolerance) << c.inputGainDb << " " << c.compensation;
    }
}

TEST (Meters, TruePeakHoldFloorAndReset)
{
    const int H4 = 960000;   // hold in upsampled samples at 48 kHz

    {   // Silence: the first report, -30, comes with upsampled sample H + 2.
        auto v = makeVariant (1);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, constantSignal (240001 + (H4 + 1) / 4 + 2, 0.0f, 0.0f), out, events);
        auto tp = only (events, H::truePeakEvent);
        ASSERT_EQ (tp.size(), 2u);
        EXPECT_EQ (tp[0].frame, 240000u);
        EXPECT_EQ (tp[0].values[0], pentamor::dsp::decibelsFromGain (pentamor::dsp::truePeakFloor));
        EXPECT_NEAR (tp[0].values[0], -30.0f, 1e-5f);
        EXPECT_EQ (tp[1].frame, 240000u + 240000u);   // H + 1 samples later
    }

    {   // A steady -6 dBTP tone that stops: the next expiry still reports
        // about -6 dB (the ringing of the abrupt stop lifts it a little) and
        // the one after -30.
        auto v = makeVariant (1);
        auto tone = sineSignal (48000, 1000, 48000, 0.5f);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, tone, out, events);
        render (*v, constantSignal (48000 * 11, 0.0f, 0.0f), out, events, { 512 }, 48000);
        auto tp = only (events, H::truePeakEvent);
        ASSERT_GE (tp.size(), 3u);
        EXPECT_NEAR (tp[tp.size() - 2].values[0], -6.0f, 0.1f);
        EXPECT_NEAR (tp.back().values[0], -30.0f, 1e-5f);
    }

    {   // A reset while -6 dB is held: a lower level above the floor is
        // reported at once; without the reset it waits for the hold.
        for (bool resetIt : { false, true })
        {
            auto v = makeVariant (1);
            std::vector<float> out;
            std::vector<Event> events;
            render (*v, sineSignal (4800, 1000, 48000, 0.5f), out, events);
            if (resetIt)
                sendInt (*v, H::truePeakReset, 123);
            events.clear();
            render (*v, constantSignal (480, 0.1f, 0.0f), out, events);
            auto tp = only (events, H::truePeakEvent);
            EXPECT_EQ (tp.empty(), ! resetIt);
            if (resetIt)
            {
                ASSERT_FALSE (tp.empty());
                EXPECT_LT (tp[0].frame, 4u);
                EXPECT_LT (tp[0].values[0], -6.0f);
            }
        }
    }

    {   // Samples at or below the floor are never reported on a rise.
        auto v = makeVariant (1);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, constantSignal (48000, pentamor::dsp::truePeakFloor * 0.7f, 0.0f), out, events);
        EXPECT_TRUE (only (events, H::truePeakEvent).empty());
    }
}

TEST (Clipper, ImpulsePeaksSixFramesLaterAtTheHighestFactors)
{
    for (int factor : { 128, 256 })
    {
        auto v = makeVariant (factor);
        std::vector<float> in (2 * 400, 0.0f);
        in[2 * 200] = 0.5f;    // after the knee cascade has settled at 1.0
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);

        size_t peakAt = 0;
        for (size_t i = 0; i < 400; ++i)
            if (std::fabs (out[2 * i]) > std::fabs (out[2 * peakAt]))
                peakAt = i;

        EXPECT_EQ (peakAt, 206u) << factor;
        for (size_t i = 0; i < 400; ++i)
            ASSERT_EQ (out[2 * i + 1], 0.0f);   // the right channel stays silent
    }
}

TEST (Clipper, KneeCascadeStepResponseAtOneHundredAndTwentyEightTimes)
{
    // The knee goes through seven upsampling stages, each on every sample of
    // the one before in time order; after a reset a constant knee t reaches
    // the clipper through the cascade's step response.
    std::vector<pentamor::dsp::MonoHalfbandState> stages (7);
    const float t = 0.5f;

    auto frameValues = [&] { return upsampleThroughStages (stages, t); };

    auto largest = [] (const std::vector<float>& v) { return *std::max_element (v.begin(), v.end()); };

    EXPECT_LT (largest (frameValues()), 5e-4f * t);
    EXPECT_LT (largest (frameValues()), 0.05f * t);
    EXPECT_LT (largest (frameValues()), 0.48f * t);
    EXPECT_NEAR (largest (frameValues()), 1.22f * t, 0.01f * t);
    EXPECT_NEAR (largest (frameValues()), 1.28f * t, 0.01f * t);

    for (int frame = 5; frame < 90; ++frame)   // "about 80": 1.1e-5 at 80, within at 90
        frameValues();
    for (float x : frameValues())
        EXPECT_NEAR (x, t, 1e-5f * t);
}

TEST (Meters, WaveformSeedFrameOpensTheNextWindowAndTheEmittingFrameIsInNone)
{
    // At 48 kHz: frame 0 seeds window 1, frames 1-958 extend it, frame 959
    // emits; frame 960 seeds window 2, which frame 1919 emits. A spike in
    // each place shows which event, if any, contains that frame.
    struct Case { size_t spikeAt; float first, second; };
    const Case cases[] = {
        { 0, 0.9f, 0.5f }, { 958, 0.9f, 0.5f }, { 959, 0.5f, 0.5f }, { 960, 0.5f, 0.9f }, { 1918, 0.5f, 0.9f },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.spikeAt);
        auto v = makeVariant (1);
        auto in = constantSignal (1920, 0.5f, 0.25f);
        in[2 * c.spikeAt] = 0.9f;
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);
        auto wave = only (events, H::waveformEvent);
        ASSERT_EQ (wave.size(), 2u);
        EXPECT_EQ (wave[0].values[1], c.first);
        EXPECT_EQ (wave[1].values[1], c.second);
        EXPECT_EQ (wave[0].values[0], 0.25f);
    }
}

TEST (Meters, TruePeakReportsEachRisingUpsampledSampleAndNeverAnEqualOne)
{
    // A steady rise beyond the floor: every upsampled sample is a new peak,
    // so one frame gives four reports, all stamped with that frame.
    {
        auto v = makeVariant (1);
        std::vector<float> ramp (2 * 8);
        for (int i = 0; i < 8; ++i) ramp[2 * i] = 0.2f + 0.05f * static_cast<float> (i);
        // Let the upsampler settle on the first level before the rise.
        std::vector<float> in = constantSignal (200, 0.2f, 0.0f);
        in.insert (in.end(), ramp.begin(), ramp.end());
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, in, out, events);
        auto tp = only (events, H::truePeakEvent);
        size_t inFrame = 0;
        for (auto& e : tp) inFrame += e.frame == 204 ? 1 : 0;
        EXPECT_EQ (inFrame, 4u);
    }

    // A constant level settles to equal upsampled samples, which are never
    // reported again: only the rise reports, not every later sample.
    {
        auto v = makeVariant (1);
        std::vector<float> out;
        std::vector<Event> events;
        render (*v, constantSignal (48000, 0.5f, 0.0f), out, events);
        auto tp = only (events, H::truePeakEvent);
        ASSERT_FALSE (tp.empty());
        EXPECT_LT (tp.back().frame, 100u);
    }
}

TEST (VariantDriver, TheLastSetValueBeforeAFrameWins)
{
    auto v = makeVariant (1);
    sendBool (*v, H::bypass, true);
    sendBool (*v, H::bypass, false);
    sendBool (*v, H::diff, false);
    sendBool (*v, H::diff, true, 1000);
    auto in = constantSignal (4, 1.5f, 0.5f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*v, in, out, events);
    EXPECT_EQ (out[0], 0.5f);   // diff on, bypass off: what the hard clip removed
    EXPECT_EQ (out[1], 0.0f);
}

TEST (Clipper, KneeStepResponseSettlesWithinAboutFortyFiveFramesAtEveryFactor)
{
    // After a reset the knee reaches the clipper through the step response of
    // its k stages: within 1 % after about 25 base frames and within 0.1 %
    // after about 45, at every factor (measured: the last frame beyond 1 %
    // is 24 to 26, beyond 0.1 % 42 to 44).
    for (int k = 1; k <= 8; ++k)
    {
        SCOPED_TRACE (k);
        std::vector<pentamor::dsp::MonoHalfbandState> stages (static_cast<size_t> (k));
        double worstAfter27 = 0, worstAfter45 = 0, atFrame20 = 0;

        for (int frame = 0; frame < 120; ++frame)
        {
            double error = 0;
            for (float x : upsampleThroughStages (stages, 1.0f))
                error = std::max (error, std::fabs (static_cast<double> (x) - 1.0));

            if (frame == 20) atFrame20 = error;
            if (frame >= 27) worstAfter27 = std::max (worstAfter27, error);
            if (frame >= 45) worstAfter45 = std::max (worstAfter45, error);
        }

        EXPECT_GT (atFrame20, 0.01);
        EXPECT_LT (worstAfter27, 0.01);
        EXPECT_LT (worstAfter45, 0.001);
    }
}
