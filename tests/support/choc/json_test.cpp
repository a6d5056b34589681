// JSON: the exact text of numbers, strings and layout on one line and with
// line breaks, what the parser accepts and produces, every parse error with
// its position, and a bounded random mutation run over valid documents.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "choc/text/choc_JSON.h"

using choc::json::ParseError;
using namespace choc::value;

namespace
{
    // Both members are text, so a table row can compare them directly; the position has the form
    // line:column, counted from 1.
    struct ErrorAt { std::string message, position; };

    // Turns the outcome of a parse into data that a table can check. A text that parses gives "no
    // error" with an empty position, which matches no row, so an unexpected success shows up as a
    // failed comparison. An exception of another type is not caught here and fails the calling
    // test.
    ErrorAt parseErrorOf (std::string_view text)
    {
        try { choc::json::parse (text); }
        catch (const ParseError& e) { return { e.what(), e.lineAndColumn.toString() }; }
        return { "no error", "" };
    }
}

TEST (ChocJSON, NumberTexts)
{
    // Whole values are written without a point, except zero. Plain digits give way to an exponent
    // between 1e20 and 1e21 at the large end, and between 0.000001 and 1e-7 at the small end. NaN
    // and the infinities become quoted strings, as JSON has no numbers for them.
    struct Case { double value; const char* text; };
    const Case doubles[] = {
        { -6.0, "-6" }, { 44100.0, "44100" }, { 2.5, "2.5" }, { 1e21, "1e21" }, { 1e-7, "1e-7" },
        { 0.0, "0.0" }, { -0.0, "-0.0" }, { 1e20, "100000000000000000000" }, { 0.000001, "0.000001" },
        { 5e-324, "5e-324" }, { std::numeric_limits<double>::max(), "1.7976931348623157e308" },
        { std::nan (""), "\"NaN\"" }, { INFINITY, "\"Infinity\"" }, { -INFINITY, "\"-Infinity\"" },
    };

    for (auto& c : doubles)
    {
        // The same text must come out of the bare number function and out of a value that holds
        // the number.
        EXPECT_EQ (choc::json::doubleToString (c.value), c.text) << c.value;
        EXPECT_EQ (choc::json::toString (createFloat64 (c.value)), c.text) << c.value;
    }

    // float32 values are widened to double before writing (Grisu2 digits of that double)
    struct FloatCase { float value; const char* text; };
    const FloatCase floats[] = {
        { -6.1f, "-6.099999904632568" }, { 3.1000001f, "3.1000001430511476" }, { 0.1f, "0.10000000149011612" },
        { 24.0f, "24" }, { 1e-7f, "1.0000000116860974e-7" }, { 1e21f, "1.0000000200408774e21" }, { -6.0f, "-6" },
    };

    for (auto& c : floats)
    {
        EXPECT_EQ (choc::json::toString (createFloat32 (c.value)), c.text) << c.value;
        // Widening a float to double is exact, so narrowing the number read back must give the
        // very same float. The conversion goes through get<double>() because texts such as "24"
        // and "-6" are read as integers.
        EXPECT_EQ (static_cast<float> (choc::json::parseValue (c.text).get<double>()), c.value) << c.text;
    }

    // texts that differ only in a last digit which does not change the double read the same
    EXPECT_EQ (choc::json::parseValue ("3.1000001430511475").getFloat64(), static_cast<double> (3.1000001f));
    EXPECT_EQ (choc::json::parseValue ("1.0000000200408773e21").getFloat64(), static_cast<double> (1e21f));

    // The lowest int64 is written exactly although the parser reads that same text back as a
    // float64, as ParsedNumberKinds shows.
    EXPECT_EQ (choc::json::toString (createInt64 (std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ (choc::json::toString (createInt32 (-5)), "-5");
    EXPECT_EQ (choc::json::toString (createBool (false)), "false");
    // A default-constructed Value is void, and void is written as null.
    EXPECT_EQ (choc::json::toString (Value()), "null");
}

TEST (ChocJSON, ZeroWithoutPointOnlyWhenAsked)
{
    // the saved-state writer wants zero like every other whole number; everything
    // else keeps the point on zero
    auto state = choc::json::create ("parameters", createObject ({}, "a", 0.0f, "b", -0.0, "c", -6.0f, "d", 0.5),
                                     "values", createVector (std::vector<float> { 0.0f, 1.0f }.data(), 2));

    EXPECT_EQ (choc::json::toString (state),
               R"({"parameters": {"a": 0.0, "b": -0.0, "c": -6, "d": 0.5}, "values": [0.0, 1]})");

    choc::json::WriteOptions options;
    // The option drops the point but not the sign: -0.0 becomes "-0". Reading that sign back takes
    // the parse option keepSignOfZero, since by default "-0" is read as the integer 0.
    options.zeroWithoutPoint = true;
    EXPECT_EQ (choc::json::toString (state, options),
               R"({"parameters": {"a": 0, "b": -0, "c": -6, "d": 0.5}, "values": [0, 1]})");

    // Both options apply together: the zeros still lose their point, while each nesting level
    // indents by two spaces.
    options.useLineBreaks = true;
    EXPECT_EQ (choc::json::toString (state, options),
               "{\n  \"parameters\": {\n    \"a\": 0,\n    \"b\": -0,\n    \"c\": -6,\n    \"d\": 0.5\n  },\n"
               "  \"values\": [\n    0,\n    1\n  ]\n}");
    EXPECT_EQ (choc::json::doubleToString (-0.0, true), "-0");
    // NaN is not a zero, so the flag must not change its quoted form.
    EXPECT_EQ (choc::json::doubleToString (NAN, true), "\"NaN\"");
}

TEST (ChocJSON, StringEscapes)
{
    // The members are std::string rather than char pointers, so that a text with a zero byte
    // inside keeps its full length.
    struct Case { std::string text, escaped; };
    // Valid sequences are escaped by code point: c3 a9 is U+00E9, and f0 9f 98 80 is U+1F600,
    // which needs the surrogate pair d83d de00. Where a literal is split before a "b", the split
    // is needed: a hex escape takes in all the hex digits that follow it, and b is one.
    const Case cases[] = {
        { "plain /orlo_api/x.js", "\"plain /orlo_api/x.js\"" },
        { "q\"b\\", "\"q\\\"b\\\\\"" },
        { "\n\r\t\a\b\f", "\"\\n\\r\\t\\a\\b\\f\"" },
        { "\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\"" },
        { "\xc3\xa9", "\"\\u00e9\"" },
        { "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\"" },
        { std::string ("a\0b", 3), "\"a\\u0000b\"" },
        { "\xff", "\"\\u00ff\"" },   // a stray byte is escaped, never skipped or read past
        { "\xe2\x82", "\"\\u00e2\\u0082\"" },                     // a cut sequence, byte by byte
        { "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"" },  // above U+10FFFF
        { "a\xc0\x80" "b", "\"a\xc0\x80" "b\"" },        // the encoded NUL is copied, never "\u0000"
        { "\xe0\x81\x81", "\"\xe0\x81\x81\"" },  // other overlong forms likewise
        { "\xed\xa0\x80", "\"\xed\xa0\x80\"" },  // an encoded high surrogate has no escape that reads back
        { "\xed\xb0\x80", "\"\\udc00\"" },         // a lone low surrogate escape reads back as it is
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (choc::json::getEscapedQuotedString (c.text), c.escaped);
        // This function gives the same escapes without the surrounding quotes, so the first and
        // last characters of the expected text are cut off.
        EXPECT_EQ (choc::json::addEscapeCharacters (c.text), c.escaped.substr (1, c.escaped.size() - 2));
    }

    // Member names go through the same escaping as string values.
    auto obj = choc::json::create ("na\"me", "v\xc3\xa9");
    EXPECT_EQ (choc::json::toString (obj), "{\"na\\\"me\": \"v\\u00e9\"}");
}

// A stored state may hold any string a view sent: what the writer writes must
// always parse, and every string that a parsed value can hold must come back
// byte for byte, as a value and as a member name.
TEST (ChocJSON, WrittenStringsReadBackExactly)
{
    // Sends one text through writer and parser in three places: as a member value, as a member
    // name and as an array element. The text must not be empty, because the parser refuses an
    // empty name.
    auto roundTrip = [] (const std::string& text, bool lineBreaks)
    {
        auto list = createEmptyArray();
        list.addArrayElement (text);
        auto state = choc::json::create ("values", choc::json::create (text, text), "list", list);
        choc::json::WriteOptions options;
        options.useLineBreaks = lineBreaks;
        options.zeroWithoutPoint = true;
        auto read = choc::json::parse (choc::json::toString (state, options));
        EXPECT_EQ (read["values"][0].getString(), text);
        EXPECT_EQ (read["values"].getObjectMemberAt (0).name, text);
        EXPECT_EQ (read["list"][0].getString(), text);
    };

    // These are overlong forms, encoded surrogates alone and in both orders, and the highest code
    // point. In the pair ed a0 80 ed b0 80 the two halves must stay apart: if both were written as
    // escapes, the parser would join them into one four-byte character.
    for (auto text : { "a\xc0\x80" "b", "\xe0\x80\x80", "\xf0\x80\x80\x80", "\xed\xa0\x80", "\xed\xa0\x80\xed\xb0\x80",
                       "\xed\xb0\x80\xed\xa0\x80", "\xed\xaf\xbf x \xed\xbf\xbf", "\xc1\xbf", "\xf4\x8f\xbf\xbf" })
        for (bool lineBreaks : { false, true })
            roundTrip (text, lineBreaks);

    // Random byte strings: those the reader accepts come back unchanged; the
    // others (not UTF-8 at all) still load.
    std::mt19937 random (91219);
    // The set mixes ASCII that needs escaping, lead and continuation bytes, and bytes that UTF-8
    // does not use, so that short random strings often hit cut, overlong or otherwise odd
    // sequences. The generator has a fixed seed, so a failure repeats on the next run.
    const uint8_t bytes[] = { 'a', '"', '\\', 0x7f, 0x80, 0x8f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc3, 0xdf, 0xe0,
                              0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf7, 0xf8, 0xff, 1, '\n' };
    int exact = 0;

    for (int i = 0; i < 20000; ++i)
    {
        std::string text;

        // Gives lengths from 0 to 8. The length is drawn once, before the loop, and counted down
        // to zero.
        for (auto n = random() % 9; n > 0; --n)
            text += static_cast<char> (bytes[random() % std::size (bytes)]);

        // The name is fixed here because the random text may be empty, which a member name must
        // not be.
        auto written = choc::json::toString (choc::json::create ("k", text));
        Value read;
        // An assertion that ends the test, since after a failed parse there would be no member "k"
        // to look at below.
        ASSERT_NO_THROW (read = choc::json::parse (written)) << written;

        if (choc::text::findInvalidUTF8Data (text.data(), text.size()) == nullptr)
        {
            ++exact;
            EXPECT_EQ (read["k"].getString(), text) << written;
        }
    }

    // Without this count the test would still pass if the comparison above hardly ever ran.
    EXPECT_GT (exact, 1000);
}

TEST (ChocJSON, SingleLineAndMultiLineLayout)
{
    // The document holds an empty object, an empty array and containers inside arrays, the places
    // where separators and indentation differ.
    auto v = choc::json::parse (R"({"parameters": [{"name": "kneeParam", "value": -6}], "values": {}, "list": [1, [], [2, 3]]})");

    EXPECT_EQ (choc::json::toString (v),
               R"({"parameters": [{"name": "kneeParam", "value": -6}], "values": {}, "list": [1, [], [2, 3]]})");

    // With line breaks, each member or element gets a line of its own, but an empty object or
    // array stays closed on the line where it starts.
    EXPECT_EQ (choc::json::toString (v, true),
               "{\n"
               "  \"parameters\": [\n"
               "    {\n"
               "      \"name\": \"kneeParam\",\n"
               "      \"value\": -6\n"
               "    }\n"
               "  ],\n"
               "  \"values\": {},\n"
               "  \"list\": [\n"
               "    1,\n"
               "    [],\n"
               "    [\n"
               "      2,\n"
               "      3\n"
               "    ]\n"
               "  ]\n"
               "}");

    EXPECT_EQ (choc::json::toString (createFloat32 (2.5f), true), "2.5");
    float vec[] = { 1, 0.5f };
    EXPECT_EQ (choc::json::toString (createVector (vec, 2)), "[1, 0.5]");

    // class names are not written
    EXPECT_EQ (choc::json::toString (createObject ("Message", "message", 1)), "{\"message\": 1}");

    // The stream writer takes a part of a document as well as a whole one, and adds nothing after
    // it.
    std::ostringstream stream;
    choc::json::writeAsJSON (stream, v["values"]);
    EXPECT_EQ (stream.str(), "{}");
}

TEST (ChocJSON, ParsedNumberKinds)
{
    struct Case { const char* json; const char* type; const char* text; };
    // Each number sits in an array because parse() refuses a bare value. The step from int64 to
    // float64 comes at the top of the range: 9223372036854775806 stays exact, while one more is
    // read as a double and written as 9223372036854776000. A point or an exponent also makes a
    // float64, even for a whole value such as 3.0, which is then written as "3".
    const Case cases[] = {
        { "[3.0]",                    "float64", "3" },
        { "[9223372036854775806]",    "int64",   "9223372036854775806" },
        { "[9223372036854775807]",    "float64", "9223372036854776000" },
        { "[-9223372036854775808]",   "float64", "-9223372036854776000" },
        { "[99999999999999999999]",   "float64", "100000000000000000000" },
        { "[1e400]",                  "float64", "\"Infinity\"" },
        { "[1e-400]",                 "float64", "0.0" },
        { "[- 5]",                    "int64",   "-5" },
        { "[-.5]",                    "float64", "-0.5" },
        { "[1.]",                     "float64", "1" },
        { "[00.5]",                   "float64", "0.5" },
        { "[007]",                    "int64",   "7" },
        { "[-0]",                     "int64",   "0" },
        { "[-0.0]",                   "float64", "-0.0" },
        { "[-]",                      "int64",   "0" },
        { "[1E5]",                    "float64", "100000" },
        { "[2e-2]",                   "float64", "0.02" },
    };

    for (auto& c : cases)
    {
        auto array = choc::json::parse (c.json);
        EXPECT_EQ (array[0].getType().getDescription(), c.type) << c.json;
        EXPECT_EQ (choc::json::toString (array[0]), c.text) << c.json;
    }

    // "9223372036854775807" is read through strtod, so it loses its last digits
    EXPECT_EQ (choc::json::parse ("[9223372036854775807]")[0].getFloat64(), 9223372036854775807.0);
}

TEST (ChocJSON, ParsedStringsAndLiterals)
{
    // In the raw literal the backslashes reach the parser untouched. An unknown escape such as \q
    // stands for the letter itself, a surrogate pair joins into one character with hex digits in
    // either case, and a real tab inside a string is accepted.
    auto v = choc::json::parse (R"(["\u00e9\uD83D\ude00", "\q\/\"\\", "\a\b\f\n\r\t", "raw	tab", true, false, null, "\udc00"])");
    EXPECT_EQ (v[0].getString(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ (v[1].getString(), "q/\"\\");
    EXPECT_EQ (v[2].getString(), "\a\b\f\n\r\t");
    EXPECT_EQ (v[3].getString(), "raw\ttab");
    EXPECT_TRUE (v[4].getBool());
    EXPECT_FALSE (v[5].getBool());
    EXPECT_TRUE (v[6].isVoid());
    EXPECT_EQ (v[7].getString(), "\xed\xb0\x80");   // a lone low surrogate is kept as it is
    EXPECT_EQ (choc::json::toString (v[7]), "\"\\udc00\"");
}

TEST (ChocJSON, WhatTheParserAccepts)
{
    // Empty text, or text of white space alone, gives a void value and no error, so a caller that
    // needs a document has to check for void.
    EXPECT_TRUE (choc::json::parse ("").isVoid());
    EXPECT_TRUE (choc::json::parse (" \t\n\v\f\r").isVoid());
    // Parsing stops at the end of the first array or object; what follows it is not looked at.
    EXPECT_EQ (choc::json::toString (choc::json::parse (R"({"a":1} trailing)")), "{\"a\": 1}");
    EXPECT_EQ (choc::json::toString (choc::json::parse ("[1] [2]")), "[1]");
    EXPECT_EQ (choc::json::toString (choc::json::parse ("\t[ 1 ,\r\n2 ]")), "[1, 2]");

    // bare values only through parseValue
    EXPECT_EQ (parseErrorOf ("\"text\"").message, "Expected an object or array");
    // parseValue stops after its value in the same way and skips the white space in front.
    EXPECT_EQ (choc::json::parseValue ("  42 tail").getInt64(), 42);
    EXPECT_EQ (choc::json::parseValue ("\"text\"").getString(), "text");
    EXPECT_TRUE (choc::json::parseValue ("null").isVoid());
    EXPECT_EQ (choc::json::toString (choc::json::parseValue ("{\"a\": [true]}")), "{\"a\": [true]}");

    // members keep their text order; objects have no class name
    auto obj = choc::json::parse (R"({"z": 1, "a": 2})");
    EXPECT_EQ (obj.getObjectMemberAt (0).name, "z");
    EXPECT_EQ (obj.getObjectClassName(), "");
}

TEST (ChocJSON, ParseErrorsAndTheirPositions)
{
    // Callers that catch std::runtime_error, or std::exception, thereby also get the parse errors.
    static_assert (std::is_base_of_v<std::runtime_error, ParseError>);

    struct Case { std::string json, message, position; };
    const Case cases[] = {
        { "[\"\xff\"]",                  "Illegal UTF8 data",                      "1:3" },
        { "\xef\xbb\xbf[]",               "Expected an object or array",            "1:1" },
        { "42",                           "Expected an object or array",            "1:1" },
        { "\n\n  x",                      "Expected an object or array",            "3:3" },
        { "[",                            "Unexpected EOF in array declaration",    "1:2" },
        { std::string ("[1,\0 2]", 7),    "Unexpected EOF in array declaration",    "1:2" },
        { "{",                            "Unexpected EOF in object declaration",   "1:2" },
        { "[1 2]",                        "Expected ',' or ']'",                    "1:4" },
        { "[1,2",                         "Expected ',' or ']'",                    "1:5" },
        { "[truex]",                      "Expected ',' or ']'",                    "1:6" },
        { "{\"a\":1 \"b\":2}",            "Expected ',' or '}'",                    "1:8" },
        { "{\"a\":1,}",                   "Expected a name",                        "1:8" },
        { "{\"\":1}",                     "Property names cannot be empty",         "1:3" },
        { "{\"a\" 1}",                    "Expected ':'",                           "1:6" },
        { "[1,]",                         "Syntax error",                           "1:4" },
        { "{\"a\":",                      "Syntax error",                           "1:6" },
        { "{\n  \"a\": 1,\n  \"b\": tru\n}", "Syntax error",                        "3:8" },
        { "[tru]",                        "Syntax error",                           "1:2" },
        { "[.5]",                         "Syntax error",                           "1:2" },
        { "[1e+5]",                       "Syntax error in number",                 "1:4" },
        { "[1x]",                         "Syntax error in number",                 "1:3" },
        { "[0x10]",                       "Syntax error in number",                 "1:3" },
        { "[1.2.3]",                      "Syntax error in number",                 "1:5" },
        { "[1e5.5]",                      "Syntax error in number",                 "1:5" },
        { "{\"a\":\"abc",                 "Unexpected EOF in string constant",      "1:10" },
        { "{\"a\":\"abc\\",               "Unexpected EOF in string constant",      "1:11" },
        { "[\"\\u0000\"]",                "Unexpected EOF in string constant",      "1:3" },
        { "[\"\\u12G4\"]",                "Syntax error in unicode character",      "1:7" },
        { "[\"\\uD83D\"]",                "Expected a unicode low surrogate codepoint", "1:9" },
        { "[\"\\uD83D\\u0041\"]",         "Expected a unicode low surrogate codepoint", "1:9" },
        // columns count code points: a tab or an accented letter is one column
        { "[\"\xc3\xa9\", \t?]",          "Syntax error",                           "1:8" },
        // a repeated member name is a parse error at the repeated name
        { "{\"a\": 1,\n \"a\": 2}",       "This object already contains a member with the given name", "2:2" },
    };

    for (auto& c : cases)
    {
        auto e = parseErrorOf (c.json);
        EXPECT_EQ (e.message, c.message) << c.json;
        EXPECT_EQ (e.position, c.position) << c.json;
    }
}

TEST (ChocJSON, ParserNeverReadsPastTheView)
{
    // The bytes after the view would complete the document if they were read.
    const std::string buffer = "{\"a\": [1, 2]}";

    // Starts at 1 because an empty text is no error. Each shorter piece lacks at least the last
    // brace, so it must throw even though the missing bytes lie right behind the view.
    for (size_t n = 1; n < buffer.size(); ++n)
        EXPECT_THROW (choc::json::parse (std::string_view (buffer.data(), n)), ParseError) << n;

    EXPECT_EQ (choc::json::toString (choc::json::parse (std::string_view (buffer.data(), buffer.size()))), "{\"a\": [1, 2]}");
    // The view ends inside the word, so "tru" is an error; on the next line the digits 345 lie
    // outside the view and the number is 12.
    EXPECT_THROW (choc::json::parseValue (std::string_view ("truex", 3)), ParseError);
    EXPECT_EQ (choc::json::parseValue (std::string_view ("12345", 2)).getInt64(), 12);
}

TEST (ChocJSON, DeepNestingIsAnErrorNotACrash)
{
    // With this many open brackets, a parser that recursed without a limit could exhaust the
    // stack, which no test could catch; a ParseError is required instead.
    std::string deep (100000, '[');
    auto e = parseErrorOf (deep);
    EXPECT_EQ (e.message, "Too many nested arrays or objects");

    // The limit must not get in the way of ordinary documents.
    // DeeplyNestedDocumentsReadLikeFlatOnes needs more room still: 500 arrays around an object.
    std::string fine (200, '[');
    fine += std::string (200, ']');
    EXPECT_NO_THROW (choc::json::parse (fine));
}

// The strict reading that a saved state needs: "-0" keeps its sign, and a
// number that overflows a double is an error at the number; parse() without
// options keeps reading both as before.
TEST (ChocJSON, ParseOptionsKeepTheSignOfZeroAndRefuseOverflow)
{
    choc::json::ParseOptions strict;
    strict.keepSignOfZero = true;
    strict.refuseOverflowingNumbers = true;

    struct Case { const char* json; const char* type; bool negative; };
    // The minus sign turns a zero into a float64, because an int64 has no negative zero; a plain 0
    // stays an int64. A number too small for a double, such as -1e-400, becomes -0.0 and does not
    // count as overflow.
    const Case zeros[] = {
        { "[-0]", "float64", true },  { "[- 0]", "float64", true }, { "[-00]", "float64", true },
        { "[-0.0]", "float64", true }, { "[-0e3]", "float64", true }, { "[0]", "int64", false },
        { "[-1e-400]", "float64", true }, { "[-]", "int64", false },
    };

    for (auto& c : zeros)
    {
        auto parsed = choc::json::parse (c.json, strict);
        auto v = parsed[0];
        EXPECT_EQ (v.getType().getDescription(), c.type) << c.json;
        // The sign bit is tested because -0.0 and 0.0 compare equal.
        EXPECT_EQ (std::signbit (v.isFloat64() ? v.getFloat64() : static_cast<double> (v.getInt64())), c.negative) << c.json;
    }

    EXPECT_TRUE (choc::json::parse ("[-0]")[0].isInt64());

    // Overflow comes in three forms: by exponent, as a negative number deep inside an object, and
    // by sheer length, a 1 with 400 zeros and no exponent.
    for (std::string text : { std::string ("[1e999]"), std::string ("{\"a\": [1, -1e400]}"), "[1" + std::string (400, '0') + "]" })
    {
        try
        {
            choc::json::parse (text, strict);
            ADD_FAILURE() << text;
        }
        catch (const ParseError& e)
        {
            EXPECT_STREQ (e.what(), "Number out of range") << text;
        }

        // With the default options the same texts must still load; there such a number becomes an
        // infinity.
        EXPECT_NO_THROW (choc::json::parse (text)) << text;
    }

    // The position is the start of the number: two spaces, the quoted name, the colon and a space
    // take columns 1 to 7 of the second line.
    try { choc::json::parse ("{\n  \"a\": 1e999\n}", strict); }
    catch (const ParseError& e) { EXPECT_EQ (e.lineAndColumn.toString(), "2:8"); }

    // The largest finite double and the smallest one above zero are both in range. strtod may
    // report a range error for tiny results too, so overflow has to be told apart from that.
    EXPECT_EQ (choc::json::parse ("[1.7976931348623157e308, 5e-324]", strict)[0].getFloat64(), 1.7976931348623157e308);
}

// However the values nest, each one is read as it stands: a parsed document
// equals the same value built member by member.
TEST (ChocJSON, DeeplyNestedDocumentsReadLikeFlatOnes)
{
    // The integers are cast to int64_t because that is the type the parser gives them; a plain int
    // would make an int32 and fail the comparison of types at the end.
    auto expected = createObject ({}, "s", "bottom", "n", static_cast<int64_t> (-3), "b", true, "z", Value(), "f", 2.5);
    // Spacing and member order match what the writer produces, so the finished text can be
    // compared with its output directly.
    std::string inner = R"({"s": "bottom", "n": -3, "b": true, "z": null, "f": 2.5})";

    for (int level = 0; level < 500; ++level)
    {
        // Each level puts the value so far between a string and a number. After two levels the
        // text is ["x1", ["x0", {...}, 0], 1]. A parser that lost its place on leaving an inner
        // array would get the number after it wrong.
        auto outer = createEmptyArray();
        outer.addArrayElement ("x" + std::to_string (level));
        outer.addArrayElement (expected);
        outer.addArrayElement (static_cast<int64_t> (level));
        expected = outer;
        inner = "[\"x" + std::to_string (level) + "\", " + inner + ", " + std::to_string (level) + "]";
    }

    auto parsed = choc::json::parse (inner);
    EXPECT_EQ (parsed.getType(), expected.getType());
    EXPECT_EQ (choc::json::toString (parsed), choc::json::toString (expected));
    EXPECT_EQ (choc::json::toString (parsed), inner);
}

TEST (ChocJSON, RoundTripsThroughText)
{
    // None of these holds a float such as 3.0, which would be written as "3" and come back as an
    // integer, so the comparison of types below can be exact.
    const char* docs[] = {
        R"({"a": [1, 2.5, "s", {"b": [true, false, null]}], "c": "\u00e9\n", "d": {"e": [[1, 2], [3, 4]]}})",
        R"([0.1, 1e-7, 123456789012, -6.099999904632568, 3.4028234663852886e38])",
        R"([])",
        R"({})",
    };

    for (auto doc : docs)
    {
        auto once = choc::json::parse (doc);

        for (bool lineBreaks : { false, true })
        {
            auto again = choc::json::parse (choc::json::toString (once, lineBreaks));
            EXPECT_EQ (choc::json::toString (again), choc::json::toString (once)) << doc;
            EXPECT_EQ (again.getType(), once.getType()) << doc;
        }
    }
}

TEST (ChocJSON, RandomlyMutatedDocumentsNeverCrash)
{
    // The seeds are valid documents with the parts that edits break most tellingly: escapes, a
    // surrogate pair, exponents, nesting and line breaks.
    const std::string seeds[] = {
        R"({"parameters": [{"name": "kneeParam", "value": -6.0}], "values": {"k": "v\u00e9", "n": [1, 2, 3e5]}})",
        R"([1, -2.5e-3, "text with \"escapes\" \\ \ud83d\ude00", true, false, null, {"a": {"b": []}}])",
        "{\n  \"view\": {\"src\": \"ui.js\", \"width\": 400, \"height\": 320, \"resizable\": true}\n}",
    };

    // Structural characters, parts of numbers and literals, a zero byte, and the pieces of broken
    // UTF-8 steer the edits towards the parser's decisions.
    const char interesting[] = { '{', '}', '[', ']', '"', '\\', ',', ':', '-', '.', 'e', 'u', '0', '9', ' ', '\n', '\0',
                                 't', 'n', 'f', '\xc3', '\xa9', '\xff', '\x80', '\xf4' };

    std::mt19937 random (20261219);
    int parsed = 0, rejected = 0;

    for (int iteration = 0; iteration < 30000; ++iteration)
    {
        auto text = seeds[random() % std::size (seeds)];
        auto numEdits = 1 + random() % 6;

        // Stops once the text is empty, since a cut at position 0 can remove all of it and a
        // remainder by a size of zero is undefined.
        for (uint32_t i = 0; i < numEdits && ! text.empty(); ++i)
        {
            auto pos = random() % text.size();
            // Half of the characters come from the list above, the other half are arbitrary bytes.
            auto c = random() % 2 ? interesting[random() % std::size (interesting)] : static_cast<char> (random());

            switch (random() % 4)
            {
                case 0:  text[pos] = c; break;
                // May ask for more characters than are left; erase then stops at the end of the
                // string.
                case 1:  text.erase (pos, 1 + random() % 3); break;
                case 2:  text.insert (pos, 1, c); break;
                default: text = text.substr (0, pos); break;
            }
        }

        Value v;

        // A ParseError is the one exception accepted here; any other type leaves the loop and
        // fails the test.
        try
        {
            v = choc::json::parse (text);
            ++parsed;
        }
        catch (const ParseError&)
        {
            ++rejected;
            continue;
        }

        // An edit can leave nothing but white space, which parses to void. That would be written
        // as "null", a bare value that parse() refuses, so the checks below do not apply.
        if (v.isVoid())
            continue;

        // whatever parses must write out and parse back; after one pass (which
        // may turn whole floats into integers) the text is stable, and the
        // binary form gives the same value back
        try
        {
            // For example, -6.0 is read as a float64, written as "-6" and read again as an
            // integer, after which the text stays the same. Odd iterations go through the layout
            // with line breaks, and the second pass below does so each time, so layout must not
            // affect the values.
            auto once = choc::json::toString (choc::json::parse (choc::json::toString (v, (iteration & 1) != 0)));
            auto twice = choc::json::toString (choc::json::parse (once), true);
            EXPECT_EQ (choc::json::toString (choc::json::parse (twice)), once);
            // This compares with v itself and not with the rewritten text, since the binary form
            // has to keep the value as first parsed. The value and its view are each serialised.
            EXPECT_EQ (choc::json::toString (v.serialise().deserialise()), choc::json::toString (v));
            EXPECT_EQ (choc::json::toString (v.getView().serialise().deserialise()), choc::json::toString (v));
        }
        catch (const std::exception& e)
        {
            // Reports the mutated text together with the error, and lets the remaining iterations
            // run.
            ADD_FAILURE() << e.what() << " for " << text;
        }
    }

    // Both counts must be above zero: a parser that refused everything, or accepted everything,
    // would otherwise pass the loop.
    EXPECT_GT (parsed, 0);
    EXPECT_GT (rejected, 0);
}
