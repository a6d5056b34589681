/*
 * Tests how an endpoint's annotation becomes a parameter's range, step and options, and how values
 * and texts convert into each other. One helper takes parameters from the generated program's
 * details, the other builds them from an annotation written in the test; both go through the
 * endpoint details. Towards text, a value is snapped and clamped before it is formatted. Towards a
 * value, text is matched against the named items first and then read as a number, without snapping
 * or clamping. Floats are compared exactly on purpose, so a change in the rounding steps shows up.
 */
#include "patch/orlo_PatchParameterProperties.h"
#include "test_locale.h"

#include "dsp/Main.h"
#include "choc/text/choc_JSON.h"

#include <cmath>
#include <limits>

using orlo::EndpointDetails;
using orlo::EndpointDetailsList;
using orlo::PatchParameterProperties;

namespace
{
    // The ID must name an input of the program: the expectation reports a missing one by name, but
    // the endpoint is used afterwards all the same.
    PatchParameterProperties patchParameter (const char* endpointID)
    {
        auto details = choc::json::parse (std::string_view (performer::Main::programDetailsJSON, performer::Main::programDetailsLength));
        auto inputs = EndpointDetailsList::fromJSON (details["inputs"], true);
        auto* e = inputs.findEndpoint (orlo::EndpointID::create (endpointID));
        EXPECT_NE (e, nullptr) << endpointID;
        return PatchParameterProperties (*e);
    }

    // The annotation is pasted in as JSON text and must be valid by itself. The endpoint is a
    // float with the ID "p", which later serves as the name when the annotation gives none.
    PatchParameterProperties parameter (const std::string& annotation, const char* kind = "event")
    {
        auto e = EndpointDetails::fromJSON (choc::json::parse (std::string ("{\"endpointID\": \"p\", \"endpointType\": \"") + kind
                                                                 + "\", \"dataType\": {\"type\": \"float32\"}, \"annotation\": " + annotation + "}"), true);
        return PatchParameterProperties (e);
    }

    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
}

// The option count is 2 for booleans and 0 for the rest. Oversampling has a step of 1 but is not
// marked discrete, so its steps do not count as options.
TEST (ParameterProperties, ThePatchParametersReadTheirAnnotations)
{
    struct Case { const char* id; const char* name; const char* unit; float min, max, step, init; bool isEvent, boolean, automatable; uint32_t options; };
    const Case cases[] =
    {
        { "inputGainParam",   "Gain",              "dB", -24, 24,  0.1f, 0, true,  false, true,  0 },
        { "kneeParam",        "Knee",              "dB", -16, 0,   0.1f, 0, true,  false, true,  0 },
        { "outputGainParam",  "Output",            "dB", -24, 24,  0.1f, 0, true,  false, true,  0 },
        { "bypass",           "Bypass",            "",   0,   1,   0,    0, false, true,  true,  2 },
        { "oversampling",     "Oversampling",      "x",  1,   256, 1,    8, true,  false, false, 0 },
        { "gainCompensation", "Gain compensation", "",   0,   1,   0,    0, false, true,  false, 2 },
        { "diff",             "Diff",              "",   0,   1,   0,    0, false, true,  false, 2 },
    };

    for (auto& c : cases)
    {
        auto p = patchParameter (c.id);
        EXPECT_EQ (p.endpointID, c.id);
        EXPECT_EQ (p.name, c.name);
        EXPECT_EQ (p.unit, c.unit);
        EXPECT_EQ (p.group, "");
        EXPECT_EQ (p.minValue, c.min) << c.id;
        EXPECT_EQ (p.maxValue, c.max) << c.id;
        EXPECT_EQ (p.step, c.step) << c.id;
        EXPECT_EQ (p.defaultValue, c.init) << c.id;
        EXPECT_EQ (p.isEvent, c.isEvent) << c.id;
        EXPECT_EQ (p.boolean, c.boolean) << c.id;
        EXPECT_EQ (p.automatable, c.automatable) << c.id;
        EXPECT_FALSE (p.hidden);
        EXPECT_FALSE (p.discrete);
        EXPECT_EQ (p.rampFrames, 0u);
        EXPECT_TRUE (p.valueStrings.empty());
        EXPECT_EQ (p.getNumDiscreteOptions(), c.options) << c.id;
    }
}

