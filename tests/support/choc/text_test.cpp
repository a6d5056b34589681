// Text helpers: float-to-text (digits, layout, decimal limits, point
// omission), string utilities, UTF-8 checking and walking, and positions.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "choc/text/choc_FloatToString.h"
#include "choc/text/choc_StringUtilities.h"
#include "choc/text/choc_UTF8.h"

using namespace choc::text;

namespace
{
    // digits of a text without sign, point, exponent and leading/trailing zeros
    int significantDigits (std::string_view text)
    {
        text = text.substr (0, text.find ('e'));
        std::string digits;

        for (auto c : text)
            if (c >= '0' && c <= '9')
                digits += c;

        auto first = digits.find_first_not_of ('0');

        if (first == std::string::npos)
            return 1;

        auto last = digits.find_last_not_of ('0');
        return static_cast<int> (last - first + 1);
    }

    // Grisu2 gives the shortest digits unless the shortest text that reads back
    // lies on the end of the value's rounding interval (halfway to a
    // neighbour), or so close to it that 64-bit arithmetic cannot tell (a few
    // 2^-64 of the value; a double's neighbours are 2^-52 away): it never uses
    // those, and may then need a digit or two more.
    template <typename FloatOrDouble>
    void expectShortestUnlessOnIntervalEnd (FloatOrDouble value)
    {
        char shortest[64];
        auto result = std::to_chars (shortest, shortest + sizeof (shortest) - 1, value, std::chars_format::scientific);
        *result.ptr = 0;

        auto text = floatToString (value);
        auto numDigits = significantDigits (text);
        auto numShortest = significantDigits (shortest);

        if (numDigits <= numShortest)
        {
            EXPECT_EQ (numDigits, numShortest) << text;
            return;
        }

        if constexpr (sizeof (long double) > sizeof (double))   // room for the exact halfway point
        {
            auto shortestValue = std::strtold (shortest, nullptr);
            auto neighbour = std::nextafter (value, shortestValue > value ? std::numeric_limits<FloatOrDouble>::infinity()
                                                                          : -std::numeric_limits<FloatOrDouble>::infinity());
            auto halfway = (static_cast<long double> (value) + static_cast<long double> (neighbour)) / 2;
            auto spacing = std::fabs (static_cast<long double> (neighbour) - static_cast<long double> (value));
            EXPECT_LE (std::fabs (shortestValue - halfway), spacing / 256) << text << " is longer than " << shortest;
        }
    }
}

TEST (ChocFloatToString, FloatTexts)
{
    struct Case { float value; int maxDecimals; bool omitPoint; const char* text; };
    const Case cases[] = {
        // shortest round-trip digits at float precision, point kept
        { 31 * 0.1f, -1, false, "3.1000001" },  { 2.7f, -1, false, "2.7" },     { 0.1f, -1, false, "0.1" },
        { -0.0f, -1, false, "-0.0" },           { -24.0f, -1, false, "-24.0" }, { 24.0f, -1, false, "24.0" },
        { -3.3f, -1, false, "-3.3" },           { 0.0f, -1, false, "0.0" },     { -16.0f, -1, false, "-16.0" },
        { 1.0f, -1, false, "1.0" },             { 12345.678f, -1, false, "12345.678" },
        { 3.0f, -1, true, "3" },                { 2.5f, -1, true, "2.5" },      { 24.0f, -1, true, "24" },
        { 0.0f, -1, true, "0.0" },              { -0.0f, 3, true, "-0.0" },
        // layout boundaries
        { 1e-6f, -1, false, "0.000001" },       { 1e-7f, -1, false, "1e-7" },   { 1.5e-7f, -1, false, "1.5e-7" },
        { 3.4028235e38f, -1, false, "3.4028235e38" }, { 1e-45f, -1, false, "1e-45" },
        // decimal limits cut without rounding, drop trailing zeros, keep one digit
        { 2.567f, 2, false, "2.56" },   { 1.999f, 2, false, "1.99" },   { 2.96f, 1, false, "2.9" },
        { 2.001f, 2, false, "2.0" },    { 0.0123f, 2, false, "0.01" },  { 100.0f, 2, false, "100.0" },
        { 0.001f, 2, false, "0.0" },    { 1e-6f, 5, false, "0.0" },     { 1e-7f, 6, false, "1e-7" },
        { 2.25f, 0, false, "2.2" },     { 0.5f, 0, false, "0.5" },      { 0.0123f, 0, true, "0" },
        { -2.567f, 1, true, "-2.5" },   { 2.0f, 2, true, "2" },
        // specials
        { std::numeric_limits<float>::infinity(), -1, false, "inf" },
        { -std::numeric_limits<float>::infinity(), -1, false, "-inf" },
        { std::numeric_limits<float>::quiet_NaN(), -1, false, "nan" },
        { -std::numeric_limits<float>::quiet_NaN(), -1, false, "-nan" },
    };

    for (auto& c : cases)
    {
        FloatToStringBuffer<float> buffer (c.value, c.maxDecimals, c.omitPoint);
        EXPECT_EQ (std::string (buffer.begin(), buffer.end()), c.text) << c.value << " " << c.maxDecimals << " " << c.omitPoint;
        EXPECT_EQ (floatToString (c.value, c.maxDecimals, c.omitPoint), c.text);
    }

    EXPECT_EQ (floatToString (24.0f), "24.0");

    // any NaN payload is written as a NaN, never as a number
    uint32_t bits = 0x7fc00001;
    float oddNaN;
    std::memcpy (&oddNaN, &bits, 4);
    EXPECT_EQ (floatToString (oddNaN), "nan");
}

