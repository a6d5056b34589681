#pragma once

// Sending typed values to a processor's input endpoints: Vesk_Main, any
// variant, or anything else with the same addEvent / setValue calls. The
// bytes are copied, so the value needs no particular alignment or lifetime.
//
// Allocation-free and lock-free: the thread rules are those of the
// processor's own addEvent and setValue (the audio thread, for Vesk_Main).

#include <cstdint>
#include <cstring>

namespace pentamor::dsp
{

/// A float32 event (the dB parameters, handles 2, 3 and 4).
template <typename Processor>
void sendFloat (Processor& p, uint32_t handle, float value)
{
    uint8_t bytes[sizeof (value)];
    std::memcpy (bytes, &value, sizeof (value));
    p.addEvent (handle, 0, bytes);
}

/// An int32 event (the oversampling factor, the true-peak reset).
template <typename Processor>
void sendInt (Processor& p, uint32_t handle, int32_t value)
{
    uint8_t bytes[sizeof (value)];
    std::memcpy (bytes, &value, sizeof (value));
    p.addEvent (handle, 0, bytes);
}

/// A bool value (the switches, handles 6, 7 and 8) as one byte, 1 or 0.
template <typename Processor>
void sendBool (Processor& p, uint32_t handle, bool value, int32_t frames = 0)
{
    uint8_t byte = value ? 1 : 0;
    p.setValue (handle, &byte, frames);
}

} // namespace pentamor::dsp
