#pragma once

// Conversions between CLAP events and what the patch takes or sends: host
// notes to short MIDI messages, the patch's MIDI to CLAP note or MIDI events,
// and a host transport to timeline values. Pure functions on plain records:
// nothing here allocates, locks or throws, so all of it is safe on the audio
// thread.
//
// Host input is clamped here to what MIDI and the timeline can carry: a
// wildcard or out-of-range channel becomes 0, a key outside 0..127 and a
// velocity outside 0..1 (or NaN) are clamped, so every data byte stays below
// 0x80. A transport whose tempo or time signature is unusable (zero,
// negative, not finite) counts as having none.

#include <clap/clap.h>

#include <array>
#include <cstdint>
#include <optional>

namespace orlo::plugin::clap::detail
{

/// The three bytes of the MIDI message for a host note on (status base 0x90)
/// or note off (0x80).
std::array<uint8_t, 3> noteToMIDI (uint8_t statusBase, int16_t channel, int16_t key, double velocity) noexcept;

/// A CLAP MIDI event: size 24, the time, type 10, the port and the bytes.
clap_event_midi_t toClapMidiEvent (uint32_t time, uint16_t port, const std::array<uint8_t, 3>& bytes) noexcept;

/// A CLAP note event: size 40, note_id -1, the port, channel, key and velocity.
clap_event_note_t toClapNoteEvent (uint32_t time, uint16_t port, uint16_t type,
                                   uint16_t channel, uint16_t key, double velocity) noexcept;

/// The record the patch's MIDI output becomes for a host with these note
/// dialects: MIDI when the host takes MIDI (or reports nothing), else CLAP
/// note events for note on and off (a note on with velocity 0 is a note off)
/// and MIDI for the rest.
union MIDIOutputRecord
{
    clap_event_header_t header;
    clap_event_midi_t midi;
    clap_event_note_t note;
};

MIDIOutputRecord toClapOutputEvent (uint32_t time, uint32_t hostNoteDialects, const std::array<uint8_t, 3>& bytes) noexcept;

/// The patch's timeline values for one host transport.
struct TimelineFromTransport
{
    int32_t transportStateFlags = 0;          ///< playing 1, recording 2, loop active 4
    std::optional<float> tempo;               ///< with a usable tempo
    std::optional<std::array<int32_t, 2>> timeSignature;   ///< numerator, denominator
    bool hasPosition = false;
    int64_t frameIndex = 0;
    double quarterNote = 0, barStartQuarterNote = 0;
};

TimelineFromTransport convertTransport (const clap_event_transport_t&, double sampleRate) noexcept;

} // namespace orlo::plugin::clap::detail
