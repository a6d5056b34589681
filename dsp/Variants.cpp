#include "dsp/Variants.h"
#include "dsp/Main.h"
#include "dsp/Kernels.h"
#include "dsp/Simd.h"
#include "dsp/Tanh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pentamor::dsp
{
namespace detail
{

using Handle = performer::Main::EndpointHandle;

//==============================================================================
void VariantBase::initialise (int32_t newSessionID, double newFrequency)
{
    sessionID = newSessionID;
    frequency = newFrequency;
    reset();
}

void VariantBase::copyOutputValue (uint32_t, void*) {}

void VariantBase::setInputFrames (uint32_t endpoint, const void* frames, uint32_t numFrames,
                                  uint32_t numTrailingFramesToClear)
{
    if (endpoint == Handle::in)
        setInputFrames_in (frames, numFrames, numTrailingFramesToClear);
}

//==============================================================================
template <int K>
OversamplingVariant<K>::OversamplingVariant() noexcept
{
    zeroFill();
}

template <int K>
void OversamplingVariant<K>::zeroFill() noexcept
{
    sessionID = 0;
    frequency = 0;
    std::memset (static_cast<void*> (&data), 0, sizeof (data));
}

template <int K>
void OversamplingVariant<K>::reset()
{
    std::memset (static_cast<void*> (&data.state), 0, sizeof (data.state));
    data.processorFrequency = frequency;
    data.processorSessionID = sessionID;

    auto& m = data.state.main;
    m.inputGain.resetTo (1.0f);
    m.knee.resetTo (1.0f);
    m.mixer.outputGain.resetTo (1.0f);
    m.truePeak.peak.floor = truePeakFloor;
}

template <int K>
void OversamplingVariant<K>::setInputFrames_in (const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear)
{
    // Clamped to the buffer rather than trusting the caller.
    numFrames = std::min (numFrames, 512u);
    numTrailingFramesToClear = std::min (numTrailingFramesToClear, 512u - numFrames);

    if (numFrames > 0 && frames != nullptr)
        std::memcpy (data.inputFrames, frames, numFrames * sizeof (data.inputFrames[0]));

    if (numTrailingFramesToClear > 0)
        std::memset (data.inputFrames[numFrames], 0, numTrailingFramesToClear * sizeof (data.inputFrames[0]));
}

template <int K>
void OversamplingVariant<K>::copyOutputFrames (uint32_t endpoint, void* dest, uint32_t numFrames)
{
    if (endpoint != Handle::out)
        return;

    numFrames = std::min (numFrames, 512u);

    if (numFrames == 0)
        return;

    if (dest != nullptr)
        std::memcpy (dest, data.outputFrames, numFrames * sizeof (data.outputFrames[0]));

    std::memset (data.outputFrames, 0, numFrames * sizeof (data.outputFrames[0]));
}

//==============================================================================
namespace
{
    template <typename Fn>
    auto withEventList (auto& state, uint32_t endpoint, Fn&& fn, decltype (fn (state.consoleEvents)) fallback)
    {
        switch (endpoint)
        {
            case Handle::waveformEvent: return fn (state.waveformEvents);
            case Handle::distortionLevelEvent: return fn (state.distortionLevelEvents);
            case Handle::rmsDifferenceEvent: return fn (state.rmsDifferenceEvents);
            case Handle::truePeakEvent: return fn (state.truePeakEvents);
            case Handle::console: return fn (state.consoleEvents);
            default: return fallback;
        }
    }
}

template <int K>
uint32_t OversamplingVariant<K>::getNumOutputEvents (uint32_t endpoint)
{
    return withEventList (data.state, endpoint, [] (auto& list) { return static_cast<uint32_t> (list.count); }, 0u);
}

template <int K>
void OversamplingVariant<K>::resetOutputEventCount (uint32_t endpoint)
{
    withEventList (data.state, endpoint, [] (auto& list) { list.count = 0; return 0; }, 0);
}

template <int K>
uint32_t OversamplingVariant<K>::getOutputEventType (uint32_t endpoint, uint32_t index)
{
    return withEventList (data.state, endpoint, [index] (auto& list)
    {
        return index < 32 ? list.entries[index].typeIndex : 0u;
    }, 0u);
}

template <int K>
uint32_t OversamplingVariant<K>::readOutputEvent (uint32_t endpoint, uint32_t index, uint8_t* dest)
{
    return withEventList (data.state, endpoint, [index, dest] (auto& list)
    {
        // An index beyond the stored entries would read outside the list.
        if (index >= 32)
            return 0u;

        auto& entry = list.entries[index];

        if (dest != nullptr)
            std::memcpy (dest, entry.payload, sizeof (entry.payload));

        return entry.frame;
    }, 0u);
}

template <int K>
template <size_t Size>
void OversamplingVariant<K>::pushEvent (OutputEventList<Size>& list, uint32_t frame, const void* payload) noexcept
{
    if (list.count >= 0 && list.count < 32)
    {
        auto& entry = list.entries[list.count];
        entry.frame = frame;
        entry.typeIndex = 0;
        std::memcpy (entry.payload, payload, Size);
    }

    // Keeps counting past 32, but saturates instead of overflowing.
    if (list.count < INT32_MAX)
        ++list.count;
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::addEvent (uint32_t endpoint, uint32_t, const uint8_t* eventData)
{
    auto& m = data.state.main;

    switch (endpoint)
    {
        case Handle::inputGainParam: case Handle::kneeParam: case Handle::outputGainParam:
        {
            if (eventData == nullptr)
                return;

            float dB;
            std::memcpy (&dB, eventData, sizeof (dB));
            auto gain = gainFromDecibels (dB);
            auto fs = data.processorFrequency;

            if (endpoint == Handle::inputGainParam)  m.inputGain.set (gain, inputRampFrames (fs));
            else if (endpoint == Handle::kneeParam)  m.knee.set (gain, inputRampFrames (fs));
            else                                     m.mixer.outputGain.set (gain, outputRampFrames (fs));
            return;
        }

        case Handle::truePeakReset:
            m.truePeak.peak.heldPeak = 0.0f;
            m.truePeak.peak.runningMaximum = 0.0f;
            return;

        default:
            return;
    }
}

template <int K>
void OversamplingVariant<K>::setValue (uint32_t endpoint, const void* valueData, int32_t)
{
    if (valueData == nullptr)
        return;

    bool value = *static_cast<const uint8_t*> (valueData) != 0;
    auto& s = data.state;

    switch (endpoint)
    {
        case Handle::gainCompensation: s.pendingGainCompensation = value; return;
        case Handle::bypass: s.pendingBypass = value; return;
        case Handle::diff: s.pendingDiff = value; return;
        default: return;
    }
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::advance (int32_t frames)
{
    // A negative count would make the frame loop run (nearly) forever, and a
    // count beyond the buffers would overrun them.
    if (frames <= 0)
        return;

    frames = std::min (frames, 512);

    ScopedFlushDenormals flushDenormals;
    auto& s = data.state;
    auto& m = s.main;
    auto& sc = data.scratch;

    // The switches can only change between advance calls, so latching them
    // before every frame is the same as latching them once here.
    s.currentGainCompensation = s.pendingGainCompensation;
    s.currentBypass = s.pendingBypass;
    s.currentDiff = s.pendingDiff;

    for (int i = 0; i < frames; ++i)
    {
        auto g = m.inputGain.next();
        auto t = m.knee.next();
        sc.inputGain[i] = g;
        sc.knee[i] = t;
        sc.driven[i][0] = data.inputFrames[i][0] * g;
        sc.driven[i][1] = data.inputFrames[i][1] * g;
    }

    // Each node runs over the whole block in turn. No node feeds an earlier
    // one and each event list is fed by one node, so this gives the same
    // results and events as running the graph frame by frame.
    processClipper (frames);
    processOutputMixer (frames);
    processWaveform (frames);
    processRmsDifference (frames);
    processTruePeak (frames);

    s.frameCounter = 0;
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::processClipper (int numFrames) noexcept
{
    auto& m = data.state.main;
    auto& cs = m.clipper.clipper;
    auto& sc = data.scratch;

    if (cs.initialised != 1)
    {
        cs.windowLength = distortionWindowLength (data.processorFrequency * factor);
        cs.countdown = cs.windowLength;
        cs.runningMaximum = 0.0f;
        cs.initialised = 1;
    }

    if constexpr (K == 0)
    {
        clipRun (&sc.driven[0][0], sc.knee, &sc.clipped[0][0], &sc.diff[0][0], numFrames, 0);
    }
    else
    {
        auto& oc = m.clipper;

        for (int start = 0; start < numFrames; start += chunkFrames)
        {
            int n = std::min (chunkFrames, numFrames - start);

            // Up: each stage runs over all the samples of the chunk in time
            // order, which is the order in which it sees them frame by frame.
            const float* src = &sc.driven[start][0];
            const float* kneeSrc = sc.knee + start;
            int count = n;

            for (int stage = 0; stage < K; ++stage)
            {
                float* dst = (stage & 1) == 0 ? &sc.upA[0][0] : &sc.upB[0][0];
                float* kneeDst = (stage & 1) == 0 ? sc.kneeA : sc.kneeB;
                upsampleStereoAndMono (oc.inputUp[stage], src, dst, oc.kneeUp[stage], kneeSrc, kneeDst, count);
                src = dst;
                kneeSrc = kneeDst;
                count *= 2;
            }

            clipRun (src, kneeSrc, &sc.clippedUp[0][0], &sc.diffUp[0][0], count, start);

            // Down: pairs in time order, in place.
            for (int stage = 0; stage < K; ++stage)
            {
                count /= 2;
                downsampleStereoPairInPlace (oc.clippedDown[stage], &sc.clippedUp[0][0],
                                             oc.diffDown[stage], &sc.diffUp[0][0], 0, count);
            }

            std::memcpy (sc.clipped[start], sc.clippedUp, static_cast<size_t> (n) * sizeof (sc.clipped[0]));
            std::memcpy (sc.diff[start], sc.diffUp, static_cast<size_t> (n) * sizeof (sc.diff[0]));
        }
    }
}

/// Runs the Clipper node on `count` consecutive calls: x holds the stereo
/// input frames, t one knee value per call; the clipped and diff frames go to
/// y and d. Call j belongs to base frame firstFrame + (j >> K). The buffers
/// have room for up to 3 more frames, which are computed and ignored.
template <int K>
void OversamplingVariant<K>::clipRun (const float* x, const float* t, float* y, float* d, int count, int firstFrame) noexcept
{
    using namespace simd;
    auto& cs = data.state.main.clipper.clipper;
    auto& sc = data.scratch;
    const v4 one = splat (1.0f);
    const int numGroups = (count + 3) / 4;

    struct Group
    {
        v4 x[2], t[2], range[2];
        v4i above[2], below[2];
    };

    auto loadGroup = [&] (int g)
    {
        Group r;
        const float* xp = x + 8 * g;
        const float* tp = t + 4 * g;
        r.x[0] = load4 (xp);
        r.x[1] = load4 (xp + 4);
        r.t[0] = v4 { tp[0], tp[0], tp[1], tp[1] };
        r.t[1] = v4 { tp[2], tp[2], tp[3], tp[3] };

        for (int h = 0; h < 2; ++h)
        {
            r.range[h] = one - r.t[h];
            r.above[h] = r.x[h] > r.t[h];
            r.below[h] = r.x[h] < -r.t[h];
        }

        return r;
    };

    // 1: the tanh argument of every sample beyond the knee, limited as
    // clipperTanh limits it (0 for the others, whose result is not used),
    // and which groups need tanh at all.
    const v4 limit = splat (clipperTanhLimit);
    const v4 zero = splat (0.0f);

    for (int g = 0; g < numGroups; ++g)
    {
        auto r = loadGroup (g);
        v4i beyond = r.above[0] | r.below[0] | r.above[1] | r.below[1];
        sc.groupBeyond[g] = (beyond[0] | beyond[1] | beyond[2] | beyond[3]) != 0;

        for (int h = 0; h < 2; ++h)
        {
            // The lower branch comes first, as in the scalar curve: with a
            // knee below 0 (the upsampled knee rings there after a ramp to 0)
            // a small sample is both below -t and above t.
            v4 arg = r.below[h] ? (r.x[h] + r.t[h]) / r.range[h] : (r.x[h] - r.t[h]) / r.range[h];
            arg = arg > limit ? limit : (arg < -limit ? -limit : arg);
            store4 (sc.tanhValues + 8 * g + 4 * h, (r.above[h] | r.below[h]) ? arg : zero);
        }
    }

    // 2: tanh over each run of groups with a sample beyond the knee.
    for (int g = 0; g < numGroups;)
    {
        if (! sc.groupBeyond[g])
        {
            ++g;
            continue;
        }

        int end = g + 1;
        while (end < numGroups && sc.groupBeyond[end])
            ++end;

        tanhArray (sc.tanhValues + 8 * g, sc.tanhValues + 8 * g, 8 * (end - g));
        g = end;
    }

    // 3: the clipped and diff samples.
    for (int g = 0; g < numGroups; ++g)
    {
        auto r = loadGroup (g);

        for (int h = 0; h < 2; ++h)
        {
            v4 clipped = r.x[h];

            if (sc.groupBeyond[g])
            {
                v4 scaled = load4 (sc.tanhValues + 8 * g + 4 * h) * r.range[h];
                clipped = r.below[h] ? scaled - r.t[h] : (r.above[h] ? scaled + r.t[h] : r.x[h]);
            }

            store4 (y + 8 * g + 4 * h, clipped);
            store4 (d + 8 * g + 4 * h, r.x[h] - clipped);   // NaN for a non-finite input, as in the scalar form
        }
    }

    // The distortion meter: the running maximum of |diff| over both channels
    // of every call, reported when a window of W calls closes. The maximum
    // of a run of calls does not depend on the order they are taken in.
    auto maxAbs = [] (const float* p, int numValues, float running)
    {
        v4 acc = splat (0.0f);
        int i = 0;

        for (; i + 4 <= numValues; i += 4)
            acc = simd::maxOf (absOf (load4 (p + i)), acc);

        for (; i < numValues; ++i)
            running = pentamor::dsp::maxOf (std::fabs (p[i]), running);

        for (int lane = 0; lane < 4; ++lane)
            running = pentamor::dsp::maxOf (acc[lane], running);

        return running;
    };

    for (int j = 0; j < count;)
    {
        int c = cs.countdown;
        int untilClose = c >= 1 ? c : 1;   // the window closes on this call
        int run = std::min (untilClose, count - j);
        cs.runningMaximum = maxAbs (d + 2 * j, 2 * run, cs.runningMaximum);
        j += run;

        if (run == untilClose)
        {
            cs.countdown = cs.windowLength;
            auto frame = static_cast<uint32_t> (firstFrame + ((j - 1) >> K));
            pushEvent (data.state.distortionLevelEvents, frame, &cs.runningMaximum);
            cs.runningMaximum = 0.0f;
            uint32_t handle = 1;
            pushEvent (data.state.consoleEvents, frame, &handle);
        }
        else
        {
            cs.countdown = c - run;
        }
    }
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::processOutputMixer (int numFrames) noexcept
{
    auto& s = data.state;
    auto& mx = s.main.mixer;
    auto& sc = data.scratch;

    mx.gainCompensation = s.currentGainCompensation;
    mx.bypass = s.currentBypass;
    mx.diff = s.currentDiff;

    if (mx.initialised != 1)
    {
        mx.mixStep = static_cast<float> (data.processorFrequency) / 0.1f;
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
        float g = sc.inputGain[i];
        float c = mx.gainCompensation && g > 0.0f ? 1.0f / g : 1.0f;
        float G = c * v;

        for (int ch = 0; ch < 2; ++ch)
        {
            float wet = sc.clipped[i][ch] * G;
            float mixed = mx.diffMix * (sc.diff[i][ch] * G - wet) + wet;
            sc.wet[i][ch] = wet;
            data.outputFrames[i][ch] = mx.bypassMix * (data.inputFrames[i][ch] - mixed) + mixed;
        }
    }
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::processWaveform (int numFrames) noexcept
{
    auto& w = data.state.main.waveform;
    auto& sc = data.scratch;

    for (int i = 0; i < numFrames; ++i)
    {
        float dl = sc.driven[i][0], dr = sc.driven[i][1];
        float cl = sc.clipped[i][0], cr = sc.clipped[i][1];

        if (w.phase == 0)
        {
            w.windowLength = waveformWindowLength (data.processorFrequency);
            w.phase = 3;
        }

        if (w.phase == 3)
        {
            w.drivenMin = minOf (dr, dl);
            w.drivenMax = maxOf (dr, dl);
            w.clippedMin = minOf (cr, cl);
            w.clippedMax = maxOf (cr, cl);
            w.phase = 1;
            continue;
        }

        w.counter = w.phase == 1 ? 1 : w.counter + 1;

        if (w.counter < w.windowLength)
        {
            w.drivenMin = minOf (minOf (dr, dl), w.drivenMin);
            w.drivenMax = maxOf (maxOf (dr, dl), w.drivenMax);
            w.clippedMin = minOf (minOf (cr, cl), w.clippedMin);
            w.clippedMax = maxOf (maxOf (cr, cl), w.clippedMax);
            w.phase = 2;
        }
        else
        {
            float payload[4] = { w.drivenMin, w.drivenMax, w.clippedMin, w.clippedMax };
            pushEvent (data.state.waveformEvents, static_cast<uint32_t> (i), payload);
            w.drivenMin = w.drivenMax = w.clippedMin = w.clippedMax = 0.0f;
            w.phase = 3;
        }
    }
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::processRmsDifference (int numFrames) noexcept
{
    auto& r = data.state.main.rmsDifference;
    auto& sc = data.scratch;

    auto filter = [] (OnePoleLowpass& f, float x)
    {
        float v = f.G * (x - f.s);
        float y = v + f.s;
        f.s = y + v;
        return y;
    };

    for (int i = 0; i < numFrames; ++i)
    {
        if (r.phase == 0)
        {
            auto fs = data.processorFrequency;
            r.windowLength = rmsWindowLength (fs);
            auto G = levelFilterCoefficient (fs);
            r.dryFilter = { G, 0.0f, 0 };
            r.wetFilter = { G, 0.0f, 0 };
            r.dryLevel = r.wetLevel = 0.0f;
            r.phase = 2;
        }

        r.counter = r.phase == 2 ? 0 : r.counter + 1;

        if (r.counter < r.windowLength)
        {
            float xd = std::fabs ((data.inputFrames[i][0] + data.inputFrames[i][1]) * 0.5f);
            float xw = std::fabs ((sc.wet[i][0] + sc.wet[i][1]) * 0.5f);
            r.dryLevel = filter (r.dryFilter, xd);
            r.wetLevel = filter (r.wetFilter, xw);
            r.phase = 1;
        }
        else
        {
            float value = (decibelsFromGain (r.wetLevel) - decibelsFromGain (r.dryLevel)) * 0.0625f;
            pushEvent (data.state.rmsDifferenceEvents, static_cast<uint32_t> (i), &value);
            r.phase = 2;
        }
    }
}

//==============================================================================
template <int K>
void OversamplingVariant<K>::processTruePeak (int numFrames) noexcept
{
    auto& tp = data.state.main.truePeak;
    auto& p = tp.peak;
    auto& sc = data.scratch;

    if (p.initialised != 1)
    {
        p.holdLength = truePeakHoldLength (data.processorFrequency);
        p.holdCounter = 0;
        p.initialised = 1;
    }

    auto measure = [&] (float l, float r, uint32_t frame)
    {
        float x = maxOf (std::fabs (r), std::fabs (l));

        if (x > p.runningMaximum)
            p.runningMaximum = x;

        if (x > p.heldPeak)
        {
            p.heldPeak = x;

            if (x > p.floor)
            {
                float dB = decibelsFromGain (x);
                pushEvent (data.state.truePeakEvents, frame, &dB);
                p.runningMaximum = 0.0f;
                p.holdCounter = 1;
                return;
            }
        }

        if (p.holdCounter <= p.holdLength)
        {
            ++p.holdCounter;
            return;
        }

        float dB = decibelsFromGain (p.runningMaximum > p.floor ? p.runningMaximum : p.floor);
        pushEvent (data.state.truePeakEvents, frame, &dB);
        p.heldPeak = p.runningMaximum;
        p.runningMaximum = 0.0f;
        p.holdCounter = 1;
    };

    using namespace simd;
    auto up1 = loadStereo (tp.up1);
    auto up2 = loadStereo (tp.up2);

    for (int i = 0; i < numFrames; ++i)
    {
        v4 a = up1.step (v4 { sc.wet[i][0], sc.wet[i][1], sc.wet[i][0], sc.wet[i][1] }, stereoA, stereoB, stereoC);
        v4 u01 = up2.step (v4 { a[0], a[1], a[0], a[1] }, stereoA, stereoB, stereoC);
        v4 u23 = up2.step (v4 { a[2], a[3], a[2], a[3] }, stereoA, stereoB, stereoC);
        auto frame = static_cast<uint32_t> (i);
        measure (u01[0], u01[1], frame);
        measure (u01[2], u01[3], frame);
        measure (u23[0], u23[1], frame);
        measure (u23[2], u23[3], frame);
    }

    storeStereo (tp.up1, up1);
    storeStereo (tp.up2, up2);
}

template class OversamplingVariant<0>;
template class OversamplingVariant<1>;
template class OversamplingVariant<2>;
template class OversamplingVariant<3>;
template class OversamplingVariant<4>;
template class OversamplingVariant<5>;
template class OversamplingVariant<6>;
template class OversamplingVariant<7>;
template class OversamplingVariant<8>;

} // namespace detail

//==============================================================================
int factorIndex (int32_t factor) noexcept
{
    for (int i = 0; i < 9; ++i)
        if (factor == (1 << i))
            return i;

    return -1;
}

std::unique_ptr<VeskProcessor> createVariant (int32_t factor)
{
    switch (factor)
    {
        case 1:   return std::make_unique<Main_o1x>();
        case 2:   return std::make_unique<Main_o2x>();
        case 4:   return std::make_unique<Main_o4x>();
        case 8:   return std::make_unique<Main_o8x>();
        case 16:  return std::make_unique<Main_o16x>();
        case 32:  return std::make_unique<Main_o32x>();
        case 64:  return std::make_unique<Main_o64x>();
        case 128: return std::make_unique<Main_o128x>();
        case 256: return std::make_unique<Main_o256x>();
        default:  return {};
    }
}

void zeroFillVariant (VeskProcessor& v) noexcept
{
    static_cast<detail::VariantBase&> (v).zeroFill();
}

} // namespace pentamor::dsp
