// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: JSON reading and writing for choc::value (choc::json).
//
// Reading: parse() takes a whole document, which must be valid UTF-8 and whose
// top level is an object or an array (white space alone gives a void value;
// anything after the top-level value is ignored). parseValue() reads one bare
// value of any kind. Both read only the bytes of the view they are given; a
// zero byte counts as the end of the text. Integers without point or exponent
// become int64, other numbers float64, objects have no class name, arrays are
// built by appending elements. Every failure throws ParseError with a line and
// column (both from 1; columns count code points). A member name that repeats
// within one object is a ParseError too ("This object already contains a
// member with the given name", at the repeated name).
//
// parse() with ParseOptions reads more strictly where a reader needs every
// number to come back as it was written: "-0" as the float64 -0.0 (an int64
// has no negative zero) and a number too large for a float64 ("1e999") as a
// ParseError rather than an infinity, which JSON text cannot hold.
//
// Writing: toString() gives one line ({"a": 1, "b": [1, 2]}) or, with line
// breaks, one item per line indented by two spaces per level. Numbers use
// doubleToString(): a whole number is written without a decimal point (-6,
// 44100), except zero, which is "0.0" / "-0.0"; NaN and infinities are
// written as the strings "NaN", "Infinity" and "-Infinity". Writers whose
// readers expect zero like every other whole number ("0" / "-0"), such as the
// plug-in's saved state, pass WriteOptions with zeroWithoutPoint set. Strings
// are escaped by addEscapeCharacters(), so that parse() reads every string
// a value can hold back byte for byte.

#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../containers/choc_Value.h"
#include "choc_FloatToString.h"
#include "choc_UTF8.h"

namespace choc::json
{

/// A syntax error, or bytes that are not UTF-8. what() is the bare message.
struct ParseError : public std::runtime_error
{
    ParseError (const char* message, choc::text::LineAndColumn position)
        : std::runtime_error (message), lineAndColumn (position) {}

