#pragma once

#include "choc/containers/choc_Value.h"
#include "choc/text/choc_UTF8.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orlo
{

/// Where a diagnostic points: a file, the text of the line, and a 1-based
/// line and column (0 means unknown). Columns count UTF-8 code points.
struct FullCodeLocation
{
    std::string fileName;
    std::string sourceLine;
    choc::text::LineAndColumn lineAndColumn;

    /// "file:line:column: ", "file: " or "" (see getLocationDescription),
    /// then "typeWord: " when typeWord is not empty, then the description.
    std::string getFullDescription (const std::string& typeWord, const std::string& description) const;

    /// "file:line:column: " when both line and column are known (the file
    /// part only when there is a file name), else "file: " when there is a
    /// file name, else "".
    std::string getLocationDescription() const;

    /// The source line without trailing white space, a line feed, and a
    /// caret under the column (tabs copied so that it lines up). Empty when
    /// there is no source line, when the column is unknown (0) or when it
    /// lies beyond the line.
    std::string getAnnotatedSourceLine() const;
};

/// One error, warning or note.
struct DiagnosticMessage
{
    enum Severity : int32_t { error = 0, warning = 1, note = 2 };
    enum Category : int32_t { none = 0, compile = 1, runtime = 2 };

    FullCodeLocation location;
    std::string description;
    int32_t severity = error;     ///< 0 error, 1 warning, 2 note; 3 also counts as an error
    int32_t category = none;      ///< 0 none, 1 compile, 2 runtime

    /// Fills this message from a JSON object with "message" and optional
    /// "fileName", "sourceLine", "lineNumber", "columnNumber", "severity"
    /// and "category". Returns false, leaving the message as it was, when the
    /// value is not an object or has no "message". Never throws.
    bool loadFromJSON (const choc::value::ValueView&);

    /// The location, the severity word ("error", "warning" or "note"), ": "
    /// and the description.
    std::string getFullDescription() const;

    /// True for severities 0 and 3.
    bool isError() const noexcept       { return severity == 0 || severity == 3; }

    static DiagnosticMessage create (std::string description, int32_t severity, int32_t category);
};

/// Messages in the order they were added.
struct DiagnosticMessageList
{
    std::vector<DiagnosticMessage> messages;

    void add (const DiagnosticMessage&);

    /// Adds a compile error without location.
    void addError (std::string description);

    /// Reads one message with loadFromJSON and appends it; false (nothing
    /// added) when the value is not a message.
    bool addFromJSON (const choc::value::ValueView&);

    /// Adds the message object, or the message objects of an array, in the
    /// JSON text; any other JSON value (a string, a number, true, false,
    /// null) or empty text adds nothing. Returns false when a message added by this call is an
    /// error, otherwise true (also when nothing was added).
    /// Throws choc::json::ParseError for text that is not valid UTF-8 or not
    /// valid JSON; the list is then unchanged.
    bool addFromJSONString (std::string_view jsonText);

    /// True when any message has severity 0 or 3.
    bool hasErrors() const noexcept;

    bool empty() const noexcept         { return messages.empty(); }
    size_t size() const noexcept        { return messages.size(); }

    /// For each message: its full description, a line feed, the annotated
    /// source line and another line feed.
    std::string toString() const;
};

} // namespace orlo
