/*
 * Checks the helpers that turn text and dynamically typed values into plain numbers, booleans and
 * strings. The parse functions read a number from the front of a text and report how much of it
 * they used, the truncate and narrow functions fit a double into a smaller type, and the read
 * functions take a parsed JSON value together with the default to return when it cannot be
 * converted. The tests share no state, so they can run in any order.
 */
#include "patch/orlo_ValueReading.h"
#include "test_locale.h"

#include "choc/text/choc_JSON.h"
#include "choc/text/choc_StringUtilities.h"

#include <array>
#include <cmath>
#include <limits>

using namespace orlo::detail;

namespace
{
    choc::value::Value parseValue (const char* json)     { return choc::json::parseValue (json); }
}

TEST (ValueReading, LeadingNumbersAreReadLikeStrtodInTheCLocale)
{
    // "used" counts from the start of the text, so skipped leading blanks are included but
    // trailing ones are not: "  12abc" uses 4 and "\t-0.25\n" uses 6.
    struct Case { const char* text; double value; size_t used; };
    const Case cases[] =
    {
        { "48000", 48000, 5 },     { "  12abc", 12, 4 },    { "-6.5 dB", -6.5, 4 },
        { "+2.5", 2.5, 4 },        { "1e3x", 1000, 3 },     { "1e", 1, 1 },
        { ".5", 0.5, 2 },          { "0x10", 16, 4 },       { "0x", 0, 1 },
        { "\t-0.25\n", -0.25, 6 },
        { "0xnan", 0, 1 },        { "-0xinf", -0.0, 2 },   { "0x.8", 0.5, 4 },     // after "0x" only hex digits count
    };

    for (auto& c : cases)
    {
        auto p = parseLeadingDouble (c.text);
        EXPECT_EQ (p.value, c.value) << c.text;
        EXPECT_EQ (p.charsUsed, c.used) << c.text;
        EXPECT_FALSE (p.outOfRange) << c.text;
    }

    // A count of 0 is what tells "no number here" from a number that is zero. A sign counts only
    // when the number follows it directly.
    EXPECT_EQ (parseLeadingDouble ("fast").charsUsed, 0u);
    EXPECT_EQ (parseLeadingDouble ("").charsUsed, 0u);
    EXPECT_EQ (parseLeadingDouble ("- 5").charsUsed, 0u);
    EXPECT_EQ (parseLeadingDouble ("+-5").charsUsed, 0u);
    EXPECT_EQ (parseLeadingDouble ("--5").charsUsed, 0u);
    EXPECT_EQ (parseLeadingDouble ("0x-5").value, 0.0);
    EXPECT_EQ (parseLeadingDouble ("0x-5").charsUsed, 1u);
    EXPECT_TRUE (std::isinf (parseLeadingDouble ("inf").value));
    EXPECT_TRUE (std::isnan (parseLeadingDouble ("NaN").value));

    // An out-of-range number still yields a usable value, signed infinity or zero, and the flag
    // tells it from a literal one.
    auto overflow = parseLeadingDouble ("-1e400");
    EXPECT_TRUE (overflow.outOfRange);
    EXPECT_EQ (overflow.value, -std::numeric_limits<double>::infinity());

    auto underflow = parseLeadingDouble ("1e-400");
    EXPECT_TRUE (underflow.outOfRange);
    EXPECT_EQ (underflow.value, 0.0);
    EXPECT_EQ (parseLeadingDouble ("0.00000000001e-400").value, 0.0);
}

