/*
 * Checks the signal-processing building blocks, from single formulas up to vectorised kernels. The
 * first tests pin the scalar functions with worked numbers: window and ramp lengths, decibels, the
 * smoother, the knee curve and the half-band stages, whose frequency response is also measured.
 * The kernel tests at the end then use those scalar functions as the reference and demand
 * bit-identical output and filter memory from each vector form. A change to a scalar formula
 * therefore has to be carried into the kernels as well. Random inputs come from fixed seeds, so a
 * failing round can be repeated.
 */
#include "dsp/Kernels.h"
#include "dsp/Nodes.h"
#include "dsp/Simd.h"
#include "dsp/Tanh.h"
#include "dsp/Variants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

using namespace pentamor::dsp;

namespace
{
    // Copies the bytes instead of casting the pointer, which would break the aliasing rules.
    // Comparing bits lets equal NaNs match and tells -0 from 0.
    uint32_t bitsOfFloat (float f) { uint32_t u; std::memcpy (&u, &f, 4); return u; }
}

// Several lengths are one less than the round figure. 0.02f widened to double lies just below
// 0.02, so 48000 times it is about 959.99998 and truncates to 959. Writing such a constant as a
// double, or rounding the product, would change these values.
TEST (Nodes, LengthsAreTruncatedFromWidenedFloatConstants)
{
    struct Case { double fs; int inRamp, outRamp, wave, rms, hold, clip; };
    const Case cases[] = {
        { 44100, 8820,  4410, 881,  1322, 882000,  3527 },
        { 48000, 9600,  4800, 959,  1439, 960000,  3839 },
        { 96000, 19200, 9600, 1919, 2879, 1920000, 7679 },
        { 192000, 38400, 19200, 3839, 5759, 3840000, 15359 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.fs);
        EXPECT_EQ (inputRampFrames (c.fs), c.inRamp);
        EXPECT_EQ (outputRampFrames (c.fs), c.outRamp);
        EXPECT_EQ (waveformWindowLength (c.fs), c.wave);
        EXPECT_EQ (rmsWindowLength (c.fs), c.rms);
        EXPECT_EQ (truePeakHoldLength (c.fs), c.hold);
        EXPECT_EQ (distortionWindowLength (c.fs), c.clip);
    }

    // The clipper's window at the clipper rate fs * N.
    struct Window { int factor; int at44, at48, at96; };
    // The length comes from the multiplied rate, not from multiplying the base length: at 48000
    // and factor 8 it is 30719, while 8 * 3839 would give 30712.
    const Window windows[] = {
        { 1, 3527, 3839, 7679 },         { 2, 7055, 7679, 15359 },       { 4, 14111, 15359, 30719 },
        { 8, 28223, 30719, 61439 },      { 16, 56447, 61439, 122879 },   { 32, 112895, 122879, 245759 },
        { 64, 225791, 245759, 491519 },  { 128, 451583, 491519, 983039 }, { 256, 903167, 983039, 1966079 },
    };

    for (auto& w : windows)
    {
        EXPECT_EQ (distortionWindowLength (44100.0 * w.factor), w.at44) << w.factor;
        EXPECT_EQ (distortionWindowLength (48000.0 * w.factor), w.at48) << w.factor;
        EXPECT_EQ (distortionWindowLength (96000.0 * w.factor), w.at96) << w.factor;
    }

    // Degenerate rates give short ramps and saturated or zero windows, never UB.
    EXPECT_EQ (inputRampFrames (1.0), 1);
    // A ramp is never shorter than one frame here, even at rate 0, because the smoother divides by
    // the length to get its step.
    EXPECT_EQ (outputRampFrames (0.0), 1);
    // Converting a double outside the int range is undefined in C++, so the length has to be
    // limited before the cast. NaN has no place in that range either and gives 0.
    EXPECT_EQ (distortionWindowLength (1e300), INT32_MAX);
    EXPECT_EQ (distortionWindowLength (std::nan ("")), 0);
    EXPECT_EQ (truePeakHoldLength (1e12), INT32_MAX - 1);   // the hold counter reaches hold + 1

    // The coefficient falls almost in proportion to the rate: 0.00014245557 / 0.00013088256 is
    // about 1.0884, as is 48000 / 44100.
    EXPECT_NEAR (levelFilterCoefficient (48000), 0.00013088256f, 1e-11f);
    EXPECT_NEAR (levelFilterCoefficient (44100), 0.00014245557f, 1e-11f);
}

