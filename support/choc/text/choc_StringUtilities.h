// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: small text helpers (choc::text).
//
// White space means space and the characters 9 to 13. Case conversion is byte
// by byte with the C library. Nothing here throws except std::bad_alloc.

#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace choc::text
{

inline bool isWhitespace (char c) noexcept          { return c == ' ' || (c >= 9 && c <= 13); }
inline bool isDigit (char c) noexcept               { return c >= '0' && c <= '9'; }

std::string trim (std::string_view text);
std::string trimStart (std::string_view text);
std::string trimEnd (std::string_view text);
std::string_view trimView (std::string_view text) noexcept;

/// Removes one enclosing pair of double (single) quotes when the text has at
/// least two characters and starts and ends with one; otherwise unchanged.
std::string removeDoubleQuotes (std::string_view text);
std::string removeSingleQuotes (std::string_view text);
std::string addDoubleQuotes (std::string_view text);
std::string addSingleQuotes (std::string_view text);

std::string toLowerCase (std::string_view text);
std::string toUpperCase (std::string_view text);

/// Cuts at every delimiter: the pieces between delimiters (each with its
/// delimiter appended when keepDelimiters), then the rest after the last
/// delimiter even when it is empty; an empty text gives no pieces.
/// ("Off|On|" -> "Off", "On", "")
std::vector<std::string> splitString (std::string_view text, char delimiter, bool keepDelimiters);

/// Cuts at every character for which isDelimiter (char) is true; same rules as above.
template <typename IsDelimiter>
std::vector<std::string> splitString (std::string_view text, IsDelimiter&& isDelimiter, bool keepDelimiters);

/// Cuts at runs of white space (runs count as one; no empty pieces).
std::vector<std::string> splitAtWhitespace (std::string_view text, bool keepDelimiters = false);
/// Cuts after every '\n' (the line ends are kept when keepLineBreaks).
std::vector<std::string> splitIntoLines (std::string_view text, bool keepLineBreaks);

std::string joinStrings (const std::vector<std::string>& strings, std::string_view separator);

/// replace (text, find1, replacement1, find2, replacement2, ...): each pair in
/// turn over the whole result of the previous one; the search resumes after
/// each inserted replacement. An empty search text leaves the text unchanged.
template <typename StringType, typename... OtherReplacements>
std::string replace (const StringType& text, std::string_view toReplace, std::string_view replacement,
                     OtherReplacements&&... otherPairs);

bool contains (std::string_view text, std::string_view possibleSubstring) noexcept;
bool contains (std::string_view text, char c) noexcept;
bool startsWith (std::string_view text, std::string_view possibleStart) noexcept;
bool startsWith (std::string_view text, char c) noexcept;
bool endsWith (std::string_view text, std::string_view possibleEnd) noexcept;
bool endsWith (std::string_view text, char c) noexcept;

/// Hex digits of an unsigned number, lower case, no prefix.
template <typename IntegerType> std::string createHexString (IntegerType value);
/// Percent-encodes everything but letters, digits and - _ . ~ (and '/' unless encodeSlashes).
std::string percentEncodeURI (std::string_view text, bool encodeSlashes = false);

//==============================================================================
//        Implementation details follow
//==============================================================================

inline std::string_view trimView (std::string_view text) noexcept
{
    size_t start = 0, end = text.size();

    while (start < end && isWhitespace (text[start]))   ++start;
    while (end > start && isWhitespace (text[end - 1])) --end;

    return text.substr (start, end - start);
}

inline std::string trim (std::string_view text)  { return std::string (trimView (text)); }

inline std::string trimStart (std::string_view text)
{
    size_t start = 0;
    while (start < text.size() && isWhitespace (text[start])) ++start;
    return std::string (text.substr (start));
}

inline std::string trimEnd (std::string_view text)
{
    auto end = text.size();
    while (end > 0 && isWhitespace (text[end - 1])) --end;
    return std::string (text.substr (0, end));
}

namespace detail
{
    inline std::string removeQuotes (std::string_view text, char quote)
    {
        if (text.size() >= 2 && text.front() == quote && text.back() == quote)
            return std::string (text.substr (1, text.size() - 2));

        return std::string (text);
    }
}

inline std::string removeDoubleQuotes (std::string_view text)   { return detail::removeQuotes (text, '"'); }
inline std::string removeSingleQuotes (std::string_view text)   { return detail::removeQuotes (text, '\''); }
inline std::string addDoubleQuotes (std::string_view text)      { return "\"" + std::string (text) + "\""; }
inline std::string addSingleQuotes (std::string_view text)      { return "'" + std::string (text) + "'"; }

inline std::string toLowerCase (std::string_view text)
{
    std::string result (text);
    for (auto& c : result) c = static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return result;
}

inline std::string toUpperCase (std::string_view text)
{
    std::string result (text);
    for (auto& c : result) c = static_cast<char> (std::toupper (static_cast<unsigned char> (c)));
    return result;
}

template <typename IsDelimiter>
std::vector<std::string> splitString (std::string_view text, IsDelimiter&& isDelimiter, bool keepDelimiters)
{
    std::vector<std::string> pieces;

    if (text.empty())
        return pieces;

    size_t pieceStart = 0;

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (isDelimiter (text[i]))
        {
            pieces.emplace_back (text.substr (pieceStart, i - pieceStart + (keepDelimiters ? 1 : 0)));
            pieceStart = i + 1;
        }
    }

    pieces.emplace_back (text.substr (pieceStart));
    return pieces;
}

