/*
 * Checks how BuildSettings parses JSON text, converts members as they are read, clamps ranged
 * values and writes changes back out. Cases enter through fromJSON and are read with a default
 * that shows which path was taken. Setters are judged by the JSON they leave in the public value
 * member.
 */
#include "patch/orlo_BuildSettings.h"
#include "test_locale.h"

#include "choc/text/choc_JSON.h"

using orlo::BuildSettings;

TEST (BuildSettings, BadTextGivesVoidSettingsAndDefaults)
{
    // Empty text, a string holding the byte 0xFF, which is never valid UTF-8, and an unclosed
    // object.
    for (auto text : { std::string(), std::string ("{\"a\": \"\xff\"}"), std::string ("{") })
    {
        auto settings = BuildSettings::fromJSON (text);
        EXPECT_TRUE (settings.value.isVoid());
        EXPECT_EQ (settings.getWithDefault<int> ("sessionID", 0), 0);
        EXPECT_EQ (settings.toJSON(), "");
    }
}

TEST (BuildSettings, ANonObjectReadsAsDefaultsAndIsReplacedBySetters)
{
    auto settings = BuildSettings::fromJSON ("[1, 2]");
    EXPECT_TRUE (settings.value.isArray());
    EXPECT_EQ (settings.getWithDefault<int> ("maxBlockSize", -1), -1);
    EXPECT_EQ (settings.getWithDefault<double> ("frequency", 2.5), 2.5);
    EXPECT_EQ (settings.toJSON(), "");

    // The setter discards the whole array and starts a new object, so nothing of [1, 2] survives.
    settings.setMaxBlockSize (512);
    EXPECT_EQ (choc::json::toString (settings.value), "{\"maxBlockSize\": 512}");
}

TEST (BuildSettings, MembersConvertToTheRequestedType)
{
    // Each text is read twice under the same key. For example, 7.9 stays 7.9 as a double but
    // truncates to 7 as an int, and 1e12 saturates at the largest int. A result of -1 means the
    // default was used.
    struct Case { const char* json; double asDouble; int asInt; };
    const Case cases[] =
    {
        { "{\"k\": \"48000\"}", 48000.0, 48000 },
        { "{\"k\": \"fast\"}",  -1.0,    -1 },
        { "{\"k\": 7.9}",       7.9,     7 },
        { "{\"k\": true}",      1.0,     1 },
        { "{\"k\": [3]}",       -1.0,    -1 },      // an array, not a vector: no conversion
        { "{\"k\": 1e12}",      1e12,    2147483647 },
        { "{\"k\": {}}",        -1.0,    -1 },
        { "{\"j\": 5}",         -1.0,    -1 },
    };

    for (auto& c : cases)
    {
        auto settings = BuildSettings::fromJSON (c.json);
        EXPECT_EQ (settings.getWithDefault<double> ("k", -1.0), c.asDouble) << c.json;
        EXPECT_EQ (settings.getWithDefault<int> ("k", -1), c.asInt) << c.json;
    }
}

TEST (BuildSettings, RangeCheckedFrequency)
{
    // The default 0 lies below the minimum 1, so a result of 0 shows that clamping was skipped,
    // and 1 that it was applied.
    auto read = [] (const char* json) { return BuildSettings::fromJSON (json).getWithRangeCheck<double> ("frequency", 1.0, 1000000.0, 0.0); };

    EXPECT_EQ (read ("{}"), 0.0);
    EXPECT_EQ (read ("{\"frequency\": -3}"), 1.0);
    EXPECT_EQ (read ("{\"frequency\": 5000000}"), 1000000.0);
    EXPECT_EQ (read ("{\"frequency\": 44100}"), 44100.0);
    EXPECT_EQ (read ("{\"frequency\": \"x\"}"), 1.0);   // unconvertible: the default 0, clamped up to 1
    EXPECT_EQ (read ("{\"frequency\": null}"), 1.0);  // present, though void: converted (to the default) and clamped
    EXPECT_EQ (read ("[44100]"), 0.0);                // not an object: the default, unclamped
}

TEST (BuildSettings, SettersReplaceMembersInPlaceAndChain)
{
    auto settings = BuildSettings::fromJSON ("{\"maxBlockSize\": 64.5, \"x\": 1}");
    // Setting the frequency twice must leave one member, and maxBlockSize must keep its place
    // ahead of x.
    settings.setFrequency (44100).setFrequency (44100).setMaxBlockSize (128).setMainProcessor ("Main");

    EXPECT_EQ (choc::json::toString (settings.value),
               "{\"maxBlockSize\": 128, \"x\": 1, \"frequency\": 44100, \"mainProcessor\": \"Main\"}");
    // The stored type changes too: 64.5 gives way to an int32, while the frequency stays a float64
    // although it prints as 44100.
    EXPECT_TRUE (settings.value["maxBlockSize"].isInt32());
    EXPECT_TRUE (settings.value["frequency"].isFloat64());
    EXPECT_EQ (settings.toJSON(), choc::json::toString (settings.value, true));
}

TEST (BuildSettings, NumbersInTextDoNotDependOnTheProcessLocale)
{
    PENTAMOR_WITH_COMMA_DECIMAL_LOCALE (locale);

    // The fraction matters: a parser that expected a decimal comma would stop at the point and
    // give 48000.
    EXPECT_EQ (BuildSettings::fromJSON ("{\"frequency\": 48000.5}").getWithDefault<double> ("frequency", 0), 48000.5);
    EXPECT_EQ (BuildSettings::fromJSON ("{\"frequency\": \"22050.25\"}").getWithDefault<double> ("frequency", 0), 22050.25);
}