TEST (ChocFloatToString, DoubleTexts)
{
    struct Case { double value; int maxDecimals; bool omitPoint; const char* text; };
    const Case cases[] = {
        { 1e20, -1, false, "100000000000000000000.0" },  { 1e21, -1, false, "1e21" },
        { 44100.0, -1, true, "44100" },                  { -6.0, -1, true, "-6" },
        { static_cast<double> (-6.1f), -1, false, "-6.099999904632568" },
        { 5e-324, -1, false, "5e-324" },                 { 0.1, -1, false, "0.1" },
        { -std::numeric_limits<double>::max(), -1, false, "-1.7976931348623157e308" },
        { 123.456789, 3, false, "123.456" },
    };

    for (auto& c : cases)
        EXPECT_EQ (floatToString (c.value, c.maxDecimals, c.omitPoint), c.text) << c.value;
}

TEST (ChocFloatToString, Grisu2Digits)
{
    // Where the digits are not simply the shortest-and-nearest ones: the
    // interval's exact ends are never used (one digit more), and the last of
    // many digits after the scaled point is not moved towards the value.
    struct Case { double value; const char* text; };
    const Case doubles[] = {
        { static_cast<double> (3.1000001f), "3.1000001430511476" },   // nearest would be ...475
        { static_cast<double> (1e21f),      "1.0000000200408774e21" }, // nearest would be ...773
        { static_cast<double> (-6.1f),      "-6.099999904632568" },
        { static_cast<double> (0.1f),       "0.10000000149011612" },
        { static_cast<double> (1e-7f),      "1.0000000116860974e-7" },
        { static_cast<double> (24.0f),      "24.0" },
    };

    for (auto& c : doubles)
        EXPECT_EQ (floatToString (c.value), c.text) << c.text;

    struct FloatCase { float value; const char* text; };
    const FloatCase floats[] = {
        { 73761776.0f, "73761776.0" },   // "73761780.0" is shorter and reads back, but lies on the interval's end
        { 31 * 0.1f, "3.1000001" },
        { 3.4028235e38f, "3.4028235e38" },
        { 1e-45f, "1e-45" },
    };

    for (auto& c : floats)
        EXPECT_EQ (floatToString (c.value), c.text) << c.text;
}

TEST (ChocFloatToString, EveryTextReadsBackExactly)
{
    std::mt19937 random (77);

    for (int i = 0; i < 200000; ++i)
    {
        uint32_t fbits = static_cast<uint32_t> (random());
        float f;
        std::memcpy (&f, &fbits, 4);

        if (std::isfinite (f))
        {
            EXPECT_EQ (std::strtof (floatToString (f).c_str(), nullptr), f) << fbits;
            expectShortestUnlessOnIntervalEnd (f);
        }

        uint64_t dbits = (static_cast<uint64_t> (random()) << 32) | random();
        double d;
        std::memcpy (&d, &dbits, 8);

        if (std::isfinite (d))
        {
            EXPECT_EQ (std::strtod (floatToString (d).c_str(), nullptr), d) << dbits;
            expectShortestUnlessOnIntervalEnd (d);
        }
    }
}

