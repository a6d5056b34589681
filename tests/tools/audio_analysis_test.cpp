// The command-line host's level figures.

#include "tools/AudioAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace pentamor::tools;

std::vector<float> sine (double cyclesPerSample, double phase, double amplitude, size_t frames)
{
    std::vector<float> v (frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = static_cast<float> (amplitude * std::sin (6.283185307179586 * cyclesPerSample * static_cast<double> (i) + phase));
    return v;
}

TEST (AudioAnalysis, TruePeakFindsThePeakBetweenSamples)
{
    // A quarter-rate sine sampled 45 degrees off its peaks: every sample is at
    // 0.707, the waveform between them reaches 1.
    auto f = measure ({ sine (0.25, 0.7853981633974483, 1.0, 48000) });
    EXPECT_NEAR (decibels (f.peak), -3.01, 0.01);
    EXPECT_NEAR (decibels (f.truePeak), 0.0, 0.1);
    EXPECT_NEAR (decibels (f.rms), -3.01, 0.01);

    // A low tone: true peak and sample peak agree.
    auto low = measure ({ sine (0.001, 0.3, 0.5, 48000) });
    EXPECT_NEAR (low.truePeak, low.peak, 0.001);
}

TEST (AudioAnalysis, CountsFramesWithAnySampleAtFullScale)
{
    std::vector<float> left { 0.5f, 1.0f, -1.2f, 0.0f, NAN }, right { 1.5f, 0.1f, -1.0f, 0.0f, 0.0f };
    auto f = measure ({ left, right });
    EXPECT_EQ (f.frames, 5u);
    EXPECT_EQ (f.framesAtFullScale, 3u);   // frames 0, 1 and 2; the one that is not a number counts apart
    EXPECT_EQ (f.nonFiniteFrames, 1u);
    EXPECT_EQ (f.nonFiniteSamples, 1u);

    // A frame of two non-finite samples is one frame, at no level.
    auto both = measure ({ { INFINITY, 0.5f }, { NAN, 0.5f } });
    EXPECT_EQ (both.framesAtFullScale, 0u);
    EXPECT_EQ (both.nonFiniteFrames, 1u);
    EXPECT_EQ (both.nonFiniteSamples, 2u);
    EXPECT_FLOAT_EQ (static_cast<float> (f.peak), 1.5f);
    EXPECT_TRUE (std::isfinite (f.rms) && std::isfinite (f.truePeak));
    EXPECT_EQ (measure ({ std::vector<float> (10, 0.0f) }).framesAtFullScale, 0u);
    EXPECT_TRUE (std::isinf (decibels (measure ({ std::vector<float> (10, 0.0f) }).peak)));
}

TEST (AudioAnalysis, BlockByBlockGivesTheFiguresOfTheWhole)
{
    auto left = sine (0.013, 0.2, 1.3, 20000), right = sine (0.21, 1.0, 0.7, 20000);
    left[777] = NAN;
    auto whole = measure ({ left, right });

    for (size_t blockSize : { size_t (1), size_t (7), size_t (4096), size_t (20000) })
    {
        SCOPED_TRACE (blockSize);
        SignalMeter meter (2);

        for (size_t start = 0; start < left.size(); start += blockSize)
        {
            const float* block[] = { left.data() + start, right.data() + start };
            meter.add (block, std::min (blockSize, left.size() - start));
        }

        auto f = meter.figures();
        EXPECT_EQ (f.frames, whole.frames);
        EXPECT_EQ (f.peak, whole.peak);
        EXPECT_EQ (f.truePeak, whole.truePeak);
        EXPECT_NEAR (f.rms, whole.rms, 1e-12);
        EXPECT_EQ (f.framesAtFullScale, whole.framesAtFullScale);
        EXPECT_EQ (f.nonFiniteFrames, 1u);
        EXPECT_GT (f.framesAtFullScale, 0u);

        // Reading the figures midway leaves the sums as they were.
        EXPECT_EQ (meter.figures().truePeak, f.truePeak);
    }
}

} // namespace
