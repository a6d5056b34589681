#include "TestHelpers.h"

#include "dsp/Kernels.h"
#include "dsp/Simd.h"

#include <limits>
#include <random>

using namespace dsptest;

namespace
{
    /// A loud stereo test signal: two tones, a little noise, swelling.
    std::vector<float> loudSignal (size_t frames, uint32_t seed = 1)
    {
        std::minstd_rand rng (seed);
        std::uniform_real_distribution<float> noise (-0.2f, 0.2f);
        std::vector<float> v (frames * 2);
        for (size_t i = 0; i < frames; ++i)
        {
            double t = static_cast<double> (i) / 48000.0;
            double swell = 0.3 + 1.2 * std::sin (3.0 * t) * std::sin (3.0 * t);
            v[2 * i] = static_cast<float> (swell * std::sin (6.283185307179586 * 220.0 * t)) + noise (rng);
            v[2 * i + 1] = static_cast<float> (swell * std::sin (6.283185307179586 * 3311.0 * t + 1.0)) + noise (rng);
        }
        return v;
    }

    /// Runs the reference model over the signal with the same parameter
    /// schedule that `applySchedule` gives a processor.
    struct Step { size_t frame; uint32_t handle; float value; };

    const std::vector<Step> defaultSchedule = {
        // The knee stays at exactly 0 dB (the hard clip) until frame 1500.
        { 0, H::inputGainParam, 12.0f }, { 1500, H::kneeParam, -6.0f },
        { 2000, H::outputGainParam, -3.0f }, { 3000, H::kneeParam, -12.0f },
        { 3100, H::gainCompensation, 1 }, { 5000, H::diff, 1 }, { 6000, H::diff, 0 },
        { 6500, H::bypass, 1 }, { 7000, H::bypass, 0 }, { 7100, H::truePeakReset, 0 },
        { 8000, H::inputGainParam, -3.0f },
    };

    template <typename P>
    void apply (P& p, const Step& s)
    {
        if (s.handle == H::gainCompensation || s.handle == H::bypass || s.handle == H::diff)
            sendBool (p, s.handle, s.value != 0);
        else if (s.handle == H::truePeakReset)
            sendInt (p, s.handle, 0);
        else
            sendFloat (p, s.handle, s.value);
    }

    /// Renders through a Vesk_Main at the factor, applying the schedule at
    /// block starts; block sizes cycle through `sizes`, split at schedule steps.
    void renderScheduled (Vesk_Main& m, const std::vector<float>& in, std::vector<float>& out,
                          std::vector<Event>& events, const std::vector<int>& sizes,
                          const std::vector<Step>& schedule = defaultSchedule)
    {
        size_t frames = in.size() / 2, pos = 0, b = 0, next = 0;
        while (pos < frames)
        {
            while (next < schedule.size() && schedule[next].frame <= pos)
                apply (m, schedule[next++]);

            size_t n = std::min<size_t> (static_cast<size_t> (sizes[b++ % sizes.size()]), frames - pos);
            if (next < schedule.size())
                n = std::min (n, schedule[next].frame - pos);

            std::vector<float> chunk (in.begin() + static_cast<long> (2 * pos), in.begin() + static_cast<long> (2 * (pos + n)));
            render (m, chunk, out, events, { static_cast<int> (n) }, pos);
            pos += n;
        }
    }

    void renderReference (int factor, const std::vector<float>& in, std::vector<float>& out, std::vector<Event>& events,
                          const std::vector<Step>& schedule = defaultSchedule)
    {
        // The variants flush subnormals while they run; so does the model.
        pentamor::dsp::ScopedFlushDenormals flushDenormals;
        reference::Chain ref (stagesFor (factor), 48000);
        size_t next = 0;
        for (size_t i = 0; i < in.size() / 2; ++i)
        {
            while (next < schedule.size() && schedule[next].frame <= i)
            {
                auto& s = schedule[next++];
                switch (s.handle)
                {
                    case H::inputGainParam:   ref.setInputGain (s.value); break;
                    case H::kneeParam:        ref.setKnee (s.value); break;
                    case H::outputGainParam:  ref.setOutputGain (s.value); break;
                    case H::gainCompensation: ref.gainCompensation = s.value != 0; break;
                    case H::bypass:           ref.bypass = s.value != 0; break;
                    case H::diff:             ref.diff = s.value != 0; break;
                    case H::truePeakReset:    ref.truePeakReset(); break;
                    default: break;
                }
            }

            float o[2];
            ref.process (&in[2 * i], o, static_cast<uint32_t> (i));
            out.push_back (o[0]);
            out.push_back (o[1]);
        }
        events = ref.events;
    }