// The value is rounded to whole steps and multiplied back in float: 3.14 is 31 steps of 0.1f,
// which prints as 3.1000001, while 27 steps print as 2.7. A half step rounds away from zero, so
// 0.05 gives 0.1. Values outside the range print as its nearest end.
TEST (ParameterProperties, ValueTextsOfThePatchParameters)
{
    struct Case { const char* id; float value; const char* text; };
    const Case cases[] =
    {
        { "inputGainParam", 3.14f, "3.1000001" }, { "inputGainParam", 2.72f, "2.7" },   { "inputGainParam", 0.05f, "0.1" },
        { "inputGainParam", -30,   "-24.0" },     { "inputGainParam", 24,    "24.0" },  { "inputGainParam", -0.04f, "-0.0" },
        { "outputGainParam", 3.14f, "3.1000001" }, { "outputGainParam", -0.04f, "-0.0" },
        { "kneeParam", -3.33f, "-3.3" },          { "kneeParam", 0.5f, "0.0" },          { "kneeParam", -20, "-16.0" },
        { "bypass", 0.4f, "0.0" },                { "bypass", 0.5f, "1.0" },             { "bypass", -3, "0.0" }, { "bypass", 7, "1.0" },
        { "oversampling", 7.6f, "8.0" },          { "oversampling", 1000, "256.0" },
    };

    for (auto& c : cases)
        EXPECT_EQ (patchParameter (c.id).getValueAsString (c.value), c.text) << c.id << " " << c.value;

    auto gain = patchParameter ("inputGainParam");
    // The expected value is written as a product because 31 * 0.1f is not the same float as 3.1f.
    EXPECT_EQ (gain.snapAndConstrainValue (3.14f), 31 * 0.1f);
    // Negative zero compares equal to zero, so only the sign bit can show that the sign survives
    // the rounding.
    EXPECT_TRUE (std::signbit (gain.snapAndConstrainValue (-0.04f)));

    auto bypass = patchParameter ("bypass");
    EXPECT_EQ (bypass.snapAndConstrainValue (0.4f), 0.0f);
    EXPECT_EQ (bypass.snapAndConstrainValue (0.5f), 1.0f);
}

TEST (ParameterProperties, TextToValue)
{
    auto gain = patchParameter ("inputGainParam");
    // Leading blanks are skipped and whatever follows the number, here the unit, is ignored.
    EXPECT_EQ (gain.getStringAsValue ("  -6.5 dB \t"), -6.5f);
    EXPECT_EQ (gain.getStringAsValue ("100"), 100.0f);           // neither snapped nor clamped
    EXPECT_EQ (gain.getStringAsValue ("1e1"), 10.0f);
    EXPECT_FALSE (gain.getStringAsValue ("Gain").has_value());
    EXPECT_FALSE (gain.getStringAsValue ("").has_value());
    // Beyond double range there is no value at all, unlike the next case, which fits a double and
    // only becomes infinite as a float.
    EXPECT_FALSE (gain.getStringAsValue ("1e400").has_value());
    EXPECT_EQ (gain.getStringAsValue ("1e300"), infinity);            // in double range, beyond float: infinite, no UB
    EXPECT_TRUE (std::isnan (*gain.getStringAsValue ("nan")));

    auto bypass = patchParameter ("bypass");
    EXPECT_EQ (bypass.getStringAsValue ("1"), 1.0f);
    // A boolean without named items reads numbers only, so the word is not understood.
    EXPECT_FALSE (bypass.getStringAsValue ("true").has_value());
}

TEST (ParameterProperties, TextToValueIgnoresTheProcessLocale)
{
    // Under a locale with a decimal comma, a locale-dependent reader would stop at the point and
    // give -6, and a printer would write a comma.
    PENTAMOR_WITH_COMMA_DECIMAL_LOCALE (locale);
    EXPECT_EQ (patchParameter ("inputGainParam").getStringAsValue (" -6.5 dB "), -6.5f);
    EXPECT_EQ (patchParameter ("inputGainParam").getValueAsString (3.14f), "3.1000001");
}