    choc::text::LineAndColumn lineAndColumn;
};

/// Choices for reading JSON text; the defaults give parse()'s reading.
struct ParseOptions
{
    /// "-0" (any integer text for zero after a '-') as the float64 -0.0,
    /// so that a negative zero written without a point keeps its sign.
    bool keepSignOfZero = false;
    /// A number whose value overflows a float64 is a ParseError
    /// ("Number out of range", at the number) instead of an infinity.
    bool refuseOverflowingNumbers = false;
};

/// Parses a JSON document (object or array at the top level); throws ParseError.
value::Value parse (std::string_view text, const ParseOptions& options = {});
/// Parses one JSON value of any kind (number, string, literal, object, array); throws ParseError.
value::Value parseValue (std::string_view text);

/// The JSON text of a value. A string needs the view's dictionary
/// (choc::value::Error "No string dictionary supplied" otherwise).
std::string toString (const value::ValueView& value, bool useLineBreaks = false);
template <typename Stream> void writeAsJSON (Stream& output, const value::ValueView& value, bool useLineBreaks = false);

/// Choices for writing JSON text; the defaults give toString's text.
struct WriteOptions
{
    bool useLineBreaks = false;
    /// Zero as "0" / "-0", without the point that toString keeps ("0.0").
    bool zeroWithoutPoint = false;
};

std::string toString (const value::ValueView& value, const WriteOptions& options);

/// The text in double quotes with JSON escapes: "a\"b" -> "\"a\\\"b\"".
std::string getEscapedQuotedString (std::string_view text);
/// The escapes without the quotes: quote, backslash, \n \r \t \a \b \f, and
/// \uXXXX (lower-case hex, surrogate pairs above U+FFFF) for every code point
/// outside 32..126. Every string a parsed value can hold is written so that
/// parse() reads back the same bytes: overlong forms and encoded high
/// surrogates, which have no escape that reads back, are copied raw. Bytes
/// that are not UTF-8 at all become the code point of their byte value.
std::string addEscapeCharacters (std::string_view text);
void appendWithEscapeCharacter (std::string& output, choc::text::UnicodeChar character);

/// Number text: round-trip digits (choc::text::floatToString), whole numbers
/// without a point (-6, 44100), zero as "0.0" / "-0.0" (or "0" / "-0" with
/// zeroWithoutPoint), NaN/infinity as quoted strings.
std::string doubleToString (double value, bool zeroWithoutPoint = false);

/// create ("name1", value1, "name2", value2, ...): an object without a class name.
template <typename... Members> value::Value create (Members&&... members);

//==============================================================================
//        Implementation details follow
//==============================================================================

inline void appendWithEscapeCharacter (std::string& out, choc::text::UnicodeChar c)
{
    auto appendHex = [&] (uint32_t n)
    {
        static constexpr const char* hexDigits = "0123456789abcdef";
        out += "\\u";
        out += hexDigits[(n >> 12) & 15];
        out += hexDigits[(n >> 8) & 15];
        out += hexDigits[(n >> 4) & 15];
        out += hexDigits[n & 15];
    };

    switch (c)
    {
        case '"':   out += "\\\""; return;
        case '\\':  out += "\\\\"; return;
        case '\n':  out += "\\n"; return;
        case '\r':  out += "\\r"; return;
        case '\t':  out += "\\t"; return;
        case 7:     out += "\\a"; return;
        case 8:     out += "\\b"; return;
        case 12:    out += "\\f"; return;
        default:    break;
    }

    if (c >= 32 && c <= 126)
    {
        out += static_cast<char> (c);
        return;
    }

    if (c >= 0x10000)
    {
        auto pair = choc::text::splitCodePointIntoSurrogatePair (c);
        appendHex (pair.high);
        appendHex (pair.low);
        return;
    }

    appendHex (c);
}

inline std::string addEscapeCharacters (std::string_view text)
{
    std::string out;
    out.reserve (text.size() + 8);

    // Decoded by hand, byte by byte, so that zero bytes and stray bytes are
    // escaped rather than ending the walk, and so that whatever is written
    // reads back through parse():
    //  - the shortest encoding of a code point is escaped as usual;
    //  - sequences that parse() accepts raw but could not rebuild from an
    //    escape are copied as they stand: overlong forms (the encoded NUL
    //    "\xc0\x80" would otherwise become "\u0000", which parse() refuses)
    //    and encoded high surrogates (a lone "\ud800" is refused too). An
    //    encoded low surrogate is escaped: parse() keeps a lone one as it is;
    //  - a byte that starts no valid sequence (a stray continuation byte, a
    //    cut sequence, a code point above U+10FFFF) is written as the code
    //    point of its byte value, so the text still loads.
    auto p = reinterpret_cast<const uint8_t*> (text.data());
    auto end = p + text.size();

    while (p < end)
    {
        auto lead = *p;

        if (lead < 0x80)
        {
            appendWithEscapeCharacter (out, lead);
            ++p;
            continue;
        }

        size_t length = lead >= 0xc0 && lead < 0xe0 ? 2
                      : lead >= 0xe0 && lead < 0xf0 ? 3
                      : lead >= 0xf0 && lead < 0xf8 ? 4 : 0;

        bool complete = length != 0 && static_cast<size_t> (end - p) >= length;
        choc::text::UnicodeChar c = length == 2 ? (lead & 0x1fu) : length == 3 ? (lead & 0x0fu) : (lead & 0x07u);

        for (size_t i = 1; complete && i < length; ++i)
        {
            if ((p[i] & 0xc0) != 0x80)
                complete = false;
            else
                c = (c << 6) | (p[i] & 0x3fu);
        }

        if (! complete || c > 0x10ffff)
        {
            appendWithEscapeCharacter (out, lead);
            ++p;
            continue;
        }

        bool shortestForm = (length == 2 && c >= 0x80) || (length == 3 && c >= 0x800) || (length == 4 && c >= 0x10000);

        if (! shortestForm || choc::text::isUnicodeHighSurrogate (c))
            out.append (reinterpret_cast<const char*> (p), length);
        else
            appendWithEscapeCharacter (out, c);

        p += length;
    }

    return out;
}

inline std::string getEscapedQuotedString (std::string_view text)
{
    return "\"" + addEscapeCharacters (text) + "\"";
}

inline std::string doubleToString (double value, bool zeroWithoutPoint)
{
    if (std::isnan (value))   return "\"NaN\"";
    if (std::isinf (value))   return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";

    if (value == 0)
    {
        if (zeroWithoutPoint)
            return std::signbit (value) ? "-0" : "0";

        return std::signbit (value) ? "-0.0" : "0.0";
    }

    return choc::text::FloatToStringBuffer<double> (value, -1, true).toString();
}

namespace detail
{
    inline void writeJSON (std::string& out, const value::ValueView& v, const WriteOptions& options, int indent)
    {
        const bool lineBreaks = options.useLineBreaks;

        auto newLine = [&] (int level)
        {
            out += '\n';
            out.append (static_cast<size_t> (level) * 2, ' ');
        };

        if (v.isVoid())     { out += "null"; return; }
        if (v.isBool())     { out += v.getBool() ? "true" : "false"; return; }
        if (v.isInt32())    { out += std::to_string (v.getInt32()); return; }
        if (v.isInt64())    { out += std::to_string (v.getInt64()); return; }
        if (v.isFloat32())  { out += doubleToString (static_cast<double> (v.getFloat32()), options.zeroWithoutPoint); return; }
        if (v.isFloat64())  { out += doubleToString (v.getFloat64(), options.zeroWithoutPoint); return; }
        if (v.isString())   { out += getEscapedQuotedString (v.getString()); return; }

        if (v.isObject())
        {
            auto numMembers = v.size();

            if (numMembers == 0)
            {
                out += "{}";
                return;
            }

            out += '{';
            bool first = true;

            v.visitObjectMembers ([&] (std::string_view name, const value::ValueView& member)
            {
                if (! first)
                    out += lineBreaks ? "," : ", ";

                first = false;

                if (lineBreaks)
                    newLine (indent + 1);

                out += getEscapedQuotedString (name);
                out += ": ";
                writeJSON (out, member, options, indent + 1);
            });

            if (lineBreaks)
                newLine (indent);

            out += '}';
            return;
        }

        // vectors and arrays
        if (v.size() == 0)
        {
            out += "[]";
            return;
        }

        out += '[';
        bool first = true;

        for (auto element : v)
        {
            if (! first)
                out += lineBreaks ? "," : ", ";

            first = false;

            if (lineBreaks)
                newLine (indent + 1);

            writeJSON (out, element, options, indent + 1);
        }

        if (lineBreaks)
            newLine (indent);

        out += ']';
    }

