#pragma once

// The output event list of one event endpoint, as every variant holds it,
// and the one way the nodes append to it.
//
// Plain data inside the variant object: appending never allocates, locks or
// fails. Only the thread that runs the variant touches a list.

#include <cstddef>
#include <cstdint>
#include <cstring>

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

/// Appends an event with the given frame (within the current advance call)
/// and PayloadSize bytes of payload. [audio thread]
template <size_t PayloadSize>
inline void pushEvent (OutputEventList<PayloadSize>& list, uint32_t frame, const void* payload) noexcept
{
    if (list.count >= 0 && list.count < 32)
    {
        auto& entry = list.entries[list.count];
        entry.frame = frame;
        entry.typeIndex = 0;
        std::memcpy (entry.payload, payload, PayloadSize);
    }

    // Keeps counting past 32, but saturates instead of overflowing.
    if (list.count < INT32_MAX)
        ++list.count;
}

} // namespace pentamor::dsp
