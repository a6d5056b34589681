/*
 * Translates in both directions between CLAP's records and the patch's short MIDI messages and
 * timeline values. Output messages go through toClapOutputEvent, which picks a note or a MIDI
 * record by the host's dialects and has the matching builder fill it. convertTransport reads
 * whichever timelines the host flags as present and derives the other values from tempo and time
 * signature where it can. No state is kept between calls, so the result depends on the arguments
 * alone.
 */
#include "orlo_ClapEventConversion.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace orlo::plugin::clap::detail
{

namespace
{
    // Keeps the top bit clear, which MIDI reserves for status bytes: -1 gives 0 and 200 gives 127.
    uint8_t toDataByte (int value) noexcept
    {
        return static_cast<uint8_t> (value < 0 ? 0 : (value > 127 ? 127 : value));
    }

    bool isUsablePositive (double v) noexcept
    {
        return std::isfinite (v) && v > 0;
    }
}

// Velocity is limited before the cast to int and then truncated, not rounded: base 0x90, channel
// 3, key 60 and velocity 0.5 give 0x93, 60 and 63 (from 63.5).
std::array<uint8_t, 3> noteToMIDI (uint8_t statusBase, int16_t channel, int16_t key, double velocity) noexcept
{
    auto channelNibble = (channel >= 0 && channel <= 15) ? static_cast<uint8_t> (channel) : uint8_t (0);

    if (! (velocity >= 0))      // NaN too
        velocity = 0;
    else if (velocity > 1)
        velocity = 1;

    return { static_cast<uint8_t> (statusBase | channelNibble),
             toDataByte (key),
             toDataByte (static_cast<int> (velocity * 127.0)) };
}

clap_event_midi_t toClapMidiEvent (uint32_t time, uint16_t port, const std::array<uint8_t, 3>& bytes) noexcept
{
    clap_event_midi_t e;
    // Clears the header flags and any padding too, so no indeterminate bytes reach the host.
    std::memset (&e, 0, sizeof (e));
    e.header.size = sizeof (clap_event_midi_t);
    e.header.time = time;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_MIDI;
    e.port_index = port;
    e.data[0] = bytes[0];
    e.data[1] = bytes[1];
    e.data[2] = bytes[2];
    return e;
}

clap_event_note_t toClapNoteEvent (uint32_t time, uint16_t port, uint16_t type,
                                   uint16_t channel, uint16_t key, double velocity) noexcept
{
    clap_event_note_t e;
    std::memset (&e, 0, sizeof (e));
    e.header.size = sizeof (clap_event_note_t);
    e.header.time = time;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = type;
    // In CLAP, -1 means that no note ID is given; the note is then matched by port, channel and
    // key.
    e.note_id = -1;
    e.port_index = static_cast<int16_t> (port);
    e.channel = static_cast<int16_t> (channel);
    e.key = static_cast<int16_t> (key);
    e.velocity = velocity;
    return e;
}

// The header is common to both records, so its type tells which union member was filled. For a
// host with only the CLAP dialect, 0x92, 64, 0 becomes a note off on channel 2, key 64, velocity
// 0.
MIDIOutputRecord toClapOutputEvent (uint32_t time, uint32_t dialects, const std::array<uint8_t, 3>& bytes) noexcept
{
    MIDIOutputRecord r;
    auto status = bytes[0] & 0xf0;

    if ((dialects & CLAP_NOTE_DIALECT_MIDI) == 0
         && (dialects & CLAP_NOTE_DIALECT_CLAP) != 0
         && (status == 0x90 || status == 0x80))
    {
        uint16_t type = (status == 0x80 || bytes[2] == 0) ? CLAP_EVENT_NOTE_OFF : CLAP_EVENT_NOTE_ON;
        r.note = toClapNoteEvent (time, 0, type, bytes[0] & 0x0f, bytes[1], bytes[2] / 127.0);
        return r;
    }

    r.midi = toClapMidiEvent (time, 0, bytes);
    return r;
}

TimelineFromTransport convertTransport (const clap_event_transport_t& t, double sampleRate) noexcept
{
    TimelineFromTransport result;
    const auto flags = t.flags;
    // CLAP scales beat and second positions by the same 2^31, so one divisor serves both.
    constexpr double fixedPoint = static_cast<double> (CLAP_BEATTIME_FACTOR);

    // Dividing by 16 drops the four "has" flags and the mask drops pre-roll: tempo, playing and
    // loop active (1 + 16 + 64 = 81) give 5.
    result.transportStateFlags = static_cast<int32_t> ((flags / 16) & 7);

    const bool hasTempo = (flags & CLAP_TRANSPORT_HAS_TEMPO) != 0 && isUsablePositive (t.tempo);
    const bool hasTimeSignature = (flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0
                                    && t.tsig_num != 0 && t.tsig_denom != 0;

    if (hasTempo)
        result.tempo = static_cast<float> (t.tempo);

    if (hasTimeSignature)
        result.timeSignature = std::array<int32_t, 2> { t.tsig_num, t.tsig_denom };

    double seconds = 0;

    if ((flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0)
    {
        result.quarterNote = static_cast<double> (t.song_pos_beats) / fixedPoint;
        result.barStartQuarterNote = static_cast<double> (t.bar_start) / fixedPoint;

        // The host's own seconds are preferred. Otherwise the tempo supplies them: at 120, quarter
        // note 8 is 0.5 * 8 = 4 seconds. With neither, the musical position is kept but
        // hasPosition stays false.
        if ((flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0)
            seconds = static_cast<double> (t.song_pos_seconds) / fixedPoint;
        else if (hasTempo)
            seconds = (60.0 / t.tempo) * result.quarterNote;
        else
            return result;
    }
    else if ((flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0)
    {
        seconds = static_cast<double> (t.song_pos_seconds) / fixedPoint;
        // The inverse of the step above: 4 seconds at 120 is quarter note 8. The bar start takes
        // the current signature as valid from bar 0: bar 3 in 6/8 starts at 3 * (6 * 4 / 8) = 9.
        result.quarterNote = hasTempo ? seconds / (60.0 / t.tempo) : 0.0;
        result.barStartQuarterNote = hasTimeSignature ? t.bar_number * (t.tsig_num * 4.0 / t.tsig_denom) : 0.0;
    }
    else
    {
        return result;
    }

    // 4 seconds at 48000 is frame 192000. An unusable sample rate puts any finite time at frame 0.
    auto frame = seconds * (isUsablePositive (sampleRate) ? sampleRate : 0.0);

    // Keep the conversion defined: a position beyond what int64 holds is no position.
    if (! std::isfinite (frame) || std::abs (frame) >= 9.2e18)
        return result;

    result.frameIndex = static_cast<int64_t> (frame);
    result.hasPosition = true;
    return result;
}

} // namespace orlo::plugin::clap::detail
