// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::interpolation::sincInterpolate: resamples every channel of a source
// buffer to the length of a destination buffer with a Hann-windowed sinc
// kernel of numZeroCrossings zero-crossings on each side,
//     k(x) = sinc (pi x) * (0.5 + 0.5 cos (pi x / Z))  for |x| <= Z, else 0.
// Destination frame i reads the source at position i * (srcFrames / destFrames);
// source samples outside the buffer count as 0. When the destination is
// shorter, the source is first low-pass filtered with the kernel stretched
// by destFrames / srcFrames (and scaled by that ratio), so that nothing
// above the new Nyquist frequency folds back. Equal lengths give a plain copy.
//
// Works on any pair of views or buffers from choc_SampleBuffers.h. Channels
// that both have are processed; extra destination channels are cleared. It
// allocates a scratch buffer when shrinking, so it is not for the audio thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "choc/audio/choc_SampleBuffers.h"

namespace choc::interpolation
{

template <typename DestBufferOrView, typename SourceBufferOrView, uint32_t numZeroCrossings = 50>
void sincInterpolate (const DestBufferOrView& destBuffer, const SourceBufferOrView& sourceBuffer);

//==============================================================================
// Implementation details follow.

namespace detail
{
    inline double windowedSinc (double x, double zeroCrossings) noexcept
    {
        constexpr double pi = 3.141592653589793238462643383279502884;

        if (x == 0)
            return 1.0;

        if (std::abs (x) > zeroCrossings)
            return 0.0;

        auto px = pi * x;
        return std::sin (px) / px * (0.5 + 0.5 * std::cos (px / zeroCrossings));
    }

    // Interpolates a channel (read through get (index) for 0 <= index < numSource;
    // samples outside count as 0) at positions i * step, for destination frames
    // i from firstDest to endDest (exclusive); set (i, value) receives them.
    // The kernel's sine and window are stepped from tap to tap (sin (pi (x - 1))
    // = -sin (pi x), and the window's cosine by a fixed rotation) rather than
    // evaluated per tap. Each frame depends only on i and the source, so a
    // range gives the frames that the whole would.
    template <typename Getter, typename Setter>
    void interpolateChannel (Getter&& get, int64_t numSource, uint64_t firstDest, uint64_t endDest, double step,
                             double zeroCrossings, Setter&& set)
    {
        constexpr double pi = 3.141592653589793238462643383279502884;
        const double rotationCos = std::cos (pi / zeroCrossings), rotationSin = std::sin (pi / zeroCrossings);

        for (uint64_t i = firstDest; i < endDest; ++i)
        {
            const auto position = static_cast<double> (i) * step;
            auto first = static_cast<int64_t> (std::ceil (position - zeroCrossings));
            auto last  = static_cast<int64_t> (std::floor (position + zeroCrossings));

            if (first < 0)  first = 0;
            if (last >= numSource)  last = numSource - 1;

            if (first > last)
            {
                set (i, 0.0);
                continue;
            }

            const double x0 = position - static_cast<double> (first);
            double sine = std::sin (pi * x0);
            double windowCos = std::cos (pi * x0 / zeroCrossings), windowSin = std::sin (pi * x0 / zeroCrossings);
            double sum = 0;

            for (auto k = first; k <= last; ++k)
            {
                const double x = position - static_cast<double> (k);

                if (x == 0)
                    sum += get (k);
                else if (std::abs (x) <= zeroCrossings)
                    sum += get (k) * (sine / (pi * x)) * (0.5 + 0.5 * windowCos);

                sine = -sine;
                const double c = windowCos * rotationCos + windowSin * rotationSin;
                windowSin = windowSin * rotationCos - windowCos * rotationSin;
                windowCos = c;
            }

            set (i, sum);
        }
    }
}

template <typename DestBufferOrView, typename SourceBufferOrView, uint32_t numZeroCrossings>
void sincInterpolate (const DestBufferOrView& dest, const SourceBufferOrView& source)
{
    static_assert (numZeroCrossings > 0);
    using DestSample = choc::buffer::SampleOf<DestBufferOrView>;

    const auto numDest = dest.getNumFrames();
    const auto numSource = source.getNumFrames();
    const auto numChannels = std::min (dest.getNumChannels(), source.getNumChannels());
    const double zeroCrossings = numZeroCrossings;

    for (auto c = numChannels; c < dest.getNumChannels(); ++c)
        for (uint32_t f = 0; f < numDest; ++f)
            dest.getSample (c, f) = DestSample();

    if (numDest == numSource)
    {
        for (uint32_t c = 0; c < numChannels; ++c)
            for (uint32_t f = 0; f < numDest; ++f)
                dest.getSample (c, f) = static_cast<DestSample> (source.getSample (c, f));

        return;
    }

    if (numSource == 0)
    {
        for (uint32_t c = 0; c < numChannels; ++c)
            for (uint32_t f = 0; f < numDest; ++f)
                dest.getSample (c, f) = DestSample();

        return;
    }

    const double step = static_cast<double> (numSource) / static_cast<double> (numDest);

    for (uint32_t c = 0; c < numChannels; ++c)
    {
        auto set = [&] (uint64_t i, double v) { dest.getSample (c, static_cast<uint32_t> (i)) = static_cast<DestSample> (v); };

        if (numDest > numSource)
        {
            auto get = [&] (int64_t k) { return static_cast<double> (source.getSample (c, static_cast<uint32_t> (k))); };
            detail::interpolateChannel (get, numSource, 0, numDest, step, zeroCrossings, set);
            continue;
        }

        // Shrinking: low-pass at the destination's Nyquist frequency first. Only
        // the filtered samples that the interpolation reads are computed, so
        // the cost stays proportional to the source length at any ratio.
        const double scale = static_cast<double> (numDest) / static_cast<double> (numSource);
        const auto n = static_cast<int64_t> (numSource);
        const auto reach = std::min<int64_t> (n - 1, static_cast<int64_t> (std::floor (zeroCrossings / scale)));
        std::vector<double> taps (static_cast<size_t> (reach) + 1);

        for (int64_t d = 0; d <= reach; ++d)
            taps[static_cast<size_t> (d)] = scale * detail::windowedSinc (scale * static_cast<double> (d), zeroCrossings);

        std::vector<double> filtered (numSource);
        int64_t computedEnd = 0;   // filtered[k] is valid for the needed k below this

        auto filterAt = [&] (int64_t i)
        {
            double sum = 0;
            auto first = std::max<int64_t> (0, i - reach), last = std::min<int64_t> (n - 1, i + reach);

            for (auto k = first; k <= last; ++k)
                sum += static_cast<double> (source.getSample (c, static_cast<uint32_t> (k))) * taps[static_cast<size_t> (std::abs (i - k))];

            return sum;
        };

        // Positions rise monotonically, so each output needs filtered samples
        // at or after those of the previous one.
        for (uint32_t i = 0; i < numDest; ++i)
        {
            auto position = static_cast<double> (i) * step;
            auto first = std::max<int64_t> (computedEnd, static_cast<int64_t> (std::ceil (position - zeroCrossings)));
            auto last = std::min<int64_t> (n - 1, static_cast<int64_t> (std::floor (position + zeroCrossings)));

            for (auto k = std::max<int64_t> (first, 0); k <= last; ++k)
                filtered[static_cast<size_t> (k)] = filterAt (k);

            computedEnd = std::max (computedEnd, last + 1);
        }

        auto get = [&] (int64_t k) { return filtered[static_cast<size_t> (k)]; };
        detail::interpolateChannel (get, n, 0, numDest, step, zeroCrossings, set);
    }
}

} // namespace choc::interpolation
