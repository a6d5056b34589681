#pragma once

// What the command-line host measures of a signal for its summary: sample
// peak, RMS, the true peak (the peak of the signal upsampled four times
// through a windowed-sinc interpolator, as a meter in the host sees it) and
// the number of frames that reach full scale, with frames holding samples
// that are not finite counted apart. All figures are linear gains;
// decibels() turns them into dB (-inf for 0).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pentamor::tools
{

struct SignalFigures
{
    double peak = 0, rms = 0, truePeak = 0;
    uint64_t frames = 0;
    uint64_t framesAtFullScale = 0;   ///< frames with a finite sample at or beyond +-1.0
    uint64_t nonFiniteFrames = 0;     ///< frames with a NaN or infinite sample, counted apart
    uint64_t nonFiniteSamples = 0;    ///< NaN or infinite samples, left out of the other figures
};

inline double decibels (double gain)    { return gain > 0 ? 20.0 * std::log10 (gain) : -INFINITY; }

/// A 4x oversampling true-peak reader for one channel: four phases of a
/// 64-tap Kaiser-windowed sinc (beta 8), each phase summing to 1.
class TruePeakReader
{
public:
    static constexpr int taps = 16, phases = 4;

    /// Feeds one sample; returns the largest magnitude among the four
    /// interpolated points it completes and the sample itself.
    double push (float sample)
    {
        // Each sample is kept twice, `taps` apart, so that the last `taps`
        // samples always lie in one run: newest at position + taps - 1.
        history[static_cast<size_t> (position)] = sample;
        history[static_cast<size_t> (position + taps)] = sample;
        position = (position + 1) % taps;

        const auto& k = coefficients();
        const float* newest = history.data() + position + taps - 1;
        double largest = std::fabs (static_cast<double> (sample));

        for (int p = 0; p < phases; ++p)
        {
            double sum = 0;

            for (int j = 0; j < taps; ++j)
                sum += static_cast<double> (newest[-j]) * k[static_cast<size_t> (p)][static_cast<size_t> (j)];

            largest = std::max (largest, std::fabs (sum));
        }

        return largest;
    }

private:
    using Table = std::array<std::array<double, taps>, phases>;

    static const Table& coefficients()
    {
        static const Table table = []
        {
            Table t {};
            constexpr int length = taps * phases;
            const double centre = (length - 1) / 2.0, beta = 8.0, pi = 3.14159265358979323846;

            auto besselI0 = [] (double x)
            {
                double sum = 1, term = 1;
                for (int i = 1; i < 40; ++i)
                {
                    term *= (x / (2 * i)) * (x / (2 * i));
                    sum += term;
                }
                return sum;
            };

            for (int n = 0; n < length; ++n)
            {
                double x = (n - centre) / phases;
                double sinc = std::fabs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
                double r = (n - centre) / centre;
                double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
                t[static_cast<size_t> (n % phases)][static_cast<size_t> (n / phases)] = sinc * window;
            }

            for (auto& phase : t)
            {
                double sum = 0;
                for (double c : phase) sum += c;
                for (double& c : phase) c /= sum;
            }

            return t;
        }();

        return table;
    }

    std::array<float, 2 * taps> history {};
    int position = 0;
};

/// Measures a signal block by block, as it streams past: every figure is a
/// running sum or maximum, so memory does not grow with the length, and the
/// figures do not depend on how the signal is cut into blocks.
class SignalMeter
{
public:
    explicit SignalMeter (size_t numChannels)  : readers (numChannels) {}

    /// Adds `numFrames` frames of each channel (one pointer per channel).
    void add (const float* const* channels, size_t numFrames)
    {
        double blockSumOfSquares = 0;

        for (size_t i = 0; i < numFrames; ++i)
        {
            bool atFullScale = false, nonFinite = false;

            for (size_t c = 0; c < readers.size(); ++c)
            {
                float s = channels[c][i];

                if (! std::isfinite (s))
                {
                    ++f.nonFiniteSamples;
                    nonFinite = true;
                    s = 0.0f;
                }

                double a = std::fabs (static_cast<double> (s));
                atFullScale = atFullScale || a >= 1.0;
                f.peak = std::max (f.peak, a);
                blockSumOfSquares += a * a;
                f.truePeak = std::max (f.truePeak, readers[c].push (s));
            }

            f.framesAtFullScale += atFullScale ? 1 : 0;
            f.nonFiniteFrames += nonFinite ? 1 : 0;
        }

        // Summed per block first, so that long signals keep their precision.
        sumOfSquares += blockSumOfSquares;
        f.frames += numFrames;
    }

    /// The figures of everything added so far, with the interpolator rung
    /// out past the last sample.
    SignalFigures figures() const
    {
        auto result = f;

        for (auto reader : readers)
            for (int i = 0; i < TruePeakReader::taps; ++i)
                result.truePeak = std::max (result.truePeak, reader.push (0.0f));

        if (result.frames > 0 && ! readers.empty())
            result.rms = std::sqrt (sumOfSquares / static_cast<double> (result.frames * readers.size()));

        return result;
    }

private:
    std::vector<TruePeakReader> readers;
    SignalFigures f;
    double sumOfSquares = 0;
};

/// Figures of planar channel data (every channel the same length).
inline SignalFigures measure (const std::vector<std::vector<float>>& channels)
{
    if (channels.empty())
        return {};

    SignalMeter meter (channels.size());
    std::vector<const float*> pointers;

    for (auto& channel : channels)
        pointers.push_back (channel.data());

    meter.add (pointers.data(), channels.front().size());
    return meter.figures();
}

} // namespace pentamor::tools
