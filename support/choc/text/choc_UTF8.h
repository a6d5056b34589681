// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: UTF-8 checking and iteration, and text positions (choc::text).
//
// findInvalidUTF8Data is the one check that decides whether bytes count as
// UTF-8 (parsers reject text before reading it). UTF8Pointer walks
// zero-terminated text code point by code point; it never reads past the
// terminator, even over bytes that are not valid UTF-8.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace choc::text
{

using UnicodeChar = uint32_t;

/// A pointer into zero-terminated UTF-8 text that steps by code points.
/// It does not own the text. A null pointer behaves like an empty text.
struct UTF8Pointer
{
    UTF8Pointer() noexcept = default;
    explicit UTF8Pointer (const char* utf8Text) noexcept : text (utf8Text) {}

    /// The current position (may be null).
    const char* data() const noexcept               { return text; }
    /// True when null or at the terminator.
    bool empty() const noexcept                     { return text == nullptr || *text == 0; }
    explicit operator bool() const noexcept         { return ! empty(); }

    /// The code point at the current position (0 at the end).
    UnicodeChar operator*() const noexcept;
    /// Moves to the next code point (stays put at the end).
    UTF8Pointer& operator++() noexcept;
    UTF8Pointer operator++ (int) noexcept;
    /// Reads the current code point and moves past it.
    UnicodeChar popFirstChar() noexcept;

    /// Number of code points up to the terminator.
    size_t length() const noexcept;
    bool startsWith (const char* prefix) const noexcept;

    bool operator== (const UTF8Pointer& other) const noexcept  { return text == other.text; }
    bool operator!= (const UTF8Pointer& other) const noexcept  { return text != other.text; }
    bool operator<  (const UTF8Pointer& other) const noexcept  { return text < other.text; }

private:
    const char* text = nullptr;
};

/// The first byte that breaks UTF-8 in the given bytes, or null when they are
/// all valid. Zero bytes are valid; overlong forms and encoded surrogates are
/// accepted; code points above U+10FFFF and truncated sequences are not.
const char* findInvalidUTF8Data (const void* dataToCheck, size_t numBytes) noexcept;

/// Writes the UTF-8 form of a code point (1 to 4 bytes) and returns its length.
size_t convertUnicodeCodepointToUTF8 (char* dest, UnicodeChar codepoint) noexcept;
void appendUTF8 (std::string& target, UnicodeChar codepoint);

bool isUnicodeHighSurrogate (UnicodeChar) noexcept;
bool isUnicodeLowSurrogate (UnicodeChar) noexcept;

struct SurrogatePair
{
    UnicodeChar high = 0, low = 0;
};

SurrogatePair splitCodePointIntoSurrogatePair (UnicodeChar fullCodePoint) noexcept;
UnicodeChar createUnicodeFromHighAndLowSurrogates (SurrogatePair) noexcept;

//==============================================================================
/// A 1-based position in a text; 0 means unknown.
struct LineAndColumn
{
    size_t line = 0, column = 0;

    bool isValid() const noexcept       { return line != 0 && column != 0; }
    /// "line:column"
    std::string toString() const        { return std::to_string (line) + ':' + std::to_string (column); }
};

/// The position of targetPosition within fullText: lines end at '\n' only, and
/// columns count code points from the start of the line.
LineAndColumn findLineAndColumn (UTF8Pointer fullText, UTF8Pointer targetPosition) noexcept;
/// The same for a byte offset into a text held as a string view (no terminator needed).
LineAndColumn findLineAndColumn (std::string_view fullText, size_t byteOffset) noexcept;

//==============================================================================
//        Implementation details follow
//==============================================================================

namespace detail
{
    inline bool isContinuationByte (uint8_t b) noexcept    { return (b & 0xc0) == 0x80; }
}

inline UnicodeChar UTF8Pointer::operator*() const noexcept
{
    return UTF8Pointer (*this).popFirstChar();
}

inline UTF8Pointer& UTF8Pointer::operator++() noexcept
{
    popFirstChar();
    return *this;
}

inline UTF8Pointer UTF8Pointer::operator++ (int) noexcept
{
    auto old = *this;
    popFirstChar();
    return old;
}

inline UnicodeChar UTF8Pointer::popFirstChar() noexcept
{
    if (empty())
        return 0;

    auto p = reinterpret_cast<const uint8_t*> (text);
    auto lead = *p++;
    int extra = 0;
    UnicodeChar c = lead;

    if (lead >= 0xc0 && lead < 0xe0)       { extra = 1; c = lead & 0x1f; }
    else if (lead >= 0xe0 && lead < 0xf0)  { extra = 2; c = lead & 0x0f; }
    else if (lead >= 0xf0 && lead < 0xf8)  { extra = 3; c = lead & 0x07; }

    if (extra != 0)
    {
        // Only well-formed continuation bytes are consumed; anything else
        // (the terminator included) ends the sequence, which then stands for the lead byte.
        int consumed = 0;
        UnicodeChar accumulated = c;

        while (consumed < extra && detail::isContinuationByte (p[consumed]))
            accumulated = (accumulated << 6) | (p[consumed++] & 0x3f);

        if (consumed == extra)
        {
            c = accumulated;
            p += consumed;
        }
        else
        {
            c = lead;
        }
    }

    text = reinterpret_cast<const char*> (p);
    return c;
}

inline size_t UTF8Pointer::length() const noexcept
{
    size_t n = 0;

    for (auto p = *this; ! p.empty(); ++p)
        ++n;

    return n;
}

inline bool UTF8Pointer::startsWith (const char* prefix) const noexcept
{
    if (prefix == nullptr)
        return true;

    auto t = text != nullptr ? text : "";

    while (*prefix != 0)
        if (*t++ != *prefix++)
            return false;

    return true;
}

inline const char* findInvalidUTF8Data (const void* dataToCheck, size_t numBytes) noexcept
{
    auto start = static_cast<const uint8_t*> (dataToCheck);
    auto end = start + numBytes;

    for (auto p = start; p < end;)
    {
        auto lead = *p;

        if (lead < 0x80)
        {
            ++p;
            continue;
        }

        int extra;

        if (lead < 0xc0)       return reinterpret_cast<const char*> (p);
        else if (lead < 0xe0)  extra = 1;
        else if (lead < 0xf0)  extra = 2;
        else if (lead < 0xf8)  extra = 3;
        else                   return reinterpret_cast<const char*> (p);

        if (end - p <= extra)
            return reinterpret_cast<const char*> (p);

        UnicodeChar c = lead & (0x3f >> extra);

        for (int i = 1; i <= extra; ++i)
        {
            if (! detail::isContinuationByte (p[i]))
                return reinterpret_cast<const char*> (p + i);

            c = (c << 6) | (p[i] & 0x3f);
        }

        if (c > 0x10ffff)
            return reinterpret_cast<const char*> (p);

        p += extra + 1;
    }

    return nullptr;
}

inline size_t convertUnicodeCodepointToUTF8 (char* dest, UnicodeChar c) noexcept
{
    if (c < 0x80)
    {
        dest[0] = static_cast<char> (c);
        return 1;
    }

    if (c < 0x800)
    {
        dest[0] = static_cast<char> (0xc0 | (c >> 6));
        dest[1] = static_cast<char> (0x80 | (c & 0x3f));
        return 2;
    }

    if (c < 0x10000)
    {
        dest[0] = static_cast<char> (0xe0 | (c >> 12));
        dest[1] = static_cast<char> (0x80 | ((c >> 6) & 0x3f));
        dest[2] = static_cast<char> (0x80 | (c & 0x3f));
        return 3;
    }

    dest[0] = static_cast<char> (0xf0 | ((c >> 18) & 0x07));
    dest[1] = static_cast<char> (0x80 | ((c >> 12) & 0x3f));
    dest[2] = static_cast<char> (0x80 | ((c >> 6) & 0x3f));
    dest[3] = static_cast<char> (0x80 | (c & 0x3f));
    return 4;
}

inline void appendUTF8 (std::string& target, UnicodeChar c)
{
    char bytes[4];
    target.append (bytes, convertUnicodeCodepointToUTF8 (bytes, c));
}

inline bool isUnicodeHighSurrogate (UnicodeChar c) noexcept   { return c >= 0xd800 && c <= 0xdbff; }
inline bool isUnicodeLowSurrogate (UnicodeChar c) noexcept    { return c >= 0xdc00 && c <= 0xdfff; }

inline SurrogatePair splitCodePointIntoSurrogatePair (UnicodeChar c) noexcept
{
    auto offset = c - 0x10000u;
    return { 0xd800u + ((offset >> 10) & 0x3ffu), 0xdc00u + (offset & 0x3ffu) };
}

inline UnicodeChar createUnicodeFromHighAndLowSurrogates (SurrogatePair pair) noexcept
{
    return 0x10000u + (((pair.high - 0xd800u) & 0x3ffu) << 10) + ((pair.low - 0xdc00u) & 0x3ffu);
}

inline LineAndColumn findLineAndColumn (std::string_view fullText, size_t byteOffset) noexcept
{
    if (byteOffset > fullText.size())
        byteOffset = fullText.size();

    LineAndColumn lc { 1, 1 };

    for (size_t i = 0; i < byteOffset; ++i)
    {
        auto b = static_cast<uint8_t> (fullText[i]);

        if (b == '\n')
        {
            ++lc.line;
            lc.column = 1;
        }
        else if (! detail::isContinuationByte (b))
        {
            ++lc.column;
        }
    }

    return lc;
}

inline LineAndColumn findLineAndColumn (UTF8Pointer fullText, UTF8Pointer targetPosition) noexcept
{
    if (fullText.data() == nullptr || targetPosition.data() == nullptr || targetPosition < fullText)
        return {};

    LineAndColumn lc { 1, 1 };

    for (auto p = fullText; p < targetPosition && ! p.empty();)
    {
        if (p.popFirstChar() == '\n')
        {
            ++lc.line;
            lc.column = 1;
        }
        else
        {
            ++lc.column;
        }
    }

    return lc;
}

} // namespace choc::text
