#pragma once

// Scalar building blocks of the signal chain: the parameter ramp, the dB
// conversions, the derived lengths, the soft-knee curve and the half-band
// allpass stages. The optimised block code (the node files and the kernels
// behind Kernels.h) performs exactly the same float32 operations in the same
// order; these scalar forms are the definition it is checked against.
//
// Everything here is allocation-free, lock-free and safe on the audio thread.

#include "dsp/Tanh.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace pentamor::dsp
{

//==============================================================================
/// Truncates toward zero into int32, saturating at the int32 range; NaN gives
/// 0. (A plain conversion of an out-of-range double is undefined behaviour.)
inline int32_t truncateToInt32 (double v) noexcept
{
    if (! (v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t> (v);
}

/// gain = 10^(dB * 0.05) for dB above -100, else 0 (NaN included).
inline float gainFromDecibels (float dB) noexcept
{
    return dB > -100.0f ? ::exp10f (dB * 0.05f) : 0.0f;
}

/// level = 20 * log10(x) for x above 0, else -100.
inline float decibelsFromGain (float x) noexcept
{
    return x > 0.0f ? 20.0f * ::log10f (x) : -100.0f;
}

/// Ramp length of the input gain and the knee: 0.2 s, as
/// 0.2f / float (1.0 / fs) in float32, truncated; below 2 becomes 1.
inline int32_t inputRampFrames (double fs) noexcept
{
    auto n = truncateToInt32 (static_cast<double> (0.2f / static_cast<float> (1.0 / fs)));
    return n < 2 ? 1 : n;
}

/// Ramp length of the output gain: 0.1 s, as float (fs) * 0.1f, truncated;
/// below 2 becomes 1.
inline int32_t outputRampFrames (double fs) noexcept
{
    auto n = truncateToInt32 (static_cast<double> (static_cast<float> (fs) * 0.1f));
    return n < 2 ? 1 : n;
}

/// Distortion window in clipper calls at the clipper rate fc (= fs * N).
inline int32_t distortionWindowLength (double fc) noexcept  { return truncateToInt32 (fc * static_cast<double> (0.08f)); }
/// Waveform window W (one event every W + 1 frames).
inline int32_t waveformWindowLength (double fs) noexcept    { return truncateToInt32 (fs * static_cast<double> (0.02f)); }
/// RMS-difference window W (one event every W + 1 frames).
inline int32_t rmsWindowLength (double fs) noexcept         { return truncateToInt32 (fs * static_cast<double> (0.03f)); }
/// True-peak hold in upsampled (4 x fs) samples. The hold counter runs up to
/// the hold plus one, so the hold stops one short of INT32_MAX (reached only
/// at rates above 100 MHz) to keep that count within int32.
inline int32_t truePeakHoldLength (double fs) noexcept
{
    auto n = truncateToInt32 (static_cast<double> (static_cast<float> (fs * 4.0) * 5.0f));
    return n < std::numeric_limits<int32_t>::max() ? n : std::numeric_limits<int32_t>::max() - 1;
}

/// Coefficient G of the 2 Hz trapezoidal one-pole lowpass of the level meter.
inline float levelFilterCoefficient (double fs) noexcept
{
    double fcut = std::fmin (fs * 0.48, 2.0);
    double g = std::tan (6.283185307179586 * fcut * (0.5 / fs)) * (fs + fs) * (0.5 / fs);
    return static_cast<float> (g / (1.0 + g));
}

/// The -30 dB floor of the true-peak meter.
inline constexpr float truePeakFloor = 0.031622775f;

/// max / min as the graph defines them (the second operand wins on NaN,
/// which is also what the SSE max/min instructions do).
inline float maxOf (float a, float b) noexcept  { return a > b ? a : b; }
inline float minOf (float a, float b) noexcept  { return a < b ? a : b; }

//==============================================================================
/// A float32 linear ramp towards a target.
struct LinearSmoother
{
    float target;
    float step;
    int32_t remaining;

    void resetTo (float value) noexcept     { target = value; step = 0.0f; remaining = 0; }

    void set (float newTarget, int32_t frames) noexcept
    {
        float current = target - static_cast<float> (remaining) * step;
        step = (newTarget - current) / static_cast<float> (frames);
        remaining = frames;
        target = newTarget;
    }

    float next() noexcept
    {
        if (remaining > 0)
        {
            --remaining;
            return target - static_cast<float> (remaining) * step;
        }

        return target;
    }
};

//==============================================================================
/// The soft-knee curve for one sample x and knee threshold t; `tanhFn` is the
/// single-precision hyperbolic tangent to use. For t = 1 the division by zero
/// gives the hard clip at +-1, which relies on IEEE infinities.
template <typename TanhFn>
inline float softKneeClip (float x, float t, TanhFn&& tanhFn) noexcept
{
    float range = 1.0f - t;

    if (x < -t)
        return tanhFn ((x + t) / range) * range - t;

    if (x > t)
        return tanhFn ((x - t) / range) * range + t;

    return x;
}

/// The curve with the clipper's own tanh (see Tanh.h).
inline float softKneeClip (float x, float t) noexcept
{
    return softKneeClip (x, t, [] (float v) { return clipperTanh (v); });
}

//==============================================================================
/// The six allpass coefficients of every half-band stage: path A uses c0, c2,
/// c4 and path B c1, c3, c5.
namespace halfband
{
    inline constexpr float c0 = 0.0391515978f;
    inline constexpr float c1 = 0.147377118f;
    inline constexpr float c2 = 0.302646846f;
    inline constexpr float c3 = 0.482468545f;
    inline constexpr float c4 = 0.674615920f;
    inline constexpr float c5 = 0.883005023f;
}

/// One chain of three first-order allpass sections. m[0] is the previous
/// chain input, m[1] and m[2] the previous outputs of sections 1 and 2, m[3]
/// the previous chain output.
inline float allpassChainStep (float* m, int stride, float x, float ca, float cb, float cc) noexcept
{
    float m0 = m[0], m1 = m[stride], m2 = m[2 * stride], m3 = m[3 * stride];
    float s1 = (x - m1) * ca + m0;
    float s2 = (s1 - m2) * cb + m1;
    float s3 = (s2 - m3) * cc + m2;
    m[0] = x;
    m[stride] = s1;
    m[2 * stride] = s2;
    m[3 * stride] = s3;
    return s3;
}

/// Memories of one stereo half-band stage: m[j] = {A left, A right, B left,
/// B right} for memory j = 0..3, so that both paths and both channels of one
/// memory sit side by side in one four-lane vector.
struct StereoHalfbandState
{
    alignas (16) float m[4][4];
};

/// Memories of one mono half-band stage: m[j] = {A, B}.
struct MonoHalfbandState
{
    alignas (8) float m[4][2];
};

/// Upsampling stage, stereo: y0 (earlier) = path A of x, y1 = path B of x.
inline void halfbandUpsample (StereoHalfbandState& s, float xl, float xr,
                              float& y0l, float& y0r, float& y1l, float& y1r) noexcept
{
    using namespace halfband;
    y0l = allpassChainStep (&s.m[0][0], 4, xl, c0, c2, c4);
    y0r = allpassChainStep (&s.m[0][1], 4, xr, c0, c2, c4);
    y1l = allpassChainStep (&s.m[0][2], 4, xl, c1, c3, c5);
    y1r = allpassChainStep (&s.m[0][3], 4, xr, c1, c3, c5);
}

/// Upsampling stage, mono.
inline void halfbandUpsample (MonoHalfbandState& s, float x, float& y0, float& y1) noexcept
{
    using namespace halfband;
    y0 = allpassChainStep (&s.m[0][0], 2, x, c0, c2, c4);
    y1 = allpassChainStep (&s.m[0][1], 2, x, c1, c3, c5);
}

/// Downsampling stage, stereo: (path B of the earlier x0 + path A of the
/// later x1) * 0.5.
inline void halfbandDownsample (StereoHalfbandState& s, float x0l, float x0r, float x1l, float x1r,
                                float& yl, float& yr) noexcept
{
    using namespace halfband;
    float al = allpassChainStep (&s.m[0][0], 4, x1l, c0, c2, c4);
    float ar = allpassChainStep (&s.m[0][1], 4, x1r, c0, c2, c4);
    float bl = allpassChainStep (&s.m[0][2], 4, x0l, c1, c3, c5);
    float br = allpassChainStep (&s.m[0][3], 4, x0r, c1, c3, c5);
    yl = (bl + al) * 0.5f;
    yr = (br + ar) * 0.5f;
}

} // namespace pentamor::dsp