    //==============================================================================
    // The parser builds the type of the document as it goes and appends the
    // packed bytes of each number, string handle and boolean to one block, in
    // text order, which is the order of a value's packed data; the value is
    // made once at the end. So no element is copied into its parent level by
    // level, and the work stays in proportion to the text however deeply it
    // nests.
    struct Parser
    {
        const char* const start;
        const char* const end;
        const char* current;
        const ParseOptions options;
        int depth = 0;
        std::vector<uint8_t> data;
        value::SimpleStringDictionary strings;

        static constexpr int maxDepth = 512;

        Parser (std::string_view text, ParseOptions o = {})
            : start (text.data()), end (text.data() + text.size()), current (start), options (o) {}

        [[noreturn]] void fail (const char* message, const char* position) const
        {
            throw ParseError (message, choc::text::findLineAndColumn (std::string_view (start, static_cast<size_t> (end - start)),
                                                                      static_cast<size_t> (position - start)));
        }

        [[noreturn]] void fail (const char* message) const  { fail (message, current); }

        char peek() const noexcept             { return current < end ? *current : 0; }
        bool atEnd() const noexcept            { return peek() == 0; }
        static bool isWhitespace (char c)      { return c == ' ' || (c >= 9 && c <= 13); }

        void skipWhitespace() noexcept
        {
            while (current < end && isWhitespace (*current))
                ++current;
        }

        void checkUTF8() const
        {
            if (auto bad = choc::text::findInvalidUTF8Data (start, static_cast<size_t> (end - start)))
                fail ("Illegal UTF8 data", bad);
        }

        value::Value parseTopLevel()
        {
            checkUTF8();
            skipWhitespace();

            if (atEnd())
                return {};

            auto c = peek();

            if (c == '{' || c == '[')
                return makeValue (parseValue());

            fail ("Expected an object or array");
        }