// Gain is 10^(dB / 20), so 6 dB gives 1.99526. The scale ends at -100 dB: that level and those
// below it become a gain of exactly 0, and gains of 0 or less come back as -100 instead of minus
// infinity or NaN.
TEST (Nodes, DecibelConversions)
{
    EXPECT_FLOAT_EQ (gainFromDecibels (6.0f), 1.9952623f);
    EXPECT_FLOAT_EQ (gainFromDecibels (-6.0f), 0.50118723f);
    EXPECT_EQ (gainFromDecibels (0.0f), 1.0f);
    EXPECT_EQ (gainFromDecibels (-100.0f), 0.0f);
    EXPECT_EQ (gainFromDecibels (-300.0f), 0.0f);
    // NaN decibels mean silence, so a bad parameter value does not spread into the audio through
    // the gain.
    EXPECT_EQ (gainFromDecibels (std::nanf ("")), 0.0f);
    EXPECT_FLOAT_EQ (decibelsFromGain (truePeakFloor), -30.0f);
    EXPECT_EQ (decibelsFromGain (0.0f), -100.0f);
    EXPECT_EQ (decibelsFromGain (-1.0f), -100.0f);
}

TEST (Nodes, RampReachesItsTargetExactlyAndRestartsFromTheValueReached)
{
    LinearSmoother s;
    s.resetTo (1.0f);
    float target = gainFromDecibels (6.0f);
    // At 48000 the ramp has 9600 frames, so the step is (1.9952623 - 1) / 9600, about 0.00010367.
    s.set (target, inputRampFrames (48000));

    EXPECT_NEAR (s.step, 0.00010367f, 1e-8f);
    EXPECT_NEAR (s.next(), 1.000104f, 1e-6f);

    // With the call above, this makes 9599 frames, all still below the target. Adding a rounded
    // step 9600 times need not land on the target, so the equality below requires the last frame
    // to take the target value itself.
    for (int i = 2; i < 9600; ++i)
        EXPECT_LT (s.next(), target);

    EXPECT_EQ (s.next(), target);   // frame 9600, exactly
    EXPECT_EQ (s.next(), target);

    // Halfway through a second ramp a new target starts from the value reached.
    LinearSmoother k;
    k.resetTo (1.0f);
    k.set (gainFromDecibels (-12.0f), 9600);
    float reached = 0;
    for (int i = 0; i < 4800; ++i)
        reached = k.next();

    // The new ramp has its full 9600 frames again and a step measured from the value reached, not
    // from the old target, so the output does not jump.
    k.set (gainFromDecibels (-6.0f), 9600);
    float expectedStep = (gainFromDecibels (-6.0f) - reached) / 9600.0f;
    EXPECT_EQ (k.step, expectedStep);
    EXPECT_EQ (k.remaining, 9600);
    EXPECT_NEAR (k.next(), reached + expectedStep, 1e-6f);

    // Length 1: the target comes in the next frame.
    LinearSmoother one;
    one.resetTo (1.0f);
    one.set (0.25f, 1);
    EXPECT_EQ (one.next(), 0.25f);
}

// Up to the threshold t the input passes unchanged. Above it the expected values fit t + (1 - t) *
// tanh((x - t) / (1 - t)), mirrored for negative x. For x = 1 the tanh argument is 1 whatever t
// below 1 is used: with t = 0.5011872 this gives 0.5011872 + 0.4988128 * 0.7615942 = 0.881080. At
// t = 1 the curved part has no width left, and the curve is a hard clip at 1.
TEST (Nodes, SoftKneeCurveValuesAndHardClip)
{
    const float t6 = gainFromDecibels (-6.0f);
    EXPECT_NEAR (t6, 0.5011872f, 1e-7f);

    struct Case { float x, t, y, tol; };
    const Case cases[] = {
        { 0.5f, t6, 0.5f, 0.0f },  { 1.0f, t6, 0.881080f, 2e-6f }, { -1.0f, t6, -0.881080f, 2e-6f },
        { 2.0f, t6, 0.997557f, 2e-6f }, { 10.0f, t6, 1.0f, 6e-8f },
        { 1.5f, 1.0f, 1.0f, 0.0f }, { -3.0f, 1.0f, -1.0f, 0.0f }, { 0.999f, 1.0f, 0.999f, 0.0f },
        { 1.0f, 1.0f, 1.0f, 0.0f }, { 1e30f, 1.0f, 1.0f, 0.0f },
        { 1.0f, gainFromDecibels (-16.0f), 0.79938f, 1e-5f }, { 0.1f, gainFromDecibels (-16.0f), 0.1f, 0.0f },
    };

    for (auto& c : cases)
    {
        float y = softKneeClip (c.x, c.t);
        EXPECT_NEAR (y, c.y, c.tol) << c.x << " at " << c.t;
        // Rows with zero tolerance are inputs that pass unchanged or sit exactly on the limit.
        if (c.tol == 0.0f)
        {
            EXPECT_EQ (y, c.y) << c.x << " at " << c.t;
        }
    }

    // Input minus output is the part that clipping removes, the same difference the clip kernel
    // delivers as its second output.
    EXPECT_NEAR (1.0f - softKneeClip (1.0f, t6), 0.118920f, 2e-6f);
    EXPECT_TRUE (std::isnan (softKneeClip (std::nanf (""), t6)));

    // Continuous, monotonic and bounded by 1 over the whole knee range.
    for (float knee = -16.0f; knee <= 0.0f; knee += 2.0f)
    {
        // prev starts below -1, the lowest value the curve can give, so the first comparison
        // holds.
        float t = gainFromDecibels (knee), prev = -2.0f;
        for (float x = -20.0f; x <= 20.0f; x += 0.001f)
        {
            float y = softKneeClip (x, t);
            ASSERT_GE (y, prev) << x;
            ASSERT_LE (std::fabs (y), 1.0f) << x;
            prev = y;
        }
    }
}