TEST (ValueReading, IntegersSaturateInsteadOfOverflowing)
{
    EXPECT_EQ (parseLeadingInteger ("  -42x"), -42);
    EXPECT_EQ (parseLeadingInteger ("99999999999999999999"), std::numeric_limits<int64_t>::max());
    // The lowest int64 is in range, though its magnitude is one more than the highest int64 can
    // hold.
    EXPECT_EQ (parseLeadingInteger ("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_FALSE (parseLeadingInteger ("x1").has_value());

    // NaN has no nearest integer, so the result is empty, whereas infinities saturate.
    EXPECT_FALSE (truncateToInt32 (std::nan ("")).has_value());
    EXPECT_EQ (truncateToInt32 (1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ (truncateToInt32 (-1e300), std::numeric_limits<int32_t>::min());
    EXPECT_EQ (truncateToInt32 (-7.9), -7);
    EXPECT_EQ (truncateToInt64 (std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::max());

    EXPECT_EQ (narrowToFloat (1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ (narrowToFloat (-1e39), -std::numeric_limits<float>::infinity());
    EXPECT_EQ (narrowToFloat (0.1), 0.1f);
}

TEST (ValueReading, ConvertingReadsFollowTheirTypeRules)
{
    EXPECT_EQ (readInt32 (parseValue ("7.9"), -99), 7);
    EXPECT_EQ (readInt32 (parseValue ("true"), -99), 1);
    // 4294967301 is 2^32 + 5, hence 5. The next value is written with an exponent, so it arrives
    // as a double and saturates instead of wrapping.
    EXPECT_EQ (readInt32 (parseValue ("4294967301"), -99), 5);        // int64 keeps its low 32 bits
    EXPECT_EQ (readInt32 (parseValue ("1e12"), -99), std::numeric_limits<int32_t>::max());
    EXPECT_EQ (readInt32 (parseValue ("\"12abc\""), -99), 12);
    EXPECT_EQ (readInt32 (parseValue ("\"fast\""), -99), -99);
    EXPECT_EQ (readInt32 (parseValue ("[1, 2]"), -99), -99);
    EXPECT_EQ (readInt32 (choc::value::createVector (std::array<int32_t, 1> { 3 }.data(), 1), -99), 3);

    EXPECT_EQ (readFloat64 (parseValue ("\"48000\""), -1.0), 48000.0);
    EXPECT_EQ (readFloat64 (parseValue ("\"fast\""), -1.0), -1.0);
    EXPECT_EQ (readFloat64 (parseValue ("null"), -1.0), -1.0);
    EXPECT_EQ (readFloat32 (parseValue ("\"0.1\""), -1.0f), 0.1f);

    EXPECT_TRUE (readBool (parseValue ("\"true\""), false));
    // The default is the opposite of the expected answer, so a pass shows that the text itself was
    // read.
    EXPECT_FALSE (readBool (parseValue ("\"0.5\""), true));
    EXPECT_TRUE (readBool (parseValue ("\"false\""), true));            // no digits: the default
    EXPECT_TRUE (readBool (parseValue ("2.0"), false));
    EXPECT_FALSE (readBool (parseValue ("{}"), false));

    EXPECT_EQ (readString (parseValue ("12"), "d"), "d");
    EXPECT_EQ (readString (parseValue ("\"x\""), "d"), "x");
    EXPECT_TRUE (getMember (parseValue ("[1]"), "a").isVoid());
}

TEST (ValueReading, TextIsReadTheSameWhateverTheProcessLocale)
{
    PENTAMOR_WITH_COMMA_DECIMAL_LOCALE (locale);

    EXPECT_EQ (parseLeadingDouble ("0.5").value, 0.5);
    EXPECT_EQ (parseLeadingFloat ("-6.5 dB"), -6.5f);
    EXPECT_EQ (readFloat64 (parseValue ("\"48000.5\""), 0.0), 48000.5);
    EXPECT_FALSE (readBool (parseValue ("\"0.5\""), true));
}

TEST (ValueReading, LowerCasingAndTrimmingTouchOnlyASCII)
{
    // Bytes from 0x80 up pass through unchanged, even \xFF, which no valid UTF-8 text contains.
    EXPECT_EQ (toLowerASCII ("Gain \xC3\x89T\xFF"), "gain \xC3\x89t\xFF");
    EXPECT_EQ (choc::text::trimView (" \t\r\n\v\fOn \t"), "On");
    EXPECT_EQ (choc::text::trimView ("   "), "");
}