TEST (ParameterProperties, ValueStringItems)
{
    // Items without a range get the range 0 to the number of items less one, so each item's index
    // is its value.
    auto offOn = parameter (R"({"text": "Off|On"})");
    EXPECT_EQ (offOn.minValue, 0.0f);
    EXPECT_EQ (offOn.maxValue, 1.0f);
    EXPECT_EQ (offOn.getNumDiscreteOptions(), 2u);
    EXPECT_EQ (offOn.getValueAsString (0.7f), "On");
    EXPECT_EQ (offOn.getValueAsString (0.2f), "Off");
    EXPECT_EQ (offOn.getStringAsValue ("  on "), 1.0f);
    EXPECT_EQ (offOn.getStringAsValue ("OFF"), 0.0f);
    EXPECT_EQ (offOn.getStringAsValue ("0.25"), 0.25f);           // no item matched: read as a number

    // A minimum without a maximum is ignored when there are items: the three names still span 0 to
    // 2.
    auto lowMidHigh = parameter (R"({"text": "Low|Mid|High", "min": 10})");
    EXPECT_EQ (lowMidHigh.minValue, 0.0f);
    EXPECT_EQ (lowMidHigh.maxValue, 2.0f);
    EXPECT_EQ (lowMidHigh.getValueAsString (1.2f), "Mid");

    // With both ends given, the items are spread evenly over the range, at 10, 15 and 20. For 16
    // the position is 0.6 * 3 = 1.8, which is item 1, so 15. The quotes around the list are not
    // part of the items.
    auto ranged = parameter (R"({"text": "\"A|B|C\"", "min": 10, "max": 20})");
    EXPECT_EQ (ranged.valueStrings, (std::vector<std::string> { "A", "B", "C" }));
    EXPECT_EQ (ranged.minValue, 10.0f);
    EXPECT_EQ (ranged.snapAndConstrainValue (16), 15.0f);
    EXPECT_EQ (ranged.getStringAsValue ("c"), 20.0f);

    // A separator at the end adds no item, whereas an empty item in the middle is kept, as it
    // holds an index of its own. Blanks around an item do not hinder a match.
    EXPECT_EQ (parameter (R"({"text": "Off|On|"})").valueStrings, (std::vector<std::string> { "Off", "On" }));
    EXPECT_EQ (parameter (R"({"text": "a||b"})").valueStrings, (std::vector<std::string> { "a", "", "b" }));
    EXPECT_EQ (parameter (R"({"text": " Slow | Fast "})").getStringAsValue ("fast"), 1.0f);

    // Upper-case bytes beyond ASCII are compared as they are, never through a signed tolower.
    auto accented = parameter (R"({"text": "\u00c9t\u00e9|Hiver"})");
    EXPECT_EQ (accented.getStringAsValue ("HIVER"), 1.0f);
    // Only the ASCII letter differs in case here, so it matches. In the next line the first
    // accented letter differs in its bytes, and the text is no number either, so there is no
    // value.
    EXPECT_EQ (accented.getStringAsValue ("\xC3\x89T\xC3\xA9"), 0.0f);
    EXPECT_FALSE (accented.getStringAsValue ("\xC3\xA9t\xC3\xA9").has_value());

    // The number of items takes precedence over the two options of a boolean. A text with a format
    // specifier is not a list of items, so the one below stays at two.
    auto boolWithItems = parameter (R"({"text": "No|Maybe|Yes", "boolean": true})");
    EXPECT_EQ (boolWithItems.getNumDiscreteOptions(), 3u);
    auto boolWithFormat = parameter (R"({"text": "%d!", "boolean": true})");
    EXPECT_EQ (boolWithFormat.getNumDiscreteOptions(), 2u);
    EXPECT_EQ (boolWithFormat.getValueAsString (0.9f), "1!");
    EXPECT_EQ (boolWithFormat.getValueAsString (0.1f), "0!");
}

