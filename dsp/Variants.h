#pragma once

// The oversampling variants Main_o1x ... Main_o256x. All of them are one
// generic implementation, OversamplingVariant<K>, over the number K of
// half-band stages around the clipper (factor N = 2^K); the named classes
// only give each instantiation its public name.
//
// This file holds the block driver and the event lists; each node of the
// per-frame graph is a set of free functions over its state in a file of its
// own (InputRamps, Clipper, OversampledClipper, OutputMixer, WaveformMeter,
// RmsDifferenceMeter, TruePeakMeter), run over the whole block in turn.
//
// A variant owns no other object: its state, the 512-frame input and output
// buffers, the event lists and its block scratch are plain arrays inside the
// object, so it can be zero-filled in place and never allocates after
// construction. Threading rules are those of VeskProcessor.

#include "dsp/Clipper.h"
#include "dsp/Nodes.h"
#include "dsp/OutputEventList.h"
#include "dsp/OutputMixer.h"
#include "dsp/OversampledClipper.h"
#include "dsp/RmsDifferenceMeter.h"
#include "dsp/TruePeakMeter.h"
#include "dsp/VeskProcessor.h"
#include "dsp/WaveformMeter.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pentamor::dsp
{

namespace detail
{
    template <int K>
    struct ClipperNodeState                 { using Type = OversampledClipperState<K>; };
    template <>
    struct ClipperNodeState<0>              { using Type = ClipperState; };

    template <int K>
    struct ClipperNodeScratch               { using Type = OversampledClipperScratch<K>; };
    template <>
    struct ClipperNodeScratch<0>            { struct Type {}; };

    /// The graph's node states, in the graph's order.
    template <int K>
    struct MainState
    {
        typename ClipperNodeState<K>::Type clipper;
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
        /// blocks. Each has 4 frames of slack, so that the clipper kernel can
        /// work on whole vectors of calls.
        struct Scratch
        {
            static constexpr int pad = 4;

            alignas (64) float inputGain[512];
            alignas (64) float knee[512 + pad];
            alignas (64) float driven[512 + pad][2];
            alignas (64) float clipped[512 + pad][2];
            alignas (64) float diff[512 + pad][2];
            alignas (64) float wet[512][2];
            typename ClipperNodeScratch<K>::Type oversampling;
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
        void runClipperNode (int numFrames) noexcept;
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
