/*
 * Pins the endpoint table of Main from two sides: the lookup from name to handle, and the JSON
 * text that describes the endpoints. The text is checked from coarse to fine: first its length and
 * line count, then the order and uniqueness of the endpoint IDs, then a full syntax parse, and at
 * the end the exact text of each endpoint's object. The parser is a small recursive-descent
 * checker that moves one cursor through the text and builds no values. The tests share no state,
 * so they can run in any order.
 */
#include "dsp/Main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

using performer::Main;

namespace
{
    /// A strict JSON syntax check (RFC 8259 grammar, no extensions).
    struct JsonChecker
    {
        // A view, not a copy: the checked text must outlive the checker.
        std::string_view t;
        // The cursor moves forward only. After a failed rule it is not put back, so a false result
        // has to be passed straight up, as the callers here do.
        size_t p = 0;

        void ws()            { while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t')) ++p; }
        // Skips whitespace even when the character then does not match, which is harmless because
        // JSON allows whitespace around its punctuation.
        bool eat (char c)    { ws(); if (p < t.size() && t[p] == c) { ++p; return true; } return false; }
        // Skips no whitespace itself, and substr throws if p is beyond the end, so value() does
        // both checks first.
        bool literal (std::string_view w) { if (t.substr (p, w.size()) == w) { p += w.size(); return true; } return false; }

        // Accepts a quoted string and leaves p behind the closing quote. Raw control characters
        // below 0x20 fail; the cast keeps bytes above 0x7F from counting as negative.
        bool string()
        {
            if (! eat ('"')) return false;
            while (p < t.size() && t[p] != '"')
            {
                if (static_cast<unsigned char> (t[p]) < 0x20) return false;
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string.
                if (t[p] == '\\') ++p;
                ++p;
            }
            // The loop also ends when the text runs out; then there is no closing quote and the
            // result is false.
            return p++ < t.size();
        }

        bool number()
        {
            size_t start = p;
            if (p < t.size() && t[p] == '-') ++p;
            if (p >= t.size() || ! std::isdigit (static_cast<unsigned char> (t[p]))) return false;
            // A leading zero stands alone. In [01] the number ends after 0, and the array rule
            // then finds 1 where it needs a comma or bracket, so the text is rejected.
            if (t[p] == '0') ++p; else while (p < t.size() && std::isdigit (static_cast<unsigned char> (t[p]))) ++p;
            // A point needs at least one digit after it: d marks where the digits should start,
            // and p still being there means there were none.
            if (p < t.size() && t[p] == '.') { ++p; size_t d = p; while (p < t.size() && std::isdigit (static_cast<unsigned char> (t[p]))) ++p; if (d == p) return false; }
            if (p < t.size() && (t[p] == 'e' || t[p] == 'E'))
            {
                ++p;
                if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
                size_t d = p; while (p < t.size() && std::isdigit (static_cast<unsigned char> (t[p]))) ++p;
                if (d == p) return false;
            }
            return p > start;
        }

        // Chooses the rule by the first character and recurses for members and elements, so the
        // nesting depth of the text is the depth of the call stack.
        bool value()
        {
            ws();
            if (p >= t.size()) return false;
            char c = t[p];
            if (c == '{')
            {
                ++p;
                if (eat ('}')) return true;
                do { ws(); if (! string() || ! eat (':') || ! value()) return false; } while (eat (','));
                return eat ('}');
            }
            if (c == '[')
            {
                ++p;
                if (eat (']')) return true;
                // After a comma another value has to follow. In [1, 2,] the last round meets the
                // bracket, falls through to number() and fails.
                do { if (! value()) return false; } while (eat (','));
                return eat (']');
            }
            if (c == '"') return string();
            if (literal ("true") || literal ("false") || literal ("null")) return true;
            return number();
        }

        // The cursor must reach the exact end, so a valid value followed by other text fails.
        bool document()      { bool ok = value(); ws(); return ok && p == t.size(); }
    };
}

TEST (Endpoints, LookupGivesEveryHandleAndRejectsNearMisses)
{
    const char* ids[] = { "in", "inputGainParam", "kneeParam", "outputGainParam", "oversampling",
                          "gainCompensation", "bypass", "diff", "truePeakReset", "out", "waveformEvent",
                          "distortionLevelEvent", "rmsDifferenceEvent", "truePeakEvent", "console" };

    // Handles count from 1 in the order of the list, so "in" is 1 and "console" is 15. That leaves
    // 0 free to mean that no endpoint has the name.
    for (uint32_t i = 0; i < 15; ++i)
        EXPECT_EQ (Main::getEndpointHandleForName (ids[i]), i + 1) << ids[i];

    // Near misses cover changed case, a missing or added ending, a trailing space and the empty
    // name.
    for (auto bad : { "In", "outputGain", "", "in ", "truePeakResetX", "truePeak", "consolE", "x" })
        EXPECT_EQ (Main::getEndpointHandleForName (bad), 0u) << '"' << bad << '"';

    // A name with an embedded zero byte is not the shorter ID.
    EXPECT_EQ (Main::getEndpointHandleForName (std::string_view ("in\0", 3)), 0u);
}

TEST (Endpoints, ProgramDetailsTextHasTheFixedShape)
{
    std::string_view text (Main::programDetailsJSON);
    EXPECT_EQ (text.size(), 4030u);
    EXPECT_EQ (std::count (text.begin(), text.end(), '\n'), 200);
    EXPECT_EQ (text.front(), '{');
    EXPECT_EQ (text.back(), '}');
    EXPECT_EQ (text.substr (0, 31), "{\n  \"mainProcessor\": \"Main\",\n  ");

    // Every endpoint appears once, in handle order, inputs before outputs.
    const char* ids[] = { "in", "inputGainParam", "kneeParam", "outputGainParam", "oversampling",
                          "gainCompensation", "bypass", "diff", "truePeakReset", "out", "waveformEvent",
                          "distortionLevelEvent", "rmsDifferenceEvent", "truePeakEvent", "console" };
    // Position of the previous key; each key has to lie behind it, which proves the order.
    size_t last = 0;
    auto outputsAt = text.find ("\"outputs\": [");
    ASSERT_NE (outputsAt, std::string_view::npos);

    for (int i = 0; i < 15; ++i)
    {
        // The closing quote is part of the key, so the search for "in" cannot stop at
        // "inputGainParam".
        auto key = std::string ("\"endpointID\": \"") + ids[i] + "\"";
        auto at = text.find (key);
        ASSERT_NE (at, std::string_view::npos) << ids[i];
        EXPECT_GT (at, last) << ids[i];
        EXPECT_EQ (text.find (key, at + 1), std::string_view::npos) << ids[i];
        // Indices 0 to 8 are the inputs and 9 ("out") onwards the outputs, so a key lies behind
        // the outputs heading exactly when i is at least 9.
        EXPECT_EQ (at > outputsAt, i >= 9) << ids[i];
        last = at;
    }

    // Cuts out one endpoint's object by indentation: its brace stands four spaces in, while nested
    // ones stand deeper and do not match. An unknown ID would make substr throw; the loop above
    // has already asserted that these exist.
    auto objectOf = [&] (const char* id)
    {
        auto at = text.find (std::string ("\"endpointID\": \"") + id + "\"");
        auto end = text.find ("\n    }", at);
        return text.substr (at, end - at);
    };

    auto oversampling = objectOf ("oversampling");
    // The comma closes the number, so 80 would not pass for 8.
    EXPECT_NE (oversampling.find ("\"init\": 8,"), std::string_view::npos);
    EXPECT_NE (oversampling.find ("\"automatable\": false"), std::string_view::npos);
    EXPECT_NE (oversampling.find ("\"max\": 256,"), std::string_view::npos);
    EXPECT_NE (objectOf ("inputGainParam").find ("\"step\": 0.1,"), std::string_view::npos);
    EXPECT_EQ (objectOf ("truePeakReset").find ("\"purpose\""), std::string_view::npos);
    EXPECT_NE (objectOf ("in").find ("\"numAudioChannels\": 2"), std::string_view::npos);
    EXPECT_NE (objectOf ("console").find ("\"purpose\": \"console\""), std::string_view::npos);
    EXPECT_EQ (objectOf ("waveformEvent").find ("\"purpose\""), std::string_view::npos);

    EXPECT_TRUE (JsonChecker { text }.document());
    EXPECT_FALSE (JsonChecker { "{\"a\": [1, 2,]}" }.document());   // the checker is strict

    // Braces and brackets balance.
    int depth = 0, minDepth = 0;
    for (char c : text)
    {
        if (c == '{' || c == '[') ++depth;
        // The decrement happens inside the call, so minDepth sees the new depth. It drops below 0
        // if a closing bracket comes before its opening one, which a final depth of 0 alone would
        // not show.
        if (c == '}' || c == ']') minDepth = std::min (minDepth, --depth);
    }
    EXPECT_EQ (depth, 0);
    EXPECT_EQ (minDepth, 0);
}

TEST (Endpoints, EveryEndpointObjectHasItsTypeAnnotationAndPurpose)
{
    // One row per endpoint: kind, the data type's text, the annotation's
    // members in their order (empty: none) and the members after it.
    struct Row { const char* id; const char* kind; const char* dataType; const char* annotation; const char* tail; };
    // These fragments carry the line breaks and indentation they have inside an endpoint object,
    // because the comparison is character for character.
    const char* f32 = "{\n        \"type\": \"float32\"\n      }";
    const char* stereo = "{\n        \"type\": \"vector\",\n        \"element\": {\n          \"type\": \"float32\"\n        },\n        \"size\": 2\n      }";
    const char* waveform = "{\n        \"type\": \"object\",\n        \"class\": \"Event\",\n        \"members\": {\n"
                           "          \"min\": {\n            \"type\": \"float32\"\n          },\n"
                           "          \"max\": {\n            \"type\": \"float32\"\n          },\n"
                           "          \"clippedMin\": {\n            \"type\": \"float32\"\n          },\n"
                           "          \"clippedMax\": {\n            \"type\": \"float32\"\n          }\n        }\n      }";
    const char* i32 = "{\n        \"type\": \"int32\"\n      }";
    const char* boolean = "{\n        \"type\": \"bool\"\n      }";
    const char* param = ",\n      \"purpose\": \"parameter\"";

    const Row rows[] = {
        { "in", "stream", stereo, "", ",\n      \"purpose\": \"audio in\",\n      \"numAudioChannels\": 2" },
        { "inputGainParam", "event", f32, "\"name\": \"Gain\", \"unit\": \"dB\", \"min\": -24, \"max\": 24, \"step\": 0.1, \"init\": 0, \"automatable\": true", param },
        { "kneeParam", "event", f32, "\"name\": \"Knee\", \"unit\": \"dB\", \"min\": -16, \"max\": 0, \"step\": 0.1, \"init\": 0, \"automatable\": true", param },
        { "outputGainParam", "event", f32, "\"name\": \"Output\", \"unit\": \"dB\", \"min\": -24, \"max\": 24, \"step\": 0.1, \"init\": 0, \"automatable\": true", param },
        { "oversampling", "event", i32, "\"name\": \"Oversampling\", \"unit\": \"x\", \"min\": 1, \"max\": 256, \"step\": 1, \"init\": 8, \"automatable\": false", param },
        { "gainCompensation", "value", boolean, "\"name\": \"Gain compensation\", \"boolean\": true, \"init\": false, \"automatable\": false", param },
        { "bypass", "value", boolean, "\"name\": \"Bypass\", \"boolean\": true, \"init\": false, \"automatable\": true", param },
        { "diff", "value", boolean, "\"name\": \"Diff\", \"boolean\": true, \"init\": false, \"automatable\": false", param },
        { "truePeakReset", "event", i32, "", "" },
        { "out", "stream", stereo, "", ",\n      \"purpose\": \"audio out\",\n      \"numAudioChannels\": 2" },
        { "waveformEvent", "event", waveform, "", "" },
        { "distortionLevelEvent", "event", f32, "", "" },
        { "rmsDifferenceEvent", "event", f32, "", "" },
        { "truePeakEvent", "event", f32, "", "" },
        { "console", "event", "{\n        \"type\": \"string\"\n      }", "", ",\n      \"purpose\": \"console\"" },
    };

    std::string_view text (Main::programDetailsJSON);

    for (auto& r : rows)
    {
        SCOPED_TRACE (r.id);
        std::string expected = std::string ("{\n      \"endpointID\": \"") + r.id + "\",\n      \"endpointType\": \""
                               + r.kind + "\",\n      \"dataType\": " + r.dataType;

        // Without an annotation the tail directly follows the data type, so an unexpected
        // annotation in the text breaks the match.
        if (*r.annotation != 0)
        {
            // The row lists the members on one line; the text has one per line.
            std::string members (r.annotation), block;
            size_t start = 0;
            while (start < members.size())
            {
                // A member ends at a comma, space and quote. For "name": "Gain", "unit": "dB" the
                // comma is at 14 and the next member starts at 16, with its quote kept.
                auto comma = members.find (", \"", start);
                auto end = comma == std::string::npos ? members.size() : comma;
                block += (block.empty() ? "" : ",\n") + std::string ("        ") + members.substr (start, end - start);
                start = comma == std::string::npos ? members.size() : comma + 2;
            }
            expected += ",\n      \"annotation\": {\n" + block + "\n      }";
        }

        // The closing brace right after the tail makes the match complete: an extra member
        // anywhere in the object would fail.
        expected += std::string (r.tail) + "\n    }";
        EXPECT_NE (text.find (expected), std::string_view::npos) << expected;
    }
}
