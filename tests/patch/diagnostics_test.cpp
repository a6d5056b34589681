/*
 * Checks how diagnostics travel from JSON text to readable output. Messages are loaded singly or
 * into a DiagnosticMessageList, with odd fields falling back to defaults, and are then printed
 * with a location prefix and a caret under the offending column. The location and caret cases fill
 * in a FullCodeLocation directly, so they do not depend on the JSON loading; the last test runs
 * the whole path from text to printed list.
 */
#include "patch/orlo_DiagnosticMessage.h"

#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

using orlo::DiagnosticMessage;
using orlo::DiagnosticMessageList;
using orlo::FullCodeLocation;

TEST (Diagnostics, AddFromJSONStringReportsWhetherItAddedAnError)
{
    // result is true when the call added no error, even if it added nothing at all. In the sixth
    // row 3 and "b" are skipped, leaving two messages; "a" has no severity and so counts as an
    // error, giving false. "Warning" with a capital is not recognised and is an error too.
    struct Case { const char* json; size_t added; bool result; };
    const Case cases[] =
    {
        { R"([{"message": "w", "severity": "warning"}, {"message": "e"}])",                           2, false },
        { R"([{"message": "w", "severity": "warning"}, {"message": "n", "severity": "note"}])",       2, true },
        { R"([42])",                                                                                  0, true },
        { R"({"text": "no message"})",                                                                0, true },
        { R"({"message": "x", "severity": "Warning"})",                                               1, false },
        { R"([{"message": "a"}, 3, "b", {"message": "c", "severity": "note"}])",                      2, false },
        { R"({"message": null, "severity": "note"})",                                                 1, true },
        { "",                                                                                         0, true },
        { R"("a plain string")",                                                                      0, true },
        { "42",                                                                                       0, true },
        { "null",                                                                                     0, true },
        { " true ",                                                                                   0, true },
    };

    for (auto& c : cases)
    {
        DiagnosticMessageList list;
        // An error already in the list must not affect the result, which concerns only what this
        // call adds. It also accounts for the 1 in the expected size.
        list.addError ("earlier error");
        EXPECT_EQ (list.addFromJSONString (c.json), c.result) << c.json;
        EXPECT_EQ (list.size(), 1 + c.added) << c.json;
    }
}

TEST (Diagnostics, BadTextThrowsAndLeavesTheListUnchanged)
{
    DiagnosticMessageList list;
    // Malformed text throws, unlike the empty text above, which is accepted and adds nothing.
    EXPECT_THROW (list.addFromJSONString ("{"), choc::json::ParseError);
    EXPECT_THROW (list.addFromJSONString ("nul"), choc::json::ParseError);
    EXPECT_THROW (list.addFromJSONString ("[{\"message\": \"\xff\"}]"), choc::json::ParseError);
    EXPECT_TRUE (list.empty());
}