TEST (Nodes, SoftKneeAboveOneStaysWithinTwoTMinusOne)
{
    // Above factor 1 the upsampled knee overshoots to about 1.28 t after a
    // reset; the same curve then passes |x| <= t and keeps the rest within
    // +-(2t - 1), with the negative 1 - t kept as it is.
    for (float t : { 1.05f, 1.28f })
    {
        float prev = -100.0f;
        for (float x = -20.0f; x <= 20.0f; x += 0.01f)
        {
            // With t = 1.28 both 1 - t and the tanh argument are negative, so their product is
            // positive and adds at most 0.28 to t: the bound is 1.28 + 0.28 = 1.56, which is 2t -
            // 1.
            float y = softKneeClip (x, t);
            if (std::fabs (x) <= t)
                ASSERT_EQ (y, x) << x;
            else
                ASSERT_LE (std::fabs (y), 2.0f * t - 1.0f) << x;
            ASSERT_GE (y, prev) << x;
            prev = y;
        }
    }
}

//==============================================================================
TEST (Halfband, WorkedImpulseAndPairValues)
{
    // From cleared memory, each allpass section first returns its coefficient times its input.
    // Path A therefore starts with c0 * c2 * c4 and forms the first output frame, a0 and a1 being
    // left and right; path B forms the second frame, b0 and b1.
    StereoHalfbandState s {};
    float a0, a1, b0, b1;
    halfbandUpsample (s, 1.0f, 0.0f, a0, a1, b0, b1);
    EXPECT_FLOAT_EQ (a0, 0.00799359661f);
    EXPECT_FLOAT_EQ (b0, 0.0627859160f);
    EXPECT_EQ (a1, 0.0f);
    EXPECT_EQ (b1, 0.0f);
    EXPECT_EQ (a0, halfband::c0 * halfband::c2 * halfband::c4);
    // The second input frame depends on the memory left by the first, so this also checks what the
    // stage stores.
    halfbandUpsample (s, 1.0f, 0.0f, a0, a1, b0, b1);
    EXPECT_FLOAT_EQ (a0, 0.242300555f);
    EXPECT_FLOAT_EQ (b0, 0.595061958f);

    MonoHalfbandState m {};
    float y0, y1;
    halfbandUpsample (m, 1.0f, y0, y1);
    EXPECT_FLOAT_EQ (y0, 0.00799359661f);
    EXPECT_FLOAT_EQ (y1, 0.0627859160f);

    struct Pair { float x0, x1, y; };
    // Downsampling averages the two paths, with path B on the earlier sample and path A on the
    // later one. A lone x0 gives 0.0627859160 / 2 and a lone x1 gives 0.00799359661 / 2; both
    // together give the sum.
    for (auto p : { Pair { 1.0f, 0.0f, 0.0313929580f }, Pair { 0.0f, 1.0f, 0.00399679830f }, Pair { 1.0f, 1.0f, 0.0353897549f } })
    {
        StereoHalfbandState d {};
        float l, r;
        halfbandDownsample (d, p.x0, 0.0f, p.x1, 0.0f, l, r);
        EXPECT_FLOAT_EQ (l, p.y);
        EXPECT_EQ (r, 0.0f);
    }
}

