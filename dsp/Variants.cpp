/*
 * Runs the whole processing graph at one oversampling factor, with everything it works on held in
 * a single data block inside the object. The host calls initialise, then for each block hands in
 * frames, events and switch values, calls advance, and collects the output frames and event lists.
 * Parameter events set ramp targets at once, while switches wait as pending values until advance
 * latches them. The functions at the end map a factor to an index or to a new variant.
 */
#include "dsp/Variants.h"
#include "dsp/Main.h"
#include "dsp/InputRamps.h"
#include "dsp/Simd.h"

#include <algorithm>
#include <cstring>

namespace pentamor::dsp
{
namespace detail
{

using Handle = performer::Main::EndpointHandle;

//==============================================================================
void VariantBase::initialise (int32_t newSessionID, double newFrequency)
{
    // Both must be set before reset, which copies them into the data block where the nodes' sample
    // rate is read.
    sessionID = newSessionID;
    frequency = newFrequency;
    reset();
}

void VariantBase::copyOutputValue (uint32_t, void*) {}

// Frames for an endpoint other than the audio input are ignored.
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

// Clears more than reset does, including the audio buffers and the scratch, but does not put in
// the unity gains or the peak floor. A variant therefore needs initialise before it runs.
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
    // Zero is also the "not started" mark of the mixer and the two level meters, so each works out
    // its rate-dependent values again on the next block. This also empties the event lists and
    // turns the pending switches off.
    std::memset (static_cast<void*> (&data.state), 0, sizeof (data.state));
    data.processorFrequency = frequency;
    data.processorSessionID = sessionID;

    auto& m = data.state.main;
    // A gain of 1 is 0 dB: the three ramps rest at unity until a parameter event arrives.
    m.inputGain.resetTo (1.0f);
    m.knee.resetTo (1.0f);
    m.mixer.outputGain.resetTo (1.0f);
    // The memset has just cleared the floor. Left at 0, an expired hold on silence would convert a
    // gain of 0 to decibels.
    m.truePeak.peak.floor = truePeakFloor;
}

template <int K>
void OversamplingVariant<K>::setInputFrames_in (const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear)
{
    // Clamped to the buffer rather than trusting the caller.
    numFrames = std::min (numFrames, 512u);
    // numFrames is already at most 512 here, so the unsigned subtraction cannot wrap. For example,
    // 500 frames with 100 to clear leaves room for 12.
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

    // Reading consumes the frames, even with a null dest: a second read before the next advance
    // gives silence.
    std::memset (data.outputFrames, 0, numFrames * sizeof (data.outputFrames[0]));
}

//==============================================================================
namespace
{
    // The lists differ in payload size and so in type, which is why fn is a generic callable and
    // the switch cannot return a list. fn must return the same type for every list; the console
    // list is used to name that type for the fallback, which an unknown endpoint gets.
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

// The count may exceed what is stored: after 40 events this returns 40, but only indices 0 to 31
// can be read.
template <int K>
uint32_t OversamplingVariant<K>::getNumOutputEvents (uint32_t endpoint)
{
    return withEventList (data.state, endpoint, [] (auto& list) { return static_cast<uint32_t> (list.count); }, 0u);
}

// advance does not clear the lists itself, so events add up across calls until the host calls
// this. Only the count is cleared; old entries stay until they are overwritten.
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

// Returns the event's frame and copies its payload, so dest needs room for the payload size of
// that endpoint. The index is checked against the storage, not the count: the caller must stay
// below both, or it gets an old entry.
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
            // Copied bytewise, since eventData carries no promise of float alignment.
            std::memcpy (&dB, eventData, sizeof (dB));
            auto gain = gainFromDecibels (dB);
            auto fs = data.processorFrequency;

            // An event holds no frame position: the new target applies from the first frame of the
            // next advance. To place a change inside a block, the host has to split the block
            // there.
            if (endpoint == Handle::inputGainParam)  m.inputGain.set (gain, inputRampFrames (fs));
            else if (endpoint == Handle::kneeParam)  m.knee.set (gain, inputRampFrames (fs));
            else                                     m.mixer.outputGain.set (gain, outputRampFrames (fs));
            return;
        }

