#pragma once

// What the benchmarks that drive the signal chain directly share: rendering
// a signal through Vesk_Main as the engine does.

#include "dsp/Vesk_Main.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pentamor::bench
{

/// Renders interleaved stereo `input` through `chain` into `output` (of the
/// same size) in 512-frame blocks, reading the output events after every
/// block as the engine reads them. Returns the number of events read.
inline uint64_t renderInBlocks (Vesk_Main& chain, const std::vector<float>& input, std::vector<float>& output)
{
    using Handle = performer::Main::EndpointHandle;
    const size_t frames = input.size() / 2;
    uint64_t events = 0;

    for (size_t pos = 0; pos < frames; pos += 512)
    {
        auto n = static_cast<uint32_t> (std::min<size_t> (512, frames - pos));
        chain.setInputFrames (Handle::in, input.data() + 2 * pos, n, 0);
        chain.advance (static_cast<int32_t> (n));
        chain.copyOutputFrames (Handle::out, output.data() + 2 * pos, n);

        for (uint32_t ep = Handle::waveformEvent; ep <= Handle::console; ++ep)
        {
            auto count = std::min (chain.getNumOutputEvents (ep), performer::Main::eventListCapacity);
            uint8_t payload[16];
            for (uint32_t i = 0; i < count; ++i)
                chain.readOutputEvent (ep, i, payload);
            events += count;
            chain.resetOutputEventCount (ep);
        }
    }

    return events;
}

} // namespace pentamor::bench