TEST (ChocStringUtilities, TrimAndQuotes)
{
    EXPECT_EQ (trim (" \t a b \r\n\v\f"), "a b");
    EXPECT_EQ (trimStart ("  a "), "a ");
    EXPECT_EQ (trimEnd ("  a \n"), "  a");
    EXPECT_EQ (trim (""), "");

    struct Case { const char* text; const char* unquoted; };
    const Case cases[] = { { "\"a|b\"", "a|b" }, { "\"\"", "" }, { "\"", "\"" }, { "\"a", "\"a" }, { "a\"", "a\"" }, { "x", "x" } };
    for (auto& c : cases)
        EXPECT_EQ (removeDoubleQuotes (c.text), c.unquoted) << c.text;

    EXPECT_EQ (removeSingleQuotes ("'x'"), "x");
    EXPECT_EQ (addDoubleQuotes ("x"), "\"x\"");
    EXPECT_EQ (addSingleQuotes ("x"), "'x'");
}

TEST (ChocStringUtilities, SplitString)
{
    using List = std::vector<std::string>;
    struct Case { const char* text; List pieces; };
    const Case cases[] = {
        { "Off|On",   { "Off", "On" } },
        { "Off|On|",  { "Off", "On", "" } },
        { "a||b",     { "a", "", "b" } },
        { "|a",       { "", "a" } },
        { "|",        { "", "" } },
        { "",         {} },
    };

    for (auto& c : cases)
        EXPECT_EQ (splitString (c.text, '|', false), c.pieces) << c.text;

    EXPECT_EQ (splitString ("a|b|", '|', true), (List { "a|", "b|", "" }));
    EXPECT_EQ (splitString ("a1b2c", [] (char c) { return isDigit (c); }, false), (List { "a", "b", "c" }));
    EXPECT_EQ (splitAtWhitespace ("  one \t two\n"), (List { "one", "two" }));
    EXPECT_EQ (splitIntoLines ("a\nb\n", false), (List { "a", "b" }));
    EXPECT_EQ (splitIntoLines ("a\nb", true), (List { "a\n", "b" }));
    EXPECT_EQ (joinStrings ({ "a", "b", "c" }, ", "), "a, b, c");
}

TEST (ChocStringUtilities, Replace)
{
    EXPECT_EQ (replace ("aXbXX", "X", "XY"), "aXYbXYXY");   // replacements are not rescanned
    EXPECT_EQ (replace ("$A$ and $B$", "$A$", "$B$", "$B$", "b"), "b and b");  // each pass sees the previous result
    EXPECT_EQ (replace ("abc", "", "x"), "abc");            // an empty search text changes nothing
    EXPECT_EQ (replace ("", "a", "b"), "");
    EXPECT_EQ (replace ("aaa", "a", ""), "");
    EXPECT_EQ (replace (std::string_view ("a-b"), "-", "+"), "a+b");
    EXPECT_EQ (replace (std::string ("a-b"), "-", "+"), "a+b");
}

TEST (ChocStringUtilities, CaseAndSearches)
{
    EXPECT_EQ (toLowerCase ("AbC\xc3\x89"), "abc\xc3\x89");
    EXPECT_EQ (toUpperCase ("abc"), "ABC");
    EXPECT_TRUE (contains ("hello", "ell"));
    EXPECT_FALSE (contains ("hello", "xyz"));
    EXPECT_TRUE (contains ("hello", 'o'));
    EXPECT_TRUE (startsWith ("hello", "he"));
    EXPECT_FALSE (startsWith ("he", "hello"));
    EXPECT_TRUE (endsWith ("hello", "llo"));
    EXPECT_FALSE (endsWith ("lo", "hello"));
    EXPECT_TRUE (startsWith ("/x", '/'));
    EXPECT_FALSE (endsWith ("", '/'));
    EXPECT_EQ (createHexString (255), "ff");
    EXPECT_EQ (createHexString (uint64_t (0)), "0");
    EXPECT_EQ (percentEncodeURI ("a b/c?"), "a%20b/c%3F");
}

