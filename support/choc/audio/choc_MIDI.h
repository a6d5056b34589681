// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::midi: MIDI messages over three kinds of storage.
//  - ShortMIDIMessageStorage: three bytes held inline (alias ShortMessage);
//    its length follows from the first byte (see getShortMessageLength).
//  - StringMIDIDataStorage: any number of bytes owned in a std::string
//    (alias LongMessage), for sysex and other long messages.
//  - MIDIMessageStorageView: a pointer and a size, owning nothing (alias
//    MessageView); the bytes must outlive the view.
// Converting between storages copies the bytes, or points at them for a view.
// Nothing here allocates except LongMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace choc::midi
{

/// The length that a three-byte short message reports, from its first byte:
/// 0x8n-0xBn 3, 0xCn-0xDn 2, 0xEn 3, 0xF0 1, 0xF1 2, 0xF2 3, 0xF3 2,
/// 0xF4-0xFF 1. Only bits 4-6 (and the low nibble in the 0x7 row) count.
constexpr uint32_t getShortMessageLength (uint8_t firstByte) noexcept;

struct ShortMIDIMessageStorage
{
    uint8_t bytes[3] = {};

    ShortMIDIMessageStorage() = default;
    ShortMIDIMessageStorage (uint8_t b0, uint8_t b1, uint8_t b2) noexcept  : bytes { b0, b1, b2 } {}
    /// Copies up to three bytes; missing bytes are 0.
    ShortMIDIMessageStorage (const void* data, size_t size) noexcept;

    const uint8_t* data() const noexcept    { return bytes; }
    uint32_t size() const noexcept          { return getShortMessageLength (bytes[0]); }
};

struct StringMIDIDataStorage
{
    std::string bytes;

    StringMIDIDataStorage() = default;
    StringMIDIDataStorage (uint8_t b0, uint8_t b1, uint8_t b2);
    StringMIDIDataStorage (const void* data, size_t size)   : bytes (static_cast<const char*> (data), size) {}

    const uint8_t* data() const noexcept    { return reinterpret_cast<const uint8_t*> (bytes.data()); }
    uint32_t size() const noexcept          { return static_cast<uint32_t> (bytes.size()); }
};

struct MIDIMessageStorageView
{
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;

    MIDIMessageStorageView() = default;
    MIDIMessageStorageView (const void* data, size_t size) noexcept
        : bytes (static_cast<const uint8_t*> (data)), length (static_cast<uint32_t> (size)) {}

    const uint8_t* data() const noexcept    { return bytes; }
    uint32_t size() const noexcept          { return length; }
};

template <typename Storage>
struct Message
{
    Storage storage;

    Message() = default;
    /// Not available for views, which cannot own bytes.
    Message (uint8_t byte0, uint8_t byte1, uint8_t byte2)  : storage (byte0, byte1, byte2) {}
    Message (const void* data, size_t size)                : storage (data, size) {}

    /// Converts from another storage: copies the bytes, or points at them for
    /// a view (the source must then outlive this message).
    template <typename OtherStorage>
    Message (const Message<OtherStorage>& other)  : storage (other.data(), other.size()) {}

    const uint8_t* data() const noexcept     { return storage.data(); }
    uint32_t size() const noexcept           { return storage.size(); }
    uint32_t length() const noexcept         { return storage.size(); }
    bool empty() const noexcept              { return size() == 0; }

    /// True for no bytes, or for a short message whose first byte is 0.
    bool isNull() const noexcept             { return size() == 0 || data()[0] == 0; }

    uint8_t getByte (uint32_t index) const noexcept  { return index < size() ? data()[index] : 0; }
    uint8_t getStatusByte() const noexcept   { return getByte (0); }

    bool isShortMessage() const noexcept     { return size() > 0 && size() <= 3 && data()[0] >= 0x80 && data()[0] != 0xf0; }
    uint8_t getChannel0to15() const noexcept { return getByte (0) & 0x0f; }
    uint8_t getChannel1to16() const noexcept { return static_cast<uint8_t> (getChannel0to15() + 1); }
    bool isChannel (uint8_t channel1to16) const noexcept   { return getChannel1to16() == channel1to16; }

    bool isNoteOn() const noexcept           { return size() >= 3 && (data()[0] & 0xf0) == 0x90 && data()[2] != 0; }
    bool isNoteOff() const noexcept          { return size() >= 3 && ((data()[0] & 0xf0) == 0x80 || ((data()[0] & 0xf0) == 0x90 && data()[2] == 0)); }
    uint8_t getNoteNumber() const noexcept   { return getByte (1); }
    uint8_t getVelocity() const noexcept     { return getByte (2); }

    bool isController() const noexcept       { return size() >= 3 && (data()[0] & 0xf0) == 0xb0; }
    uint8_t getControllerNumber() const noexcept  { return getByte (1); }
    uint8_t getControllerValue() const noexcept   { return getByte (2); }

    bool isProgramChange() const noexcept    { return size() >= 2 && (data()[0] & 0xf0) == 0xc0; }
    uint8_t getProgramChangeNumber() const noexcept  { return getByte (1); }

    bool isChannelPressure() const noexcept  { return size() >= 2 && (data()[0] & 0xf0) == 0xd0; }
    uint8_t getChannelPressureValue() const noexcept { return getByte (1); }

    bool isAftertouch() const noexcept       { return size() >= 3 && (data()[0] & 0xf0) == 0xa0; }
    uint8_t getAfterTouchValue() const noexcept { return getByte (2); }

    bool isPitchWheel() const noexcept       { return size() >= 3 && (data()[0] & 0xf0) == 0xe0; }
    /// 0 to 16383, 8192 in the centre.
    uint32_t getPitchWheelValue() const noexcept  { return static_cast<uint32_t> (getByte (1)) | (static_cast<uint32_t> (getByte (2)) << 7); }

    bool isSysex() const noexcept            { return size() > 1 && data()[0] == 0xf0; }
    bool isMetaEvent() const noexcept        { return size() > 2 && data()[0] == 0xff; }

    std::string_view getBytesAsString() const noexcept  { return { reinterpret_cast<const char*> (data()), size() }; }

    /// A view of these bytes; valid while this message lives.
    Message<MIDIMessageStorageView> getView() const noexcept  { return Message<MIDIMessageStorageView> (data(), size()); }

    /// Same length and the same bytes.
    template <typename OtherStorage>
    bool operator== (const Message<OtherStorage>& other) const noexcept
    {
        return size() == other.size() && (size() == 0 || std::memcmp (data(), other.data(), size()) == 0);
    }

    template <typename OtherStorage>
    bool operator!= (const Message<OtherStorage>& other) const noexcept   { return ! operator== (other); }
};

using ShortMessage = Message<ShortMIDIMessageStorage>;
using LongMessage  = Message<StringMIDIDataStorage>;
using MessageView  = Message<MIDIMessageStorageView>;

/// Makers of channel messages; channels count 1 to 16 (out-of-range values
/// wrap into the low nibble), data bytes are masked to 7 bits.
ShortMessage noteOn (uint8_t channel1to16, uint8_t noteNumber, uint8_t velocity) noexcept;
ShortMessage noteOff (uint8_t channel1to16, uint8_t noteNumber, uint8_t velocity) noexcept;
ShortMessage controlChange (uint8_t channel1to16, uint8_t controllerNumber, uint8_t value) noexcept;
ShortMessage programChange (uint8_t channel1to16, uint8_t programNumber) noexcept;
ShortMessage channelPressure (uint8_t channel1to16, uint8_t value) noexcept;
ShortMessage aftertouch (uint8_t channel1to16, uint8_t noteNumber, uint8_t value) noexcept;
/// value is 0 to 16383 (8192 = centre); larger values are masked.
ShortMessage pitchBend (uint8_t channel1to16, uint32_t value) noexcept;

//==============================================================================
// Implementation details follow.

constexpr uint32_t getShortMessageLength (uint8_t firstByte) noexcept
{
    switch ((firstByte >> 4) & 7)
    {
        case 0: case 1: case 2: case 3: case 6:  return 3;   // 0x8n-0xBn, 0xEn
        case 4: case 5:                          return 2;   // 0xCn, 0xDn
        default: break;                                      // the 0xFn row
    }

    switch (firstByte & 0x0f)
    {
        case 1: case 3:  return 2;
        case 2:          return 3;
        default:         return 1;
    }
}

inline ShortMIDIMessageStorage::ShortMIDIMessageStorage (const void* data, size_t size) noexcept
{
    if (data != nullptr)
        std::memcpy (bytes, data, size < 3 ? size : 3);
}

inline StringMIDIDataStorage::StringMIDIDataStorage (uint8_t b0, uint8_t b1, uint8_t b2)
{
    const uint8_t b[] = { b0, b1, b2 };
    bytes.assign (reinterpret_cast<const char*> (b), getShortMessageLength (b0));
}

namespace detail
{
    inline ShortMessage makeChannelMessage (uint8_t type, uint8_t channel1to16, uint8_t b1, uint8_t b2) noexcept
    {
        return ShortMessage (static_cast<uint8_t> (type | ((channel1to16 - 1) & 0x0f)),
                             static_cast<uint8_t> (b1 & 0x7f), static_cast<uint8_t> (b2 & 0x7f));
    }
}

inline ShortMessage noteOn (uint8_t c, uint8_t n, uint8_t v) noexcept           { return detail::makeChannelMessage (0x90, c, n, v); }
inline ShortMessage noteOff (uint8_t c, uint8_t n, uint8_t v) noexcept          { return detail::makeChannelMessage (0x80, c, n, v); }
inline ShortMessage controlChange (uint8_t c, uint8_t n, uint8_t v) noexcept    { return detail::makeChannelMessage (0xb0, c, n, v); }
inline ShortMessage programChange (uint8_t c, uint8_t p) noexcept               { return detail::makeChannelMessage (0xc0, c, p, 0); }
inline ShortMessage channelPressure (uint8_t c, uint8_t v) noexcept             { return detail::makeChannelMessage (0xd0, c, v, 0); }
inline ShortMessage aftertouch (uint8_t c, uint8_t n, uint8_t v) noexcept       { return detail::makeChannelMessage (0xa0, c, n, v); }
inline ShortMessage pitchBend (uint8_t c, uint32_t v) noexcept
{
    return detail::makeChannelMessage (0xe0, c, static_cast<uint8_t> (v & 0x7f), static_cast<uint8_t> ((v >> 7) & 0x7f));
}

} // namespace choc::midi