    std::unique_ptr<Vesk_Main> makeMain (int factor)
    {
        auto m = std::make_unique<Vesk_Main>();
        m->initialise (1, 48000);
        sendInt (*m, H::oversampling, factor);
        return m;
    }

    size_t firstMismatch (const std::vector<float>& a, const std::vector<float>& b)
    {
        for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            if (bitsOf (a[i]) != bitsOf (b[i]))
                return i;
        return a.size() == b.size() ? SIZE_MAX : std::min (a.size(), b.size());
    }

    /// Renders the same input through both and expects the same frames and
    /// events; answers the first one's frames.
    std::vector<float> expectSameRendering (Vesk_Main& a, Vesk_Main& b, const std::vector<float>& in)
    {
        std::vector<float> outA, outB;
        std::vector<Event> evA, evB;
        render (a, in, outA, evA);
        render (b, in, outB, evB);
        EXPECT_EQ (firstMismatch (outA, outB), SIZE_MAX);
        EXPECT_EQ (evA, evB);
        return outA;
    }
}

//==============================================================================
class EveryFactor : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P (Factors, EveryFactor, ::testing::ValuesIn (allFactors),
                          [] (auto& info) { return "x" + std::to_string (info.param); });

namespace
{
    /// Renders the signal through the model and through a Vesk_Main with the
    /// schedule and checks output and every event bit for bit.
    void expectSameAsTheModel (int factor, const std::vector<float>& in, const std::vector<Step>& schedule)
    {
        std::vector<float> expected, actual;
        std::vector<Event> expectedEvents, actualEvents;
        renderReference (factor, in, expected, expectedEvents, schedule);

        auto m = makeMain (factor);
        renderScheduled (*m, in, actual, actualEvents, { 512 }, schedule);

        EXPECT_EQ (firstMismatch (actual, expected), SIZE_MAX);
        auto a = byEndpoint (actualEvents), e = byEndpoint (expectedEvents);
        ASSERT_EQ (a.size(), e.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
            ASSERT_EQ (a[i].endpoint, e[i].endpoint) << i;
            ASSERT_EQ (a[i].frame, e[i].frame) << i << " on " << a[i].endpoint;
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ (bitsOf (a[i].values[j]), bitsOf (e[i].values[j])) << i << " on " << a[i].endpoint;
        }
    }
}

TEST_P (EveryFactor, MatchesTheFrameByFrameModelBitForBit)
{
    const int factor = GetParam();
    expectSameAsTheModel (factor, loudSignal (factor >= 64 ? 9000 : 12000), defaultSchedule);
}

TEST_P (EveryFactor, MatchesTheModelWhileTheUpsampledKneeRingsBelowZero)
{
    // A knee event of -100 dB or less ramps the knee to 0; above factor 1 the
    // upsampled knee then rings slightly below 0 (about -2e-5), where a small
    // sample is both above t and below -t. The curve takes the lower branch
    // first, the vector code must too.
    const int factor = GetParam();
    const size_t frames = 10400;
    std::vector<float> in (2 * frames, 0.0f);
    for (size_t i = 9500; i < frames; ++i)
    {
        double t = static_cast<double> (i) / 48000.0;
        in[2 * i] = static_cast<float> (1.5e-5 * std::sin (6.283185307179586 * 1000.0 * t));
        in[2 * i + 1] = static_cast<float> (-1.0e-5 * std::sin (6.283185307179586 * 1700.0 * t));
    }

    expectSameAsTheModel (factor, in, { { 0, H::kneeParam, -120.0f } });
}

TEST_P (EveryFactor, TheBaselineKernelsMatchTheModelToo)
{
    // Where the CPU has AVX2 the chain runs the eight-lane kernels; the
    // baseline forms, used on CPUs without it, must give the same bits.
    struct UseBaseline
    {
        UseBaseline()   { pentamor::dsp::forceBaselineKernels (true); }
        ~UseBaseline()  { pentamor::dsp::forceBaselineKernels (false); }
    } useBaseline;

    ASSERT_FALSE (pentamor::dsp::kernelsUseAvx2());
    const int factor = GetParam();
    expectSameAsTheModel (factor, loudSignal (factor >= 64 ? 6000 : 10000, 9), defaultSchedule);
}

TEST_P (EveryFactor, ResultsDoNotDependOnTheBlockSizes)
{
    const int factor = GetParam();
    auto in = loudSignal (factor >= 64 ? 6000 : 10000, 5);

    std::vector<float> outA, outB;
    std::vector<Event> evA, evB;
    auto a = makeMain (factor);
    auto b = makeMain (factor);
    renderScheduled (*a, in, outA, evA, { 512 });
    renderScheduled (*b, in, outB, evB, { 1, 7, 300, 512, 64, 3, 129 });

    EXPECT_EQ (firstMismatch (outA, outB), SIZE_MAX);
    EXPECT_EQ (byEndpoint (evA), byEndpoint (evB));
}