inline std::vector<std::string> splitString (std::string_view text, char delimiter, bool keepDelimiters)
{
    return splitString (text, [delimiter] (char c) { return c == delimiter; }, keepDelimiters);
}

inline std::vector<std::string> splitAtWhitespace (std::string_view text, bool keepDelimiters)
{
    std::vector<std::string> pieces;
    size_t i = 0;

    while (i < text.size())
    {
        while (i < text.size() && isWhitespace (text[i])) ++i;

        if (i == text.size())
            break;

        auto start = i;
        while (i < text.size() && ! isWhitespace (text[i])) ++i;
        auto bodyEnd = i;

        if (keepDelimiters)
            while (i < text.size() && isWhitespace (text[i])) ++i;

        pieces.emplace_back (text.substr (start, (keepDelimiters ? i : bodyEnd) - start));
    }

    return pieces;
}

inline std::vector<std::string> splitIntoLines (std::string_view text, bool keepLineBreaks)
{
    std::vector<std::string> lines;
    size_t start = 0;

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\n')
        {
            lines.emplace_back (text.substr (start, i - start + (keepLineBreaks ? 1 : 0)));
            start = i + 1;
        }
    }

    if (start < text.size())
        lines.emplace_back (text.substr (start));

    return lines;
}

inline std::string joinStrings (const std::vector<std::string>& strings, std::string_view separator)
{
    std::string result;

    for (size_t i = 0; i < strings.size(); ++i)
    {
        if (i != 0)
            result += separator;

        result += strings[i];
    }

    return result;
}

template <typename StringType, typename... OtherReplacements>
std::string replace (const StringType& originalText, std::string_view toReplace, std::string_view replacement,
                     OtherReplacements&&... otherPairs)
{
    static_assert ((sizeof... (otherPairs) & 1) == 0, "replace takes pairs of search texts and replacements");

    std::string text { std::string_view (originalText) };

    if (! toReplace.empty())
    {
        for (size_t pos = text.find (toReplace); pos != std::string::npos; pos = text.find (toReplace, pos))
        {
            text.replace (pos, toReplace.size(), replacement);
            pos += replacement.size();
        }
    }

    if constexpr (sizeof... (otherPairs) != 0)
        return replace (std::move (text), std::forward<OtherReplacements> (otherPairs)...);
    else
        return text;
}

inline bool contains (std::string_view t, std::string_view s) noexcept  { return t.find (s) != std::string_view::npos; }
inline bool contains (std::string_view t, char c) noexcept              { return t.find (c) != std::string_view::npos; }
inline bool startsWith (std::string_view t, std::string_view s) noexcept { return t.substr (0, s.size()) == s; }
inline bool startsWith (std::string_view t, char c) noexcept            { return ! t.empty() && t.front() == c; }
inline bool endsWith (std::string_view t, std::string_view s) noexcept  { return t.size() >= s.size() && t.substr (t.size() - s.size()) == s; }
inline bool endsWith (std::string_view t, char c) noexcept              { return ! t.empty() && t.back() == c; }

template <typename IntegerType>
std::string createHexString (IntegerType value)
{
    auto n = static_cast<std::make_unsigned_t<IntegerType>> (value);
    std::string result;

    do
    {
        result.insert (result.begin(), "0123456789abcdef"[n & 15]);
        n = static_cast<decltype (n)> (n >> 4);
    }
    while (n != 0);

    return result;
}

inline std::string percentEncodeURI (std::string_view text, bool encodeSlashes)
{
    std::string result;

    for (auto ch : text)
    {
        auto c = static_cast<unsigned char> (ch);

        if (std::isalnum (c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && ! encodeSlashes))
        {
            result += static_cast<char> (c);
        }
        else
        {
            result += '%';
            result += "0123456789ABCDEF"[c >> 4];
            result += "0123456789ABCDEF"[c & 15];
        }
    }

    return result;
}

} // namespace choc::text