TEST (ChocUTF8, FindInvalidData)
{
    struct Case { std::string bytes; int badOffset; };   // -1: valid
    const Case cases[] = {
        { "plain ascii", -1 },
        { std::string ("zero\0byte", 9), -1 },
        { "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", -1 },
        { "\xc0\x80", -1 },                   // overlong forms are not rejected
        { "\xed\xa0\x80", -1 },               // nor encoded surrogates
        { "\xf4\x8f\xbf\xbf", -1 },           // U+10FFFF
        { "a\x80", 1 },                       // continuation byte where a character starts
        { "a\xf8\x80\x80\x80", 1 },
        { "ab\xc3", 2 },                      // sequence reaching the end: at its lead byte
        { "\xe2\x82", 0 },
        { "\xe2\x28\xa1", 1 },                // missing continuation: at the first byte that is not one
        { "\xf4\x90\x80\x80", 0 },            // above U+10FFFF
    };

    for (auto& c : cases)
    {
        auto bad = findInvalidUTF8Data (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (bad == nullptr ? -1 : static_cast<int> (bad - c.bytes.data()), c.badOffset) << c.bytes;
    }
}

TEST (ChocUTF8, PointerWalksCodePointsAndStaysInsideTheText)
{
    const char* text = "a\xc3\xa9\xf0\x9f\x98\x80z";
    UTF8Pointer p (text);
    EXPECT_EQ (p.length(), 4u);
    EXPECT_EQ (p.popFirstChar(), UnicodeChar ('a'));
    EXPECT_EQ (*p, 0xe9u);
    ++p;
    EXPECT_EQ (p.popFirstChar(), 0x1f600u);
    EXPECT_TRUE (p.startsWith ("z"));
    EXPECT_EQ (*p++, UnicodeChar ('z'));
    EXPECT_TRUE (p.empty());
    EXPECT_EQ (p.popFirstChar(), 0u);
    EXPECT_EQ (p.data(), text + std::strlen (text));
    EXPECT_TRUE (UTF8Pointer().empty());

    // a sequence cut short by the terminator never steps over it
    const char truncated[] = "\xf0\x9f";
    UTF8Pointer t (truncated);
    EXPECT_EQ (t.length(), 2u);
    t.popFirstChar();
    t.popFirstChar();
    EXPECT_EQ (t.data(), truncated + 2);

    std::string out;
    for (UnicodeChar c : { 0x41u, 0xe9u, 0x20acu, 0x1f600u })
        appendUTF8 (out, c);
    EXPECT_EQ (out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");

    auto pair = splitCodePointIntoSurrogatePair (0x1f600);
    EXPECT_EQ (pair.high, 0xd83du);
    EXPECT_EQ (pair.low, 0xde00u);
    EXPECT_EQ (createUnicodeFromHighAndLowSurrogates (pair), 0x1f600u);
    EXPECT_TRUE (isUnicodeHighSurrogate (0xdbff));
    EXPECT_FALSE (isUnicodeHighSurrogate (0xdc00));
    EXPECT_TRUE (isUnicodeLowSurrogate (0xdc00));
}

TEST (ChocUTF8, LineAndColumn)
{
    const char* text = "ab\n\t\xc3\xa9x\r\ny";
    auto at = [&] (size_t offset) { return findLineAndColumn (UTF8Pointer (text), UTF8Pointer (text + offset)).toString(); };
    EXPECT_EQ (at (0), "1:1");
    EXPECT_EQ (at (2), "1:3");
    EXPECT_EQ (at (3), "2:1");
    EXPECT_EQ (at (6), "2:3");    // tab and é are one column each
    EXPECT_EQ (at (8), "2:5");    // CR alone does not end a line
    EXPECT_EQ (at (9), "3:1");
    EXPECT_EQ (findLineAndColumn (std::string_view (text), 6).toString(), "2:3");

    LineAndColumn unknown;
    EXPECT_FALSE (unknown.isValid());
    EXPECT_TRUE ((LineAndColumn { 1, 2 }).isValid());
    static_assert (sizeof (LineAndColumn::line) == 8 && sizeof (LineAndColumn::column) == 8);
}