// The digits are padded to the width without counting the sign, so -5 with a width of 3 gives
// -005. Integers round halves away from zero, while decimals are cut off: 2.567 with two places
// gives 2.56. A width without a leading zero pads nothing. Specifiers that are not understood stay
// in the text as they are.
TEST (ParameterProperties, FormatStrings)
{
    struct Case { const char* format; float value; const char* text; };
    const Case cases[] =
    {
        { "%+d dB", -3.4f, "-3 dB" }, { "%+d dB", 2.5f, "+3 dB" }, { "%+d dB", 0, "+0 dB" },
        { "%03d", 5, "005" },         { "%03d", -5, "-005" },      { "%03d", 1234, "1234" },
        { "%+04d", -5, "-0005" },     { "%+04d", 5, "+0005" },     { "%4d", 5, "5" },
        { "%d", -0.3f, "-0" },        { "%d", 2.5f, "3" },         { "%d", 0.49999997f, "0" },
        { "%f", 3, "3" },             { "%f", 2.5f, "2.5" },       { "%2f", 2.567f, "2.56" },  { "%1f", 3, "3.0" },
        { "%5.2f", 1, "%5.2f" },      { "%%", 1, "%%" },           { "50%", 1, "50%" },
        { "%x%d", 7, "%x7" },         { "\xC3\xA9 %d \xE2\x82\xAC", 7, "\xC3\xA9 7 \xE2\x82\xAC" },
        { "%d", 1e20f, "100000002004087734272" },                   // beyond int64: written in full
        { "%d", notANumber, "nan" },         { "%+d", -infinity, "-inf" },
        { "%099999999999999999999d", 1, nullptr },                  // padding is capped, not allocated without bound
    };

    // A null text marks the case where only the length is limited, since the exact padding is not
    // laid down here.
    for (auto& c : cases)
    {
        auto text = PatchParameterProperties::parseFormatString (std::string_view (c.format), c.value);

        if (c.text != nullptr)
            EXPECT_EQ (text, c.text) << c.format << " " << c.value;
        else
            EXPECT_LE (text.size(), 300u);
    }

    // The overload for UTF-8 pointers must give the same text as the one for string views.
    EXPECT_EQ (PatchParameterProperties::parseFormatString (choc::text::UTF8Pointer ("%+d dB"), 2.5f), "+3 dB");

    // The range has no step, so 440.4 is rounded by the format alone. Reading back takes the
    // number and passes over the unit.
    auto formatted = parameter (R"({"text": "%d Hz", "min": 0, "max": 1000})");
    EXPECT_EQ (formatted.getValueAsString (440.4f), "440 Hz");
    EXPECT_EQ (formatted.getStringAsValue ("440 Hz"), 440.0f);
}

TEST (ParameterProperties, SnappingBinsStepsAndClamping)
{
    // Five options share the range in equal bins 0.4 wide, and the bin picks the option: 0.39 is
    // in bin 0, 0.45 in bin 1, giving 0.5, and 1.2 in bin 3, giving 1.5. This is not rounding to
    // the nearest option, which would turn 0.39 into 0.5. The upper end itself would fall in a
    // sixth bin and must be held to the last.
    auto fiveOptions = parameter (R"({"min": 0, "max": 2, "step": 0.5, "discrete": true})");
    ASSERT_EQ (fiveOptions.getNumDiscreteOptions(), 5u);

    struct Case { float in, out; };
    for (auto c : { Case { 0.45f, 0.5f }, Case { 0.39f, 0.0f }, Case { 2.0f, 2.0f }, Case { 1.99f, 2.0f },
                    Case { -5, 0 }, Case { 5, 2 }, Case { 1.2f, 1.5f }, Case { infinity, 2 }, Case { -infinity, 0 } })
        EXPECT_EQ (fiveOptions.snapAndConstrainValue (c.in), c.out) << c.in;

    EXPECT_EQ (fiveOptions.snapAndConstrainValue (notANumber), 0.0f);    // NaN takes the first option

    EXPECT_EQ (parameter (R"({"min": 0, "max": 1, "step": 0.25, "discrete": true})").getNumDiscreteOptions(), 5u);

    // A step wider than the range leaves no options, so snapping falls back to the step grid: 0.9
    // / 2 rounds to 0, while 1.0 / 2 rounds up to one step, 2, which is clamped to 1.
    auto coarse = parameter (R"({"min": 0, "max": 1, "step": 2, "discrete": true})");
    EXPECT_EQ (coarse.getNumDiscreteOptions(), 0u);
    EXPECT_EQ (coarse.snapAndConstrainValue (0.9f), 0.0f);
    EXPECT_EQ (coarse.snapAndConstrainValue (1.0f), 1.0f);

    // The quotient of range and step is about 1e60, far beyond an integer, so the count stops at
    // 2147483647. The ends of the range must still be reached exactly.
    auto huge = parameter (R"({"min": 0, "max": 1e30, "step": 1e-30, "discrete": true})");
    EXPECT_EQ (huge.getNumDiscreteOptions(), 0x7fffffffu);
    EXPECT_EQ (huge.snapAndConstrainValue (1e30f), 1e30f);
    EXPECT_EQ (huge.snapAndConstrainValue (-1), 0.0f);

    // Steps are counted from zero and not from the minimum: 0.26 becomes three steps, 0.3, and
    // 0.01 becomes zero, which is then clamped up to 0.05. Without discrete options NaN is passed
    // through.
    auto gridAtZero = parameter (R"({"min": 0.05, "max": 1, "step": 0.1})");
    EXPECT_EQ (gridAtZero.snapAndConstrainValue (0.26f), 0.3f);
    EXPECT_EQ (gridAtZero.snapAndConstrainValue (0.01f), 0.05f);
    EXPECT_TRUE (std::isnan (gridAtZero.snapAndConstrainValue (notANumber)));
    EXPECT_EQ (gridAtZero.snapAndConstrainValue (infinity), 1.0f);

    auto tinyStep = parameter (R"({"min": -1e38, "max": 1e38, "step": 1e-38})");
    EXPECT_EQ (tinyStep.snapAndConstrainValue (3e38f), 1e38f);    // value / step overflows to infinity, then clamps

    // With a range of no width, a position in it cannot be found by dividing by the width. Plain,
    // stepped, boolean and itemised parameters must all still give the one possible value.
    for (auto annotation : { R"({"min": 3, "max": 3})", R"({"min": 3, "max": 3, "step": 1})",
                             R"({"min": 3, "max": 3, "boolean": true})", R"({"min": 3, "max": 3, "text": "a|b"})" })
    {
        auto flat = parameter (annotation);

        for (float v : { -100.0f, 3.0f, 100.0f, infinity })
            EXPECT_EQ (flat.snapAndConstrainValue (v), 3.0f) << annotation << " " << v;

        // Only the absence of an exception is tested here, not the text.
        EXPECT_NO_THROW (flat.getValueAsString (notANumber));
        EXPECT_NO_THROW (flat.getValueAsString (50));
    }
}

