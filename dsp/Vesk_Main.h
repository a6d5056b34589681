#pragma once

#include "dsp/Main.h"
#include "dsp/VeskProcessor.h"

#include <array>
#include <cstdint>
#include <memory>

/// The top-level signal-chain processor. It owns exactly one current variant
/// (Main_o1x ... Main_o256x), forwards every operation to it and remembers
/// the last value of every parameter input. An "oversampling" event (handle
/// 5) replaces the current variant by a fresh one of the named factor and
/// re-sends the remembered values to it.
///
/// Ownership and allocation: the constructor allocates one instance of every
/// variant up front (on the thread that builds the patch), so switching the
/// factor on the audio thread only zero-fills a preallocated object and never
/// allocates or frees. The wrapper owns all of them; they die with it.
///
/// Threads: one thread at a time. The constructor and initialise run on the
/// thread that builds the patch; everything else on the audio thread.
/// Nothing here allocates, locks or throws after construction.
class Vesk_Main : public performer::Main
{
public:
    /// [message thread] Allocates the variants; Main_o1x is current. May throw
    /// std::bad_alloc, nothing else.
    Vesk_Main();
    ~Vesk_Main() override;

    Vesk_Main (const Vesk_Main&) = delete;
    Vesk_Main& operator= (const Vesk_Main&) = delete;

    /// [message thread, or the audio thread] Stores both, then restarts the
    /// current variant as reset() does.
    void initialise (int32_t sessionID, double frequency);

    /// [audio thread] Clears every filter, meter and ramp of the signal chain
    /// and keeps what was set: the current variant starts afresh, as after an
    /// oversampling event for its own factor (zero-filled, initialised, the
    /// remembered values re-sent, so the gains and knee ramp from 0 dB to
    /// them). Allocates nothing.
    void reset();

    // [audio thread] The rest of the variant interface, forwarded to the
    // current variant.
    void advance (int32_t frames);
    void copyOutputFrames (uint32_t endpoint, void* dest, uint32_t numFrames);
    void copyOutputValue (uint32_t endpoint, void* dest);
    uint32_t getNumOutputEvents (uint32_t endpoint);
    void resetOutputEventCount (uint32_t endpoint);
    uint32_t getOutputEventType (uint32_t endpoint, uint32_t index);
    uint32_t readOutputEvent (uint32_t endpoint, uint32_t index, uint8_t* dest);
    void setInputFrames_in (const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear);
    void setInputFrames (uint32_t endpoint, const void* frames, uint32_t numFrames, uint32_t numTrailingFramesToClear);

    /// [audio thread] Handle 5 switches the variant (the variant never sees
    /// it); any other handle is passed on and then remembered (2, 3, 4 as a
    /// float32 dB value, 9 as an int32). `data` may be null only for handles
    /// that read nothing.
    void addEvent (uint32_t endpoint, uint32_t typeIndex, const uint8_t* data);

    /// [audio thread] Passed on; for handles 6, 7 and 8 the first byte of data
    /// is remembered as that switch's value.
    void setValue (uint32_t endpoint, const void* data, int32_t frames);

    /// [audio thread] For 1, 2, 4, ..., 256: replaces the current variant by
    /// a zero-filled one of that factor (also when it is the current factor),
    /// initialises it and re-sends the remembered values: addEvent 2, 3, 4,
    /// setValue 6, 7, 8 (frames 0), addEvent 9. Any other factor is ignored.
    void _setOversampling (int32_t factor);

    /// [audio thread] The current variant; never null, owned by the wrapper,
    /// valid until the next oversampling event.
    VeskProcessor& getCurrentVariant() noexcept         { return *current; }
    /// The factor of the current variant (1 after construction).
    int32_t getOversamplingFactor() const noexcept      { return currentFactor; }

    // Remembered parameter values (last value received; 0 / false at start).
    float inputGainParam = 0.0f;
    float kneeParam = 0.0f;
    float outputGainParam = 0.0f;
    bool gainCompensation = false;
    bool bypass = false;
    bool diff = false;
    int32_t truePeakReset = 0;

    static constexpr int numFactors = 9;   // 1, 2, 4, ..., 256

private:
    /// Zero-fills and initialises the current variant, then re-sends the
    /// remembered values to it.
    void restartCurrentVariant() noexcept;

    VeskProcessor* current = nullptr;
    int32_t currentFactor = 1;
    std::array<std::unique_ptr<VeskProcessor>, numFactors> variants;
};