//==============================================================================
TEST (VeskMain, StartsAtFactorOneAndSwitchesToEveryValidFactor)
{
    Vesk_Main m;
    EXPECT_EQ (m.getOversamplingFactor(), 1);
    EXPECT_NE (dynamic_cast<Main_o1x*> (&m.getCurrentVariant()), nullptr);
    m.initialise (3, 44100);

    for (int factor : allFactors)
    {
        sendInt (m, H::oversampling, factor);
        EXPECT_EQ (m.getOversamplingFactor(), factor);
        auto& v = m.getCurrentVariant();
        bool rightClass = false;
        switch (factor)
        {
            case 1:   rightClass = dynamic_cast<Main_o1x*> (&v) != nullptr; break;
            case 2:   rightClass = dynamic_cast<Main_o2x*> (&v) != nullptr; break;
            case 4:   rightClass = dynamic_cast<Main_o4x*> (&v) != nullptr; break;
            case 8:   rightClass = dynamic_cast<Main_o8x*> (&v) != nullptr; break;
            case 16:  rightClass = dynamic_cast<Main_o16x*> (&v) != nullptr; break;
            case 32:  rightClass = dynamic_cast<Main_o32x*> (&v) != nullptr; break;
            case 64:  rightClass = dynamic_cast<Main_o64x*> (&v) != nullptr; break;
            case 128: rightClass = dynamic_cast<Main_o128x*> (&v) != nullptr; break;
            case 256: rightClass = dynamic_cast<Main_o256x*> (&v) != nullptr; break;
        }
        EXPECT_TRUE (rightClass) << factor;
        auto& variant = static_cast<pentamor::dsp::detail::VariantBase&> (v);
        EXPECT_EQ (variant.sessionID, 3);
        EXPECT_EQ (variant.frequency, 44100.0);
    }
}

TEST (VeskMain, InvalidFactorsChangeNothing)
{
    auto in = loudSignal (4000);
    auto a = makeMain (4), b = makeMain (4);
    sendFloat (*a, H::inputGainParam, 6.0f);
    sendFloat (*b, H::inputGainParam, 6.0f);

    std::vector<float> outA, outB;
    std::vector<Event> evA, evB;
    render (*a, std::vector<float> (in.begin(), in.begin() + 4000), outA, evA);
    render (*b, std::vector<float> (in.begin(), in.begin() + 4000), outB, evB);

    for (int bad : { 3, 0, -4, 512, 255, 257, INT32_MIN, INT32_MAX })
        sendInt (*a, H::oversampling, bad);
    a->addEvent (H::oversampling, 0, nullptr);
    EXPECT_EQ (a->getOversamplingFactor(), 4);

    render (*a, std::vector<float> (in.begin() + 4000, in.end()), outA, evA, { 512 }, 2000);
    render (*b, std::vector<float> (in.begin() + 4000, in.end()), outB, evB, { 512 }, 2000);
    EXPECT_EQ (firstMismatch (outA, outB), SIZE_MAX);
    EXPECT_EQ (evA, evB);
}

TEST (VeskMain, SwitchingStartsAFreshVariantWithTheRememberedValues)
{
    // Drive the 8x variant hard, leave events unread, then switch to 8x again
    // (and, in a second run, to 4x): the result must equal a fresh wrapper
    // that only ever saw the remembered values, sent right after its reset.
    for (int target : { 8, 4, 256 })
    {
        SCOPED_TRACE (target);
        auto used = makeMain (8);
        sendFloat (*used, H::inputGainParam, 6.0f);
        sendFloat (*used, H::kneeParam, -9.0f);
        sendFloat (*used, H::outputGainParam, -6.0f);
        sendBool (*used, H::bypass, true);
        sendBool (*used, H::gainCompensation, true);
        sendInt (*used, H::truePeakReset, 42);
        std::vector<float> junk;
        std::vector<Event> junkEvents;
        auto noise = loudSignal (3000, 9);
        for (size_t i = 0; i < 3000; i += 300)
        {
            used->setInputFrames (H::in, noise.data() + 2 * i, 300, 0);
            used->advance (300);   // events are left in the lists
        }

        sendInt (*used, H::oversampling, target);
        for (uint32_t ep = 11; ep <= 15; ++ep)
            EXPECT_EQ (used->getNumOutputEvents (ep), 0u);

        auto fresh = std::make_unique<Vesk_Main>();
        fresh->initialise (1, 48000);
        sendInt (*fresh, H::oversampling, target);
        auto& v = fresh->getCurrentVariant();
        sendFloat (v, H::inputGainParam, 6.0f);
        sendFloat (v, H::kneeParam, -9.0f);
        sendFloat (v, H::outputGainParam, -6.0f);
        sendBool (v, H::bypass, true);
        sendBool (v, H::gainCompensation, true);

        auto in = loudSignal (12000, 2);
        auto outUsed = expectSameRendering (*used, *fresh, in);

        // Bypass is on from the first frame of the new variant.
        EXPECT_NEAR (outUsed[0], in[0], 1e-7f);
    }
}