        value::Value parseBareValue()
        {
            checkUTF8();
            skipWhitespace();

            if (atEnd())
                return {};

            return makeValue (parseValue());
        }

        value::Value makeValue (const value::Type& type)
        {
            return value::Value (value::ValueView (type, data.data(), &strings));
        }

        template <typename Primitive>
        value::Type append (Primitive n, value::Type type)
        {
            auto size = data.size();
            data.resize (size + sizeof (Primitive));
            std::memcpy (data.data() + size, &n, sizeof (Primitive));
            return type;
        }

        struct DepthGuard
        {
            DepthGuard (Parser& p) : parser (p)
            {
                if (++parser.depth > maxDepth)
                    parser.fail ("Too many nested arrays or objects");
            }

            ~DepthGuard()   { --parser.depth; }
            Parser& parser;
        };

        value::Type parseValue()
        {
            switch (peek())
            {
                case '[':   ++current; return parseArray();
                case '{':   ++current; return parseObject();
                case '"':   ++current; return append (strings.getHandleForString (parseString()).handle, value::Type::createString());
                case 't':   parseLiteral ("true");  return append<uint32_t> (1, value::Type::createBool());
                case 'f':   parseLiteral ("false"); return append<uint32_t> (0, value::Type::createBool());
                case 'n':   parseLiteral ("null");  return {};
                case '-':   return parseNumber();
                default:
                    if (peek() >= '0' && peek() <= '9')
                        return parseNumber();

                    fail ("Syntax error");
            }
        }

        void parseLiteral (std::string_view word)
        {
            if (static_cast<size_t> (end - current) < word.size() || std::string_view (current, word.size()) != word)
                fail ("Syntax error");

            current += word.size();
        }

        value::Type parseArray()
        {
            DepthGuard guard (*this);
            auto arrayStart = current;
            auto result = value::Type::createEmptyArray();
            skipWhitespace();

            if (atEnd())
                fail ("Unexpected EOF in array declaration", arrayStart);

            if (peek() == ']')
            {
                ++current;
                return result;
            }

            for (;;)
            {
                result.addArrayElements (parseValue(), 1);
                skipWhitespace();

                if (peek() == ']')
                {
                    ++current;
                    return result;
                }

                if (peek() != ',' || atEnd())
                    fail ("Expected ',' or ']'");

                ++current;
                skipWhitespace();

                if (atEnd())
                    fail ("Unexpected EOF in array declaration", arrayStart);
            }
        }

        value::Type parseObject()
        {
            DepthGuard guard (*this);
            auto objectStart = current;
            auto result = value::Type::createObject ({});
            skipWhitespace();

            if (atEnd())
                fail ("Unexpected EOF in object declaration", objectStart);

            if (peek() == '}')
            {
                ++current;
                return result;
            }

            for (;;)
            {
                if (peek() != '"')
                    fail ("Expected a name");

                auto nameStart = current;
                ++current;

                if (peek() == '"')
                    fail ("Property names cannot be empty");

                auto name = parseString();

                if (result.getObjectMemberIndex (name) >= 0)
                    fail ("This object already contains a member with the given name", nameStart);

                skipWhitespace();

                if (peek() != ':')
                    fail ("Expected ':'");

                ++current;
                skipWhitespace();
                result.addObjectMember (name, parseValue());
                skipWhitespace();

                if (peek() == '}')
                {
                    ++current;
                    return result;
                }

                if (peek() != ',' || atEnd())
                    fail ("Expected ',' or '}'");

                ++current;
                skipWhitespace();

                if (atEnd())
                    fail ("Unexpected EOF in object declaration", objectStart);
            }
        }