        case Handle::truePeakReset:
            // The hold counter and the upsampling filters keep running; only the two peak values
            // are forgotten.
            resetTruePeak (m.truePeak);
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

    // Only the first byte is read, and any non-zero value counts as on.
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

    // Lives until advance returns, so it covers every node below and then gives the thread its
    // former mode back.
    ScopedFlushDenormals flushDenormals;
    auto& s = data.state;
    auto& m = s.main;
    auto& sc = data.scratch;

    // The switches can only change between advance calls, so latching them
    // before every frame is the same as latching them once here.
    s.currentGainCompensation = s.pendingGainCompensation;
    s.currentBypass = s.pendingBypass;
    s.currentDiff = s.pendingDiff;

    // Each node runs over the whole block in turn. No node feeds an earlier
    // one and each event list is fed by one node, so this gives the same
    // results and events as running the graph frame by frame.
    runInputRamps (m.inputGain, m.knee, &data.inputFrames[0][0], sc.inputGain, sc.knee, &sc.driven[0][0], frames);
    // Needs the driven frames and knee values the ramps have just written, and fills the clipped
    // and diff buffers for the mixer.
    runClipperNode (frames);

    const auto fs = data.processorFrequency;
    // The members are filled by position and all are float pointers, so a swapped pair would still
    // compile. The dry signal is the raw input, not the driven frames.
    MixerBlock mixerBlock { &data.inputFrames[0][0], &sc.clipped[0][0], &sc.diff[0][0], sc.inputGain,
                            &sc.wet[0][0], &data.outputFrames[0][0] };
    runOutputMixer (m.mixer, { s.currentGainCompensation, s.currentBypass, s.currentDiff }, fs, mixerBlock, frames);
    runWaveformMeter (m.waveform, fs, &sc.driven[0][0], &sc.clipped[0][0], frames, s.waveformEvents);
    // This meter and the true-peak meter read the wet buffer, so both must come after the mixer
    // that writes it.
    runRmsDifferenceMeter (m.rmsDifference, fs, &data.inputFrames[0][0], &sc.wet[0][0], frames, s.rmsDifferenceEvents);
    runTruePeakMeter (m.truePeak, fs, &sc.wet[0][0], frames, s.truePeakEvents);

    s.frameCounter = 0;
}

template <int K>
void OversamplingVariant<K>::runClipperNode (int numFrames) noexcept
{
    auto& s = data.state;
    auto& sc = data.scratch;
    ClipperEvents events { s.distortionLevelEvents, s.consoleEvents };

    // At K = 0 the node's state is the bare clipper state; otherwise it is wrapped together with
    // the half-band memories. The branch must be constexpr, because the two forms have different
    // members.
    if constexpr (K == 0)
    {
        prepareClipper (s.main.clipper, data.processorFrequency);
        runClipper (s.main.clipper, &sc.driven[0][0], sc.knee, &sc.clipped[0][0], &sc.diff[0][0], numFrames, 0, 0, events);
    }
    else
    {
        // The clipper runs at the raised rate, so its window is prepared for that: at 48 kHz and K
        // = 3, for 384 kHz.
        prepareClipper (s.main.clipper.clipper, data.processorFrequency * factor);
        runOversampledClipper<K> (s.main.clipper, sc.oversampling, &sc.driven[0][0], sc.knee,
                                  &sc.clipped[0][0], &sc.diff[0][0], numFrames, events);
    }
}

// A further factor needs a line here, a wider loop in factorIndex and a case in createVariant.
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
    // Accepts the powers of two from 1 to 256, so 8 gives 3; others, such as 0, 3 or a negative
    // factor, give -1.
    for (int i = 0; i < 9; ++i)
        if (factor == (1 << i))
            return i;

    return -1;
}

// Allocates, so it does not belong on the audio thread. An unsupported factor gives an empty
// pointer, which the caller must check for.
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
    // The cast is unchecked: v must be a variant from createVariant, not some other VeskProcessor.
    static_cast<detail::VariantBase&> (v).zeroFill();
}

} // namespace pentamor::dsp
