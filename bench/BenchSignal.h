#pragma once

// What the benchmarks share: the benchmark signal and the CPU clock of the
// calling thread.

#include <cmath>
#include <cstddef>
#include <ctime>
#include <random>
#include <vector>

namespace pentamor::bench
{

inline double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + 1e-9 * static_cast<double> (ts.tv_nsec);
}

/// `frames` frames of loud stereo, interleaved: a logarithmic sine sweep
/// from 20 Hz to 20 kHz mixed with pink noise, scaled to peak at -3 dBFS.
inline std::vector<float> makeLoudSignal (size_t frames, double fs)
{
    std::vector<float> v (frames * 2);
    std::minstd_rand rng (12345);
    std::uniform_real_distribution<float> white (-1.0f, 1.0f);
    const double duration = static_cast<double> (frames) / fs, f0 = 20.0, f1 = 20000.0, k = std::log (f1 / f0);
    float b[2][7] = {};

    for (size_t i = 0; i < frames; ++i)
    {
        double t = static_cast<double> (i) / fs;
        double sweep = std::sin (6.283185307179586 * f0 * duration / k * (std::exp (k * t / duration) - 1.0));

        for (int ch = 0; ch < 2; ++ch)
        {
            // Paul Kellet's pink-noise filter.
            float w = white (rng), *p = b[ch];
            p[0] = 0.99886f * p[0] + w * 0.0555179f;
            p[1] = 0.99332f * p[1] + w * 0.0750759f;
            p[2] = 0.96900f * p[2] + w * 0.1538520f;
            p[3] = 0.86650f * p[3] + w * 0.3104856f;
            p[4] = 0.55000f * p[4] + w * 0.5329522f;
            p[5] = -0.7616f * p[5] - w * 0.0168980f;
            float pink = (p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + w * 0.5362f) * 0.11f;
            p[6] = w * 0.115926f;
            v[2 * i + static_cast<size_t> (ch)] = static_cast<float> (0.6 * sweep) + 0.5f * pink;
        }
    }

    float peak = 0;
    for (float s : v) peak = std::fmax (peak, std::fabs (s));
    const float scale = std::pow (10.0f, -3.0f / 20.0f) / peak;
    for (float& s : v) s *= scale;
    return v;
}

} // namespace pentamor::bench