TEST (Halfband, ConstantInputSettlesToItselfAndChannelsStayApart)
{
    for (float c : { 1.0f, 0.5f, -0.75f })
    {
        StereoHalfbandState up {}, down {};
        MonoHalfbandState mono {};
        float a0, a1, b0, b1, l, r, m0, m1;

        // An allpass section has gain (c + 1) / (1 + c) = 1 for a constant, so each output has to
        // approach its input. 400 frames let the start-up transient die away. The right channel
        // gets zeros and must stay at exactly 0, which shows that nothing leaks across.
        for (int i = 0; i < 400; ++i)
        {
            halfbandUpsample (up, c, 0.0f, a0, a1, b0, b1);
            halfbandDownsample (down, c, 0.0f, c, 0.0f, l, r);
            halfbandUpsample (mono, c, m0, m1);
            ASSERT_EQ (a1, 0.0f);
            ASSERT_EQ (b1, 0.0f);
            ASSERT_EQ (r, 0.0f);
        }

        // Within a few units in the last place: the rounded recursions of the
        // sections settle on a fixed point next to the constant, up to 4 ulps
        // away (-0.75 settles 4 ulps low on path B).
        const float ulp2 = 4.0f * (std::fabs (c) - std::nextafter (std::fabs (c), 0.0f));
        EXPECT_NEAR (a0, c, ulp2);
        EXPECT_NEAR (b0, c, ulp2);
        EXPECT_NEAR (l, c, ulp2);
        EXPECT_NEAR (m0, c, ulp2);
        EXPECT_NEAR (m1, c, ulp2);
    }
}

namespace
{
    /// Least-squares fit of y[n] = a cos(w n) + b sin(w n) over the samples.
    std::complex<double> fitSinusoid (const std::vector<float>& y, double w, size_t from)
    {
        // Solves the two normal equations of the fit and returns a + ib. Its magnitude is the
        // amplitude, and its argument is the phase lag, positive for a delayed signal. Samples
        // before from are left out so that the start-up transient does not bend the fit. The
        // determinant shrinks towards 0 when w is close to 0 or pi, where the sine term nearly
        // vanishes.
        double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
        for (size_t n = from; n < y.size(); ++n)
        {
            double c = std::cos (w * static_cast<double> (n)), s = std::sin (w * static_cast<double> (n));
            cc += c * c; ss += s * s; cs += c * s; yc += y[n] * c; ys += y[n] * s;
        }
        double det = cc * ss - cs * cs;
        return { (yc * ss - ys * cs) / det, (ys * cc - yc * cs) / det };
    }

    /// |H| in dB of the half-band lowpass H(z) = (A(z^2) + z^-1 B(z^2)) / 2,
    /// evaluated in double precision from the float32 coefficients.
    double analyticResponse (double f)
    {
        // z1 is one sample of delay at the higher rate, and z2 is two, which is one step of the
        // sections.
        const std::complex<double> z1 = std::polar (1.0, -6.283185307179586 * f), z2 = z1 * z1;
        auto path = [&] (float a, float b, float c)
        {
            std::complex<double> r = 1;
            for (double k : { (double) a, (double) b, (double) c })
                r *= (k + z2) / (1.0 + k * z2);
            return r;
        };
        using namespace halfband;
        // Both paths have magnitude 1 at each frequency, so the filtering comes purely from their
        // phase difference. At a quarter of the rate z2 is -1, each path gives -1 and z1 is -i:
        // the sum is (-1 + i) / 2, with magnitude 0.7071 or -3.01 dB.
        auto h = 0.5 * (path (c0, c2, c4) + z1 * path (c1, c3, c5));
        return 20.0 * std::log10 (std::abs (h));
    }

    /// Magnitude response in dB of the decimating stage at frequency f,
    /// given as a fraction of the higher (input) rate.
    double downsamplerResponse (double f)
    {
        StereoHalfbandState d {};
        std::vector<float> out;
        const int n = 24000;
        for (int i = 0; i < n; ++i)
        {
            // Each call takes two consecutive samples of the tone and returns one output frame.
            float x0 = static_cast<float> (std::cos (6.283185307179586 * f * (2 * i)));
            float x1 = static_cast<float> (std::cos (6.283185307179586 * f * (2 * i + 1)));
            float l, r;
            halfbandDownsample (d, x0, 0.0f, x1, 0.0f, l, r);
            out.push_back (l);
        }
        // The output runs at the lower rate; aliased above a quarter.
        double w = 6.283185307179586 * 2.0 * f;
        // One output step spans two input samples, hence 2f. Above a quarter the frequency need
        // not be folded back: f = 0.3 gives 0.6 cycles per output, whose cosine samples equal
        // those of 0.4.
        return 20.0 * std::log10 (std::abs (fitSinusoid (out, w, 2000)));
    }
}