TEST (ParameterProperties, AnnotationDefaultsAndErrors)
{
    // An empty annotation gives the endpoint ID as the name, the range 0 to 1, and the minimum as
    // the default value.
    auto plain = parameter ("{}", "value");
    EXPECT_EQ (plain.name, "p");
    EXPECT_EQ (plain.minValue, 0.0f);
    EXPECT_EQ (plain.maxValue, 1.0f);
    EXPECT_EQ (plain.defaultValue, 0.0f);
    EXPECT_FALSE (plain.isEvent);
    EXPECT_TRUE (plain.automatable);
    EXPECT_EQ (plain.getValueAsString (0.25f), "0.25");

    // Members of the wrong type fall back or are converted: text is read for its leading number,
    // so "-3dB" gives -3, while the array leaves the maximum at 1. The unreadable default becomes
    // the minimum, -3. A negative ramp is raised to 0, and numbers and strings are accepted as
    // flags.
    auto odd = parameter (R"({"name": 5, "min": "-3dB", "max": [1], "init": "x", "rampFrames": -20, "hidden": 1, "group": "G",
                              "automatable": "0", "discrete": "true"})");
    EXPECT_EQ (odd.name, "p");
    EXPECT_EQ (odd.minValue, -3.0f);
    EXPECT_EQ (odd.maxValue, 1.0f);
    EXPECT_EQ (odd.defaultValue, -3.0f);
    EXPECT_EQ (odd.rampFrames, 0u);
    EXPECT_TRUE (odd.hidden);
    EXPECT_EQ (odd.group, "G");
    EXPECT_FALSE (odd.automatable);
    EXPECT_TRUE (odd.discrete);

    // Too long a ramp is limited to the largest signed 32-bit value.
    EXPECT_EQ (parameter (R"({"rampFrames": 1e12})").rampFrames, 2147483647u);

    // An absent annotation differs from an empty one: the constructor throws, so callers must
    // check for an annotation or catch the error.
    auto noAnnotation = EndpointDetails::fromJSON (choc::json::parse (R"({"endpointID": "p", "endpointType": "value", "dataType": {"type": "bool"}})"), true);

    try { PatchParameterProperties p (noAnnotation); FAIL(); }
    catch (const choc::value::Error& e) { EXPECT_STREQ (e.what(), "This type is not an object"); }
}
