#pragma once

// The command-line tools' built-in input signal.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pentamor::tools
{

/// Frames [first, first + count) of the built-in signal of `frames` frames
/// at rate `fs`, into `left` and `right`: left a logarithmic sweep from 40 Hz
/// to 4 kHz (or 0.4 fs, if lower) at 0.9, right 220 Hz and 331 Hz tones at
/// 0.45 each with a 50 ms burst of 2.5 kHz every half second. Each frame
/// depends only on its index, so a signal made in blocks is the same as one
/// made whole.
inline void makeTestSignalBlock (uint64_t first, size_t count, uint64_t frames, double fs, float* left, float* right)
{
    const double duration = static_cast<double> (frames) / fs;
    const double f0 = 40.0, f1 = std::fmin (4000.0, fs * 0.4), k = std::log (f1 / f0);
    const double twoPi = 6.283185307179586;

    for (size_t j = 0; j < count; ++j)
    {
        double t = static_cast<double> (first + j) / fs;
        double sweepPhase = twoPi * f0 * duration / k * (std::exp (k * t / duration) - 1.0);
        double burst = std::fmod (t, 0.5) < 0.05 ? 0.3 * std::sin (twoPi * 2500.0 * t) : 0.0;
        left[j] = static_cast<float> (0.9 * std::sin (sweepPhase));
        right[j] = static_cast<float> (0.45 * std::sin (twoPi * 220.0 * t) + 0.45 * std::sin (twoPi * 331.0 * t + 0.5) + burst);
    }
}

/// The whole built-in signal of `frames` frames at rate `fs`, as two channels.
inline std::vector<std::vector<float>> makeTestSignal (size_t frames, double fs)
{
    std::vector<std::vector<float>> c (2, std::vector<float> (frames));
    makeTestSignalBlock (0, frames, frames, fs, c[0].data(), c[1].data());
    return c;
}

} // namespace pentamor::tools