TEST (Halfband, MagnitudeResponseOfTheHalfbandLowpass)
{
    // The stage as coded realises the intended H: path A on the later sample.
    for (double f : { 0.01, 0.05, 0.1, 0.15, 0.2, 0.22 })
    {
        // Both the coded stage and the formula have to be flat here, so wrong coefficients can be
        // told apart from a wrong order of samples.
        EXPECT_NEAR (downsamplerResponse (f), 0.0, 0.0002) << f;
        EXPECT_NEAR (analyticResponse (f), 0.0, 0.0002) << f;
    }

    // At exactly a quarter the decimated tone sits on the lower rate's
    // Nyquist frequency, where a fit cannot see its phase: compare near it.
    EXPECT_NEAR (analyticResponse (0.25), -3.01, 0.005);
    for (double f : { 0.235, 0.24, 0.26, 0.265 })
        EXPECT_NEAR (downsamplerResponse (f), analyticResponse (f), 0.002) << f;

    for (double f : { 0.30, 0.33, 0.37, 0.41, 0.45, 0.49 })
    {
        // -100 dB is an amplitude of 0.00001: this much of a tone above the quarter may fold back
        // into the lower rate.
        EXPECT_LT (downsamplerResponse (f), -100.0) << f;
        EXPECT_LT (analyticResponse (f), -100.0) << f;
    }
}

TEST (Halfband, UpThenDownIsAnAllpassWithTheSumOfTheSectionDelays)
{
    // A section with coefficient c delays low frequencies by (1 - c) / (1 + c) samples at the
    // lower rate. The round trip sends the signal through all six.
    double expectedDelay = 0;
    for (float c : { halfband::c0, halfband::c1, halfband::c2, halfband::c3, halfband::c4, halfband::c5 })
        expectedDelay += (1.0 - c) / (1.0 + c);
    EXPECT_NEAR (expectedDelay, 2.81, 0.005);

    for (double f : { 0.002, 0.1, 0.3, 0.45 })
    {
        StereoHalfbandState up {}, down {};
        std::vector<float> in, out;
        const double w = 6.283185307179586 * f;
        for (int i = 0; i < 20000; ++i)
        {
            float x = static_cast<float> (std::cos (w * i));
            float a0, a1, b0, b1, l, r;
            halfbandUpsample (up, x, 0.0f, a0, a1, b0, b1);
            // The first upsampled frame, from path A, goes into path B of the downsampler and the
            // second the other way round. Both halves of the average are then A times B, which
            // leaves an allpass with no alias term.
            halfbandDownsample (down, a0, a1, b0, b1, l, r);
            in.push_back (x);
            out.push_back (l);
        }

        // Dividing by the fit of the input cancels its own amplitude and phase and leaves the
        // response of the round trip.
        auto h = fitSinusoid (out, w, 2000) / fitSinusoid (in, w, 2000);
        EXPECT_NEAR (std::abs (h), 1.0, 1e-5) << f;

        // The delay varies with frequency, so the low-frequency sum is compared near 0 only. There
        // the phase is about 0.0126 * 2.81 = 0.035 radians, far from wrapping round.
        if (f < 0.01)
        {
            EXPECT_NEAR (std::arg (h) / w, expectedDelay, 0.01);
        }
    }
}

//==============================================================================

