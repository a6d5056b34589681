/*
 * Formats diagnostics as text and reads them from JSON. addFromJSONString parses the text and
 * hands each object to addFromJSON, where loadFromJSON fills a message that is then appended to
 * the list. On the way out, toString joins each message's location prefix, severity word and
 * description with its source line and a caret. The caret code uses one code point helper for both
 * the range check and the padding, so the two agree even on malformed UTF-8.
 */
#include "orlo_DiagnosticMessage.h"
#include "orlo_ValueReading.h"

#include "choc/text/choc_JSON.h"
#include "choc/text/choc_StringUtilities.h"

namespace orlo
{

namespace
{
    // Decodes the code point starting at text[i] and returns its length in
    // bytes. Invalid sequences count as one byte each, so that counting
    // always terminates and never reads past the text.
    size_t codePointLength (std::string_view text, size_t i) noexcept
    {
        const auto lead = static_cast<unsigned char> (text[i]);
        // The top bits of the lead byte give the length: 0xe2 >> 4 is 0xe, so three bytes are
        // expected. A stray continuation byte such as 0x80 matches no pattern and counts as one.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;

        if (i + length > text.size())
            return 1;

        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xc0) != 0x80)
                return 1;

        return length;
    }

    size_t countCodePoints (std::string_view text) noexcept
    {
        size_t count = 0;

        for (size_t i = 0; i < text.size(); i += codePointLength (text, i))
            ++count;

        return count;
    }

    const char* getSeverityWord (int32_t severity) noexcept
    {
        switch (severity)
        {
            case 1:  return "warning";
            case 2:  return "note";
            default: return "error";
        }
    }

    uint64_t readPosition (const choc::value::ValueView& v)
    {
        // A negative position means nothing: treat it as unknown.
        auto n = detail::readInt64 (v, 0);
        // The sign is tested before the cast, since -1 would otherwise become the largest uint64_t
        // and look like a known position.
        return n > 0 ? static_cast<uint64_t> (n) : 0;
    }
}

//==============================================================================
std::string FullCodeLocation::getFullDescription (const std::string& typeWord, const std::string& description) const
{
    auto s = getLocationDescription();

    if (! typeWord.empty())
        s += typeWord + ": ";

    return s + description;
}

std::string FullCodeLocation::getLocationDescription() const
{
    if (lineAndColumn.line != 0 && lineAndColumn.column != 0)
    {
        std::string s;

        if (! fileName.empty())
            s = fileName + ":";

        return s + std::to_string (lineAndColumn.line) + ":" + std::to_string (lineAndColumn.column) + ": ";
    }

    if (! fileName.empty())
        return fileName + ": ";

    return {};
}

std::string FullCodeLocation::getAnnotatedSourceLine() const
{
    const auto column = static_cast<uint64_t> (lineAndColumn.column);

    // A column of 0 means "unknown": there is nothing to point at.
    if (sourceLine.empty() || column == 0)
        return {};

    // The untrimmed line is measured, so a column on trailing white space is still accepted. For
    // "abc", column 3 passes and column 4 gives an empty result.
    if (countCodePoints (sourceLine) < column)
        return {};

    auto result = choc::text::trimEnd (sourceLine);
    result += '\n';

    std::string_view line (sourceLine);
    size_t i = 0;

    // Writes one padding character per code point before the column, however many bytes each
    // takes. For a tab followed by "ab" and column 3 this gives a tab, a space and then the caret
    // under the b.
    for (uint64_t n = 0; n + 1 < column && i < line.size(); ++n)
    {
        result += line[i] == '\t' ? '\t' : ' ';
        i += codePointLength (line, i);
    }

    result += '^';
    return result;
}

//==============================================================================
DiagnosticMessage DiagnosticMessage::create (std::string description, int32_t severity, int32_t category)
{
    DiagnosticMessage m;
    m.description = std::move (description);
    m.severity = severity;
    m.category = category;
    return m;
}

bool DiagnosticMessage::loadFromJSON (const choc::value::ValueView& v)
{
    if (! v.isObject() || ! v.hasObjectMember ("message"))
        return false;

    auto message = v["message"];

    // Filling a fresh message and moving it in at the end means that a member absent from the JSON
    // gets its default instead of keeping this message's earlier value.
    DiagnosticMessage m;
    m.description = detail::readString (message, "");
    m.location.fileName = detail::readString (detail::getMember (v, "fileName"), "");
    m.location.sourceLine = detail::readString (detail::getMember (v, "sourceLine"), "");
    m.location.lineAndColumn.line = readPosition (detail::getMember (v, "lineNumber"));
    m.location.lineAndColumn.column = readPosition (detail::getMember (v, "columnNumber"));

    auto severityWord = detail::readString (detail::getMember (v, "severity"), "");
    // A missing or unknown word becomes error, which makes addFromJSONString return false.
    m.severity = severityWord == "warning" ? warning : severityWord == "note" ? note : error;

    auto categoryWord = detail::readString (detail::getMember (v, "category"), "");
    m.category = categoryWord == "compile" ? compile : categoryWord == "runtime" ? runtime : none;

    *this = std::move (m);
    return true;
}

std::string DiagnosticMessage::getFullDescription() const
{
    return location.getFullDescription (getSeverityWord (severity), description);
}

//==============================================================================
void DiagnosticMessageList::add (const DiagnosticMessage& m)
{
    messages.push_back (m);
}

void DiagnosticMessageList::addError (std::string description)
{
    messages.push_back (DiagnosticMessage::create (std::move (description), DiagnosticMessage::error,
                                                   DiagnosticMessage::compile));
}

bool DiagnosticMessageList::addFromJSON (const choc::value::ValueView& v)
{
    DiagnosticMessage m;

    if (! m.loadFromJSON (v))
        return false;

    messages.push_back (std::move (m));
    return true;
}

bool DiagnosticMessageList::addFromJSONString (std::string_view jsonText)
{
    // Any JSON value is read: a bare string, number or null adds nothing.
    // Parse errors (including "Illegal UTF8 data") pass out, list unchanged.
    auto parsed = choc::json::parseValue (jsonText);
    // Marks where this call's messages begin, so that errors already in the list do not affect the
    // result.
    const auto firstNew = messages.size();

    if (parsed.isArray())
    {
        // An element that is not a message is skipped and the ones after it are still added.
        for (uint32_t i = 0; i < parsed.size(); ++i)
            addFromJSON (parsed[i]);
    }
    else if (parsed.isObject())
    {
        addFromJSON (parsed);
    }

    for (auto i = firstNew; i < messages.size(); ++i)
        if (messages[i].isError())
            return false;

    return true;
}

bool DiagnosticMessageList::hasErrors() const noexcept
{
    for (auto& m : messages)
        if (m.isError())
            return true;

    return false;
}

std::string DiagnosticMessageList::toString() const
{
    std::string s;

    // Without a usable column the annotated line is empty, so such a message is followed by a
    // blank line.
    for (auto& m : messages)
        s += m.getFullDescription() + "\n" + m.location.getAnnotatedSourceLine() + "\n";

    return s;
}

} // namespace orlo