TEST (Diagnostics, MessagesReadEveryFieldWithSafeDefaults)
{
    DiagnosticMessage m;
    // The column is given as the string "7" and still reads as a number; the unknown member
    // "other" is ignored.
    ASSERT_TRUE (m.loadFromJSON (choc::json::parse (R"({"message": "bad", "fileName": "a.orlo", "sourceLine": "x = 1;",
                                                        "lineNumber": 3, "columnNumber": "7", "severity": "note",
                                                        "category": "runtime", "other": 1})")));
    EXPECT_EQ (m.description, "bad");
    EXPECT_EQ (m.location.fileName, "a.orlo");
    EXPECT_EQ (m.location.sourceLine, "x = 1;");
    EXPECT_EQ (m.location.lineAndColumn.line, 3u);
    EXPECT_EQ (m.location.lineAndColumn.column, 7u);
    EXPECT_EQ (m.severity, DiagnosticMessage::note);
    EXPECT_EQ (m.category, DiagnosticMessage::runtime);

    DiagnosticMessage odd;
    // The message member is present, so loading succeeds although 5 is not a string and leaves the
    // description empty. "Compile" matches no category because of its capital.
    ASSERT_TRUE (odd.loadFromJSON (choc::json::parse (R"({"message": 5, "fileName": [], "lineNumber": -4, "columnNumber": 1e300, "category": "Compile"})")));
    EXPECT_EQ (odd.description, "");
    EXPECT_EQ (odd.location.fileName, "");
    EXPECT_EQ (odd.location.lineAndColumn.line, 0u);           // a negative position means unknown
    // 1e300 is far beyond any 64-bit integer. The exact result is left open; it must only not
    // become 0, which would mean an unknown column.
    EXPECT_GT (odd.location.lineAndColumn.column, 0u);
    EXPECT_EQ (odd.severity, DiagnosticMessage::error);
    EXPECT_EQ (odd.category, DiagnosticMessage::none);

    // A failed load must leave earlier contents alone, both for a non-object and for an object
    // without a message member.
    DiagnosticMessage untouched;
    untouched.description = "kept";
    EXPECT_FALSE (untouched.loadFromJSON (choc::json::parse ("[1]")));
    EXPECT_FALSE (untouched.loadFromJSON (choc::json::parse ("{\"msg\": 1}")));
    EXPECT_EQ (untouched.description, "kept");
}

TEST (Diagnostics, LocationDescriptions)
{
    auto describe = [] (std::string file, uint64_t line, uint64_t column)
    {
        FullCodeLocation l;
        l.fileName = std::move (file);
        l.lineAndColumn.line = line;
        l.lineAndColumn.column = column;
        return l.getLocationDescription();
    };

    EXPECT_EQ (describe ("a.orlo", 3, 7), "a.orlo:3:7: ");
    EXPECT_EQ (describe ("", 3, 7), "3:7: ");
    // A column of 0 drops the line number as well, so only the file name remains, or nothing if
    // that is empty too.
    EXPECT_EQ (describe ("a.orlo", 3, 0), "a.orlo: ");
    EXPECT_EQ (describe ("", 3, 0), "");
    EXPECT_EQ (describe ("", 0, 0), "");
}

TEST (Diagnostics, CaretAnnotationCountsCodePointsAndFollowsTabs)
{
    struct Case { const char* line; uint64_t column; const char* expected; };
    // Column 5 of "x = foo;" gives four spaces and then the caret. In the tab row the tab is
    // copied and x becomes a space, so the caret lines up at any tab width; trailing spaces are
    // trimmed from the source line. A column past the end gives empty text. The literal with \xFF
    // is split because a following b would be read as another hex digit.
    const Case cases[] =
    {
        { "x = foo;",            5, "x = foo;\n    ^" },
        { "\tx = 1;   ",         3, "\tx = 1;\n\t ^" },
        { "abcd",                5, "" },
        { "abcd",                4, "abcd\n   ^" },
        { "\xC3\xA9\xC3\xA9z",   3, "\xC3\xA9\xC3\xA9z\n  ^" },     // two two-byte code points, then the caret
        { "\xC3\xA9z",           4, "" },                           // three bytes but only two code points
        { "abc",                 0, "" },                           // unknown column: no caret, no wrap-around
        { "",                    1, "" },
        { "a\xFF" "b",           3, "a\xFF" "b\n  ^" },             // a stray byte counts as one character
    };

    for (auto& c : cases)
    {
        FullCodeLocation l;
        l.sourceLine = c.line;
        l.lineAndColumn.line = 1;
        l.lineAndColumn.column = c.column;
        EXPECT_EQ (l.getAnnotatedSourceLine(), c.expected) << c.line << " @ " << c.column;
    }
}

TEST (Diagnostics, ListTextShowsEachMessageWithItsAnnotation)
{
    DiagnosticMessageList list;
    list.addError ("missing engine");
    // The second line break follows an empty annotation, since this message has no source line.
    EXPECT_EQ (list.toString(), "error: missing engine\n\n");
    EXPECT_TRUE (list.hasErrors());

    list.addFromJSONString (R"({"message": "odd", "severity": "warning", "fileName": "m.orlo", "lineNumber": 2,
                                "columnNumber": 3, "sourceLine": "ab cd"})");
    // Here the annotation "ab cd\n  ^" fills that place: column 3 puts two spaces before the
    // caret, and one line break ends the entry.
    EXPECT_EQ (list.toString(), "error: missing engine\n\nm.orlo:2:3: warning: odd\nab cd\n  ^\n");

    // A severity value of 3 is treated as an error, both by isError and in the printed prefix.
    auto severity3 = DiagnosticMessage::create ("x", 3, 0);
    EXPECT_TRUE (severity3.isError());
    EXPECT_EQ (severity3.getFullDescription(), "error: x");

    DiagnosticMessageList warnings;
    warnings.addFromJSONString (R"({"message": "w", "severity": "warning"})");
    // The list is not empty, so hasErrors has to look at severities and not at the size.
    EXPECT_FALSE (warnings.hasErrors());
}