TEST (ClipperTanh, LanesAreIndependentAndWithinTwoUlpsOfScalarTanh)
{
    std::minstd_rand rng (3);
    std::uniform_real_distribution<float> dist (-12.0f, 12.0f);
    const float specials[] = { 0.0f, -0.0f, 1e-30f, 9.5f, 10.0f, 44.0f, -90.0f, INFINITY, -INFINITY, 1e-45f };

    // Neighbouring floats of one sign have neighbouring bit patterns, so the integer difference
    // counts the steps between them. Widening to 64 bits keeps the subtraction from overflowing.
    auto ulps = [] (float a, float b)
    {
        int32_t ia, ib;
        std::memcpy (&ia, &a, 4);
        std::memcpy (&ib, &b, 4);
        return std::abs (static_cast<int64_t> (ia) - ib);
    };

    for (int round = 0; round < 20000; ++round)
    {
        float in[8], out[8];
        for (auto& v : in)
            v = (rng() % 5 == 0) ? specials[rng() % 10] : dist (rng);
        // Eight unrelated values go in together and each result must equal the single-value
        // function bit for bit, so no lane may influence another.
        pentamor::dsp::tanh8 (in, out);

        for (int i = 0; i < 8; ++i)
        {
            float single = pentamor::dsp::clipperTanh (in[i]);
            ASSERT_EQ (std::memcmp (&out[i], &single, 4), 0) << in[i];
            ASSERT_LE (ulps (out[i], ::tanhf (in[i])), 2) << in[i];
        }
    }

    // Limiting the argument to +-10 changes no value: tanh is exactly +-1
    // from there on (sampled over every exponent up to infinity).
    for (float x = pentamor::dsp::clipperTanhLimit; x < INFINITY; x = std::nextafter (x * 1.0001f, INFINITY))
    {
        // Only the first two lanes are asserted; the others hold different large values, which may
        // overflow to infinity near the end of the sweep.
        float in[8] = { x, -x, x * 3.0f, -x * 7.0f, x, x, x, x }, out[8];
        pentamor::dsp::tanh8 (in, out);
        ASSERT_EQ (out[0], 1.0f) << x;
        ASSERT_EQ (out[1], -1.0f) << x;
    }

    float in[8] = { INFINITY, -INFINITY, 1e30f, -1e30f, 0, 0, 0, 0 }, out[8];
    pentamor::dsp::tanh8 (in, out);
    EXPECT_EQ (out[0], 1.0f);
    EXPECT_EQ (out[1], -1.0f);
    EXPECT_EQ (out[2], 1.0f);
    EXPECT_EQ (out[3], -1.0f);

    EXPECT_EQ (pentamor::dsp::clipperTanh (INFINITY), 1.0f);
    EXPECT_EQ (pentamor::dsp::clipperTanh (-INFINITY), -1.0f);
    // Limiting the argument must let NaN through: a clamp that dropped it would return an ordinary
    // number and hide the bad input.
    EXPECT_TRUE (std::isnan (pentamor::dsp::clipperTanh (std::nanf (""))));
}

#if PENTAMOR_HAS_MXCSR
TEST (FlushDenormals, IsScopedToTheCall)
{
    // Compare the control bits only: the low six bits are sticky exception
    // flags that any arithmetic may set.
    auto controlBits = [] { return _mm_getcsr() & ~0x3fu; };
    const unsigned before = controlBits();
    {
        // Switches flushing on for this block; the destructor puts the earlier mode back.
        pentamor::dsp::ScopedFlushDenormals flush;
        // volatile forces the multiplication to happen at run time; a result folded by the
        // compiler would not depend on the mode. The product, about 1e-41, is below the smallest
        // normal float.
        volatile float tiny = 1e-38f;
        volatile float r = tiny * 1e-3f;
        EXPECT_EQ (r, 0.0f);
    }
    EXPECT_EQ (controlBits(), before);
    volatile float tiny = 1e-38f;
    volatile float r = tiny * 1e-3f;
    // A non-zero product shows that subnormal numbers work again. This relies on the test thread
    // starting without flushing.
    EXPECT_NE (r, 0.0f);

    // A variant flushes while it advances and leaves the caller's mode alone.
    auto v = pentamor::dsp::createVariant (16);
    v->initialise (1, 48000);
    // 1024 floats are 512 stereo frames, loud enough to fill the filter memories before the
    // silence.
    std::vector<float> loud (1024, 3.0f);
    v->setInputFrames (1, loud.data(), 512, 0);
    v->advance (512);
    std::vector<float> silence (1024, 0.0f);
    v->setInputFrames (1, silence.data(), 512, 0);
    // A long stretch of advancing lets recursive filter memories decay towards subnormal values,
    // the case in which flushing matters.
    for (int i = 0; i < 400; ++i)
        v->advance (512);
    EXPECT_EQ (controlBits(), before);
}
#endif

namespace
{
    using CascadeFunction = void (*) (const UpCascade*, const DownCascade*) noexcept;
    using ClipFunction = float (*) (const float*, const float*, float*, float*, int, float) noexcept;

    /// The baseline forms, the dispatched ones, and the AVX2 ones where the CPU has it.
    std::vector<std::pair<CascadeFunction, ClipFunction>> kernelForms()
    {
        // Each pair holds a cascade function and a clip function of the same form. The AVX2 pair
        // is added conditionally because its instructions would stop the program on a CPU without
        // them.
        std::vector<std::pair<CascadeFunction, ClipFunction>> forms { { sse::runCascades, sse::clipCalls },
                                                                      { runCascades, clipCalls } };
        if (kernelsUseAvx2())
            forms.emplace_back (avx2::runCascades, avx2::clipCalls);
        return forms;
    }

    // n counts bytes, which is why callers multiply float counts by 4.
    bool sameBits (const void* a, const void* b, size_t n) { return std::memcmp (a, b, n) == 0; }
}