TEST (VeskMain, AResetClearsEveryStateEvenANonFiniteOneAndKeepsTheValues)
{
    // Samples that the host boundary would never let through are fed straight
    // in, so that they poison the filter and meter memories; a reset must
    // clear all of it and keep what was set: afterwards the wrapper renders
    // exactly what a fresh one that got the same values renders.
    for (int factor : allFactors)
    {
        SCOPED_TRACE (factor);
        auto used = makeMain (factor);
        auto setValues = [] (Vesk_Main& m)
        {
            sendFloat (m, H::inputGainParam, 6.0f);
            sendFloat (m, H::kneeParam, -9.0f);
            sendFloat (m, H::outputGainParam, -6.0f);
            sendBool (m, H::gainCompensation, true);
            sendBool (m, H::diff, true);
        };
        setValues (*used);

        auto poisoned = loudSignal (1024, 5);
        poisoned[201] = std::numeric_limits<float>::quiet_NaN();
        poisoned[700] = std::numeric_limits<float>::max();
        std::vector<float> junk;
        std::vector<Event> junkEvents;
        render (*used, poisoned, junk, junkEvents);
        if (factor > 1)   // the clipper's stages hold the NaN (at 1x only hidden meter memories do)
            ASSERT_FALSE (std::isfinite (junk.back()));

        used->reset();
        EXPECT_EQ (used->getOversamplingFactor(), factor);
        for (uint32_t ep = 11; ep <= 15; ++ep)
            EXPECT_EQ (used->getNumOutputEvents (ep), 0u);

        auto fresh = makeMain (factor);
        setValues (*fresh);

        expectSameRendering (*used, *fresh, loudSignal (6000, 2));
    }
}

TEST (VeskMain, GainsRampAgainFromZeroDecibelsAfterASwitch)
{
    auto m = makeMain (2);
    sendFloat (*m, H::outputGainParam, -6.0f);
    auto in = constantSignal (6000, 0.25f, 0.25f);
    std::vector<float> out;
    std::vector<Event> events;
    render (*m, in, out, events);

    sendInt (*m, H::oversampling, 2);
    out.clear();
    render (*m, in, out, events);

    // A fresh ramp: rising from 0 dB, at -6 dB after 4800 frames, then steady
    // (the constant input has settled through the stages by then).
    pentamor::dsp::LinearSmoother o;
    o.resetTo (1.0f);
    o.set (pentamor::dsp::gainFromDecibels (-6.0f), 4800);
    EXPECT_GT (out[2 * 100], 0.24f);
    EXPECT_NEAR (out[2 * 5999], 0.25f * pentamor::dsp::gainFromDecibels (-6.0f), 2e-7f);
    EXPECT_NEAR (out[2 * 2400], 0.25f * [&] { float g = 0; for (int i = 0; i <= 2400; ++i) g = o.next(); return g; }(), 2e-7f);
}

TEST (VeskMain, ForwardsEverythingAndRemembersParameterValues)
{
    Vesk_Main m;
    EXPECT_EQ (m.inputGainParam, 0.0f);
    EXPECT_FALSE (m.bypass);
    m.initialise (5, 96000);
    sendFloat (m, H::inputGainParam, 3.5f);
    sendFloat (m, H::kneeParam, -2.0f);
    sendFloat (m, H::outputGainParam, 1.5f);
    sendBool (m, H::gainCompensation, true);
    sendBool (m, H::bypass, true);
    sendBool (m, H::diff, true);
    sendInt (m, H::truePeakReset, 77);
    sendInt (m, H::oversampling, 16);   // not remembered as a value

    EXPECT_EQ (m.inputGainParam, 3.5f);
    EXPECT_EQ (m.kneeParam, -2.0f);
    EXPECT_EQ (m.outputGainParam, 1.5f);
    EXPECT_TRUE (m.gainCompensation);
    EXPECT_TRUE (m.bypass);
    EXPECT_TRUE (m.diff);
    EXPECT_EQ (m.truePeakReset, 77);
    EXPECT_EQ (m.sessionID, 5);
    EXPECT_EQ (m.frequency, 96000.0);

    // Other value handles are passed on but not remembered.
    sendBool (m, 2, true);
    sendBool (m, H::bypass, false);
    EXPECT_FALSE (m.bypass);
}