        uint32_t parseHexDigits()
        {
            uint32_t result = 0;

            for (int i = 0; i < 4; ++i)
            {
                auto c = peek();
                uint32_t digit;

                if (c >= '0' && c <= '9')       digit = static_cast<uint32_t> (c - '0');
                else if (c >= 'a' && c <= 'f')  digit = static_cast<uint32_t> (c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')  digit = static_cast<uint32_t> (c - 'A' + 10);
                else                            fail ("Syntax error in unicode character");

                result = (result << 4) | digit;
                ++current;
            }

            return result;
        }

        // Called just after the opening quote.
        std::string parseString()
        {
            std::string result;

            for (;;)
            {
                if (atEnd())
                    fail ("Unexpected EOF in string constant");

                auto c = *current;

                if (c == '"')
                {
                    ++current;
                    return result;
                }

                if (c != '\\')
                {
                    result += c;
                    ++current;
                    continue;
                }

                auto backslash = current;
                ++current;

                if (atEnd())
                    fail ("Unexpected EOF in string constant");

                auto escaped = *current++;

                switch (escaped)
                {
                    case 'a':  result += '\a'; break;
                    case 'b':  result += '\b'; break;
                    case 'f':  result += '\f'; break;
                    case 'n':  result += '\n'; break;
                    case 'r':  result += '\r'; break;
                    case 't':  result += '\t'; break;

                    case 'u':
                    {
                        auto codepoint = parseHexDigits();

                        if (codepoint == 0)
                            fail ("Unexpected EOF in string constant", backslash);

                        if (choc::text::isUnicodeHighSurrogate (codepoint))
                        {
                            auto afterHigh = current;

                            if (peek() != '\\' || current + 1 >= end || current[1] != 'u')
                                fail ("Expected a unicode low surrogate codepoint", afterHigh);

                            current += 2;
                            auto low = parseHexDigits();

                            if (! choc::text::isUnicodeLowSurrogate (low))
                                fail ("Expected a unicode low surrogate codepoint", afterHigh);

                            codepoint = choc::text::createUnicodeFromHighAndLowSurrogates ({ codepoint, low });
                        }

                        choc::text::appendUTF8 (result, codepoint);
                        break;
                    }

                    default:
                        result += escaped;   // any other escaped character stands for itself
                        break;
                }
            }
        }

        value::Type parseNumber()
        {
            bool negative = false;

            if (peek() == '-')
            {
                negative = true;
                ++current;
                skipWhitespace();
            }

            auto numberStart = current;
            bool hadPoint = false, hadExponent = false;

            for (;;)
            {
                auto c = peek();

                if (c >= '0' && c <= '9')
                {
                    ++current;
                    continue;
                }

                if (c == '.' && ! hadPoint)
                {
                    hadPoint = true;
                    ++current;
                    continue;
                }

                if ((c == 'e' || c == 'E') && ! hadExponent)
                {
                    hadExponent = hadPoint = true;
                    ++current;

                    if (peek() == '-')
                        ++current;

                    continue;
                }

                if (c == 0 || isWhitespace (c) || c == ',' || c == '}' || c == ']')
                    break;

                fail ("Syntax error in number");
            }

            std::string text (numberStart, current);

            if (! hadPoint)
            {
                char* parsedEnd = nullptr;
                auto n = std::strtoll (text.c_str(), &parsedEnd, 10);

                if (parsedEnd == text.c_str() + text.size() && n != std::numeric_limits<long long>::max())
                {
                    if (negative && n == 0 && ! text.empty() && options.keepSignOfZero)
                        return append (-0.0, value::Type::createFloat64());

                    return append (static_cast<int64_t> (negative ? -n : n), value::Type::createInt64());
                }
            }

            auto d = value::detail::parseDouble (text.c_str(), nullptr);

            if (std::isinf (d) && options.refuseOverflowingNumbers)
                fail ("Number out of range", numberStart);

            return append (negative ? -d : d, value::Type::createFloat64());
        }
    };
}

inline value::Value parse (std::string_view text, const ParseOptions& options)
{
    return detail::Parser (text, options).parseTopLevel();
}

inline value::Value parseValue (std::string_view text)
{
    return detail::Parser (text).parseBareValue();
}

inline std::string toString (const value::ValueView& v, const WriteOptions& options)
{
    std::string out;
    detail::writeJSON (out, v, options, 0);
    return out;
}

inline std::string toString (const value::ValueView& v, bool useLineBreaks)
{
    WriteOptions options;
    options.useLineBreaks = useLineBreaks;
    return toString (v, options);
}

template <typename Stream>
void writeAsJSON (Stream& output, const value::ValueView& v, bool useLineBreaks)
{
    output << toString (v, useLineBreaks);
}

template <typename... Members>
value::Value create (Members&&... members)
{
    return value::createObject ({}, std::forward<Members> (members)...);
}

} // namespace choc::json