TEST (HalfbandKernels, CascadesMatchTheScalarStagesBitForBitAloneAndInterleaved)
{
    // An up cascade and a down cascade of random stage memories and inputs,
    // with chunks of equal and of different lengths, against the scalar
    // stages one sample at a time.
    std::minstd_rand rng (11);
    std::uniform_real_distribution<float> dist (-2.0f, 2.0f);
    auto fill = [&] (auto& container) { for (auto& v : container) v = dist (rng); };

    for (int round = 0; round < 60; ++round)
    {
        SCOPED_TRACE (round);
        // One to eight stages, so factors 2 to 256. Deep cascades get at most 4 frames to keep the
        // buffers small: 4 frames through 8 stages already become 1024.
        const int stages = 1 + round % 8;
        const int upFrames = 1 + static_cast<int> (rng() % (stages > 5 ? 4 : 40));
        const int downFrames = round % 3 == 0 ? upFrames : 1 + static_cast<int> (rng() % (stages > 5 ? 4 : 40));
        const int which = round % 4;   // 0: both, 1: up alone, 2: down alone, 3: both again
        const size_t upSize = static_cast<size_t> (upFrames) << stages, downSize = static_cast<size_t> (downFrames) << stages;

        // The memories start with random values instead of zeros, so a kernel that fails to load
        // or store one of them shows up.
        std::vector<StereoHalfbandState> stereo0 (static_cast<size_t> (stages)), downA0 (stereo0.size()), downB0 (stereo0.size());
        std::vector<MonoHalfbandState> mono0 (stereo0.size());
        for (auto& st : stereo0) for (auto& r : st.m) fill (r);
        for (auto& st : downA0) for (auto& r : st.m) fill (r);
        for (auto& st : downB0) for (auto& r : st.m) fill (r);
        for (auto& st : mono0) for (auto& r : st.m) fill (r);
        std::vector<float> in (2 * static_cast<size_t> (upFrames)), knees (static_cast<size_t> (upFrames));
        std::vector<float> clipped (2 * downSize), diff (2 * downSize);
        fill (in); fill (knees); fill (clipped); fill (diff);

        // The scalar stages.
        auto stereo = stereo0, downA = downA0, downB = downB0;
        auto mono = mono0;
        std::vector<float> x = in, k = knees;
        // Each stage doubles the frames and feeds the next. With 3 frames and 2 stages, k grows
        // from 3 to 6 to 12 values, and x, with two channels, from 6 to 12 to 24.
        for (int s = 0; s < stages; ++s)
        {
            std::vector<float> nx (2 * x.size()), nk (2 * k.size());
            for (size_t j = 0; j < k.size(); ++j)
            {
                halfbandUpsample (stereo[static_cast<size_t> (s)], x[2 * j], x[2 * j + 1], nx[4 * j], nx[4 * j + 1], nx[4 * j + 2], nx[4 * j + 3]);
                halfbandUpsample (mono[static_cast<size_t> (s)], k[j], nk[2 * j], nk[2 * j + 1]);
            }
            x.swap (nx);
            k.swap (nk);
        }
        std::vector<float> c = clipped, d = diff;
        for (int s = 0; s < stages; ++s)
        {
            // Halves the frames in place. Writing at 2j never overtakes the unread input at 4j,
            // and the result ends up at the front of the buffer with leftovers behind it.
            size_t outFrames = downSize >> (s + 1);
            for (size_t j = 0; j < outFrames; ++j)
            {
                halfbandDownsample (downA[static_cast<size_t> (s)], c[4 * j], c[4 * j + 1], c[4 * j + 2], c[4 * j + 3], c[2 * j], c[2 * j + 1]);
                halfbandDownsample (downB[static_cast<size_t> (s)], d[4 * j], d[4 * j + 1], d[4 * j + 2], d[4 * j + 3], d[2 * j], d[2 * j + 1]);
            }
        }

        for (auto [cascades, clip] : kernelForms())
        {
            // Fresh copies for each form, since the kernels update the memories and the
            // downsampling buffers in place.
            auto vStereo = stereo0, vDownA = downA0, vDownB = downB0;
            auto vMono = mono0;
            std::vector<float> bufA (2 * upSize), bufB (2 * upSize), kneeA (upSize), kneeB (upSize);
            std::vector<float> vc = clipped, vd = diff;
            UpCascade up { vStereo.data(), vMono.data(), in.data(), knees.data(), { bufA.data(), bufB.data() },
                           { kneeA.data(), kneeB.data() }, upFrames, stages };
            DownCascade down { vDownA.data(), vDownB.data(), vc.data(), vd.data(), downFrames, stages };
            // A null pointer leaves out that direction, so the cascades are tried alone as well as
            // together.
            cascades (which == 2 ? nullptr : &up, which == 1 ? nullptr : &down);

            if (which != 2)
            {
                // The stages write to the two buffers in turn, starting with the first. After 3
                // stages the result is in bufA, after 4 in bufB.
                const int last = (stages - 1) & 1;
                ASSERT_TRUE (sameBits ((last == 0 ? bufA : bufB).data(), x.data(), x.size() * 4));
                ASSERT_TRUE (sameBits ((last == 0 ? kneeA : kneeB).data(), k.data(), k.size() * 4));
                ASSERT_TRUE (sameBits (vStereo.data(), stereo.data(), stereo.size() * sizeof (stereo[0])));
                ASSERT_TRUE (sameBits (vMono.data(), mono.data(), mono.size() * sizeof (mono[0])));
            }

            if (which != 1)
            {
                // Only the first downFrames stereo frames are the result; what lies behind them is
                // left over from earlier stages.
                ASSERT_TRUE (sameBits (vc.data(), c.data(), 2 * static_cast<size_t> (downFrames) * 4));
                ASSERT_TRUE (sameBits (vd.data(), d.data(), 2 * static_cast<size_t> (downFrames) * 4));
                ASSERT_TRUE (sameBits (vDownA.data(), downA.data(), downA.size() * sizeof (downA[0])));
                ASSERT_TRUE (sameBits (vDownB.data(), downB.data(), downB.size() * sizeof (downB[0])));
            }
        }
    }
}

