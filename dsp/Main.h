#pragma once

#include <cstdint>
#include <string_view>

namespace performer
{

/// The generated program at factor 1 as the rest of the system sees it: the
/// static endpoint lookup, the program-details text and the session ID and
/// sample rate of the last initialise. Vesk_Main derives from it.
class Main
{
public:
    /// Endpoint handles: the position in the program details, inputs first,
    /// counting from 1. 0 means "no such endpoint".
    struct EndpointHandle
    {
        static constexpr uint32_t in                   = 1;
        static constexpr uint32_t inputGainParam       = 2;
        static constexpr uint32_t kneeParam            = 3;
        static constexpr uint32_t outputGainParam      = 4;
        static constexpr uint32_t oversampling         = 5;
        static constexpr uint32_t gainCompensation     = 6;
        static constexpr uint32_t bypass               = 7;
        static constexpr uint32_t diff                 = 8;
        static constexpr uint32_t truePeakReset        = 9;
        static constexpr uint32_t out                  = 10;
        static constexpr uint32_t waveformEvent        = 11;
        static constexpr uint32_t distortionLevelEvent = 12;
        static constexpr uint32_t rmsDifferenceEvent   = 13;
        static constexpr uint32_t truePeakEvent        = 14;
        static constexpr uint32_t console              = 15;
    };

    static constexpr uint32_t maxFramesPerBlock = 512;
    static constexpr uint32_t eventListCapacity = 32;
    /// The text behind the console endpoint's string handle 1.
    static constexpr std::string_view consoleText = "Some console log\n";

    /// Handle of the endpoint whose ID equals `name` byte for byte, else 0.
    /// Pure and allocation-free: any thread, any time.
    static uint32_t getEndpointHandleForName (std::string_view name) noexcept;

    /// The program-details JSON (4030 bytes, zero-terminated, no trailing
    /// line feed). Constant; any thread.
    static const char programDetailsJSON[];
    static constexpr uint32_t programDetailsLength = 4030;

    virtual ~Main() = default;

    int32_t sessionID = 0;
    double frequency = 0;
};

} // namespace performer
