#pragma once

// The oversampling variants Main_o1x ... Main_o256x. All of them are one
// generic implementation, OversamplingVariant<K>, over the number K of
// half-band stages around the clipper (factor N = 2^K); the named classes
// only give each instantiation its public name.
//
// A variant owns no other object: its state, the 512-frame input and output
// buffers, the event lists and its block scratch are plain arrays inside the
// object, so it can be zero-filled in place and never allocates after
// construction. Threading rules are those of VeskProcessor.

#include "dsp/Nodes.h"
#include "dsp/VeskProcessor.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pentamor::dsp
{

/// Output event list of one event endpoint: 32 stored entries, and a count
/// that keeps counting past 32.
template <size_t PayloadSize>
struct OutputEventList
{
    struct Entry
    {
        uint32_t frame;
        uint32_t typeIndex;
        alignas (4) uint8_t payload[PayloadSize];
    };

    int32_t count;
    Entry entries[32];
};

namespace detail
{
    struct ClipperState
    {
        int32_t windowLength;
        int32_t countdown;
        float runningMaximum;
        int32_t initialised;
    };

    template <int K>
    struct OversampledClipperState
    {
        ClipperState clipper;
        StereoHalfbandState inputUp[K];
        StereoHalfbandState clippedDown[K];
        StereoHalfbandState diffDown[K];
        MonoHalfbandState kneeUp[K];
    };

    template <>
    struct OversampledClipperState<0>
    {
        ClipperState clipper;
    };

    struct OutputMixerState
    {
        LinearSmoother outputGain;
        float bypassMix;
        float diffMix;
        float mixStep;
        bool gainCompensation, bypass, diff;
        int32_t initialised;
    };

    struct WaveformState
    {
        float drivenMax, drivenMin, clippedMin, clippedMax;
        int32_t windowLength;
        int32_t counter;
        int32_t phase;
    };

    struct OnePoleLowpass
    {
        float G;
        float s;
        int32_t mode;
    };

    struct RmsDifferenceState
    {
        int32_t windowLength;
        OnePoleLowpass dryFilter, wetFilter;
        float dryLevel, wetLevel;
        int32_t counter;
        int32_t phase;
    };

    struct PeakMeterState
    {
        float floor;
        float heldPeak;
        float runningMaximum;
        int32_t holdLength;
        int32_t holdCounter;
        int32_t initialised;
    };

    struct TruePeakMeterState
    {
        PeakMeterState peak;
        StereoHalfbandState up1, up2;
    };

    template <int K>
    struct MainState
    {
        OversampledClipperState<K> clipper;
        LinearSmoother inputGain;
        LinearSmoother knee;
        OutputMixerState mixer;
        WaveformState waveform;
        RmsDifferenceState rmsDifference;
        TruePeakMeterState truePeak;
    };

    /// The shared bodies of every variant: initialise, copyOutputValue,
    /// setInputFrames and the destructors.
    class VariantBase : public VeskProcessor
    {
    public:
        void initialise (int32_t newSessionID, double newFrequency) final;
        void copyOutputValue (uint32_t endpoint, void* dest) final;
        void setInputFrames (uint32_t endpoint, const void* frames, uint32_t numFrames,
                             uint32_t numTrailingFramesToClear) final;

        /// Makes every field zero (buffers included), as a freshly created
        /// variant is before initialise.
        virtual void zeroFill() noexcept = 0;

        int32_t sessionID = 0;
        double frequency = 0;
    };

    /// The variant with K half-band stages per signal around the clipper.
    template <int K>
    class OversamplingVariant : public VariantBase
    {
    public:
        static constexpr int numStages = K;
        static constexpr int factor = 1 << K;

        /// Samples at the clipper rate handled per pass of the stage cascades.
        static constexpr int chunkSamples = K == 0 ? 512 : (factor > 1024 ? factor : 1024);
        static constexpr int chunkFrames = chunkSamples / factor < 512 ? chunkSamples / factor : 512;

        OversamplingVariant() noexcept;

        void reset() override;
        void advance (int32_t frames) override;
        void copyOutputFrames (uint32_t endpoint, void* dest, uint32_t numFrames) override;
        uint32_t getNumOutputEvents (uint32_t endpoint) override;
        void resetOutputEventCount (uint32_t endpoint) override;
        uint32_t getOutputEventType (uint32_t endpoint, uint32_t index) override;
        uint32_t readOutputEvent (uint32_t endpoint, uint32_t index, uint8_t* dest) override;
        void addEvent (uint32_t endpoint, uint32_t typeIndex, const uint8_t* data) override;
        void setValue (uint32_t endpoint, const void* data, int32_t frames) override;
        void setInputFrames_in (const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear) override;

        void zeroFill() noexcept final;

        struct State
        {
            int32_t frameCounter;
            MainState<K> main;
            bool currentGainCompensation, currentBypass, currentDiff;
            bool pendingGainCompensation, pendingBypass, pendingDiff;
            OutputEventList<16> waveformEvents;
            OutputEventList<4> distortionLevelEvents;
            OutputEventList<4> rmsDifferenceEvents;
            OutputEventList<4> truePeakEvents;
            OutputEventList<4> consoleEvents;
        };

        /// Per-block working buffers; contents never carry over between
        /// blocks. Each has 4 frames of slack, so that the clipper can work
        /// on whole groups of 4 frames.
        struct Scratch
        {
            static constexpr int pad = 4;
            static constexpr int upSize = (K == 0 ? 1 : chunkSamples) + pad;

            alignas (64) float inputGain[512];
            alignas (64) float knee[512 + pad];
            alignas (64) float driven[512 + pad][2];
            alignas (64) float clipped[512 + pad][2];
            alignas (64) float diff[512 + pad][2];
            alignas (64) float wet[512][2];
            alignas (64) float upA[upSize][2];
            alignas (64) float upB[upSize][2];
            alignas (64) float kneeA[upSize];
            alignas (64) float kneeB[upSize];
            alignas (64) float clippedUp[upSize][2];
            alignas (64) float diffUp[upSize][2];

            // The clipper's tanh arguments (then results), and per group of
            // 4 calls whether any sample lies beyond the knee.
            static constexpr int clipCalls = (K == 0 ? 512 : chunkSamples) + pad;
            alignas (64) float tanhValues[clipCalls * 2];
            uint8_t groupBeyond[clipCalls / 4 + 1];
        };

        struct Data
        {
            State state;
            alignas (64) float inputFrames[512][2];
            alignas (64) float outputFrames[512][2];
            double processorFrequency;
            int32_t processorSessionID;
            Scratch scratch;
        };

        Data data;

    private:
        void processClipper (int numFrames) noexcept;
        void clipRun (const float* x, const float* t, float* y, float* d, int count, int firstFrame) noexcept;
        void processOutputMixer (int numFrames) noexcept;
        void processWaveform (int numFrames) noexcept;
        void processRmsDifference (int numFrames) noexcept;
        void processTruePeak (int numFrames) noexcept;
        template <size_t Size>
        static void pushEvent (OutputEventList<Size>&, uint32_t frame, const void* payload) noexcept;
    };

    extern template class OversamplingVariant<0>;
    extern template class OversamplingVariant<1>;
    extern template class OversamplingVariant<2>;
    extern template class OversamplingVariant<3>;
    extern template class OversamplingVariant<4>;
    extern template class OversamplingVariant<5>;
    extern template class OversamplingVariant<6>;
    extern template class OversamplingVariant<7>;
    extern template class OversamplingVariant<8>;
} // namespace detail

/// Creates a zero-filled variant for factor 1, 2, 4, ..., 256 (not yet
/// initialised); null for any other factor. [message thread] Allocates; may
/// throw std::bad_alloc.
std::unique_ptr<VeskProcessor> createVariant (int32_t factor);

/// Index 0..8 of a valid factor (1, 2, 4, ..., 256), or -1.
int factorIndex (int32_t factor) noexcept;

/// Zero-fills a variant made by createVariant.
void zeroFillVariant (VeskProcessor&) noexcept;

} // namespace pentamor::dsp

class Main_o1x final   : public pentamor::dsp::detail::OversamplingVariant<0> {};
class Main_o2x final   : public pentamor::dsp::detail::OversamplingVariant<1> {};
class Main_o4x final   : public pentamor::dsp::detail::OversamplingVariant<2> {};
class Main_o8x final   : public pentamor::dsp::detail::OversamplingVariant<3> {};
class Main_o16x final  : public pentamor::dsp::detail::OversamplingVariant<4> {};
class Main_o32x final  : public pentamor::dsp::detail::OversamplingVariant<5> {};
class Main_o64x final  : public pentamor::dsp::detail::OversamplingVariant<6> {};
class Main_o128x final : public pentamor::dsp::detail::OversamplingVariant<7> {};
class Main_o256x final : public pentamor::dsp::detail::OversamplingVariant<8> {};