TEST (ClipKernel, EveryFormMatchesTheScalarCurveAndMeter)
{
    // Runs of every length from 0 to 13 calls, at every offset within a
    // vector, over values on both sides of the knee, non-finite ones and
    // knees of 0, 1, above 1 and slightly below 0, against the scalar curve.
    std::minstd_rand rng (5);
    std::uniform_real_distribution<float> dist (-3.0f, 3.0f);
    const float specialX[] = { 0.0f, -0.0f, 1.0f, -1.0f, 1e-6f, -2e-5f, 50.0f, INFINITY, -INFINITY, std::nanf ("") };
    const float specialT[] = { 0.0f, 1.0f, 1.0000001f, 1.3f, -2e-5f, 0.15848932f, 0.5f };

    for (int round = 0; round < 400; ++round)
    {
        // 14 lengths and 4 offsets make 56 combinations, so 400 rounds meet each one at least
        // seven times. The lengths include runs too short to fill a vector and runs that leave a
        // remainder.
        const int count = round % 14, offset = (round / 14) % 4;
        const size_t slots = static_cast<size_t> (offset + count + 4);
        std::vector<float> x (2 * slots), t (slots);
        for (auto& v : x) v = rng() % 6 == 0 ? specialX[rng() % 10] : dist (rng);
        for (auto& v : t) v = rng() % 3 == 0 ? specialT[rng() % 7] : std::fabs (dist (rng)) / 3.0f;
        // The maximum continues from a starting value, so a run whose differences all stay below
        // 0.25 must return 0.25 unchanged.
        const float start = round % 5 == 0 ? 0.0f : 0.25f;

        std::vector<float> y (2 * slots), d (2 * slots);
        float expectedMax = start;
        for (int j = offset; j < offset + count; ++j)
            for (int ch = 0; ch < 2; ++ch)
            {
                auto i = static_cast<size_t> (2 * j + ch);
                y[i] = softKneeClip (x[i], t[static_cast<size_t> (j)]);
                d[i] = x[i] - y[i];
                // With a NaN difference the outcome of a maximum can depend on the order of its
                // operands. The kernels have to reproduce this order's result, as the meter is
                // compared by its bits.
                expectedMax = maxOf (std::fabs (d[i]), expectedMax);
            }

        for (auto form : kernelForms())
        {
            // Outputs start at 7, a value the curve cannot produce from these inputs, so a slot
            // left unwritten in the run fails the comparison.
            std::vector<float> vy (2 * slots, 7.0f), vd (2 * slots, 7.0f);
            // Samples are stereo pairs and knees are single values, so the same offset moves x, y
            // and d by two floats per frame but t by one.
            float largest = form.second (x.data() + 2 * offset, t.data() + offset, vy.data() + 2 * offset,
                                         vd.data() + 2 * offset, count, start);
            ASSERT_EQ (bitsOfFloat (largest), bitsOfFloat (expectedMax)) << round;
            ASSERT_TRUE (sameBits (vy.data() + 2 * offset, y.data() + 2 * offset, 2 * static_cast<size_t> (count) * 4)) << round;
            ASSERT_TRUE (sameBits (vd.data() + 2 * offset, d.data() + 2 * offset, 2 * static_cast<size_t> (count) * 4)) << round;
        }
    }
}
