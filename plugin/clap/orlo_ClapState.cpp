// The state extension: the patch's stored state as one line of JSON, and the
// state that waits for a playable patch.

#include "orlo_ClapPluginImpl.h"

#include "choc/text/choc_JSON.h"

#include <algorithm>
#include <string_view>

namespace orlo::plugin::clap::detail
{

namespace
{
    std::string toStateText (const choc::value::ValueView& state)
    {
        choc::json::WriteOptions options;
        options.useLineBreaks = false;
        options.zeroWithoutPoint = true;
        return choc::json::toString (state, options);
    }

    /// Reading the state text back exactly as it was written: a zero keeps
    /// its sign ("-0"), and a number that would only read as an infinity
    /// ("1e999"), which the text could never hold again, refuses the state.
    choc::value::Value parseStateText (std::string_view text)
    {
        choc::json::ParseOptions options;
        options.keepSignOfZero = true;
        options.refuseOverflowingNumbers = true;
        return choc::json::parse (text, options);
    }
}

void Plugin::Impl::logError (const std::string& message) const
{
    if (auto log = getHostExtension<clap_host_log_t> (CLAP_EXT_LOG); log != nullptr && log->log != nullptr)
        log->log (host, CLAP_LOG_ERROR, message.c_str());
}

std::string Plugin::Impl::getStateAsJSON() const
{
    auto state = patch.getFullStoredState();

    if (! (state.isObject() && state.hasObjectMember ("values") && state["values"].isObject()))
        return toStateText (state);

    // The stored values come from a hash map; their order must not depend on
    // it, so they are written in name order. The text is written member by
    // member from views of the state, as toStateText would write the state
    // with its values sorted: no value is copied again, and the members are
    // collected in one walk (reaching each by its index would cost time
    // growing with the square of their number).
    std::vector<choc::value::MemberNameAndValue> values;
    auto valuesObject = state["values"];
    values.reserve (valuesObject.size());

    valuesObject.visitObjectMembers ([&] (std::string_view name, const choc::value::ValueView& value)
    {
        values.push_back ({ name, value });
    });

    std::sort (values.begin(), values.end(), [] (const auto& a, const auto& b) { return a.name < b.name; });

    std::string text = "{";
    bool first = true;

    state.visitObjectMembers ([&] (std::string_view name, const choc::value::ValueView& member)
    {
        if (! first)
            text += ", ";

        first = false;
        text += choc::json::getEscapedQuotedString (name);
        text += ": ";

        if (name != "values")
        {
            text += toStateText (member);
            return;
        }

        text += '{';

        for (size_t i = 0; i < values.size(); ++i)
        {
            if (i != 0)
                text += ", ";

            text += choc::json::getEscapedQuotedString (values[i].name);
            text += ": ";
            text += toStateText (values[i].value);
        }

        text += '}';
    });

    return text + "}";
}

bool Plugin::Impl::clapState_save (const clap_ostream_t* stream)
{
    if (stream == nullptr || stream->write == nullptr)
        return false;

    std::string bytes = pendingState.has_value() ? std::string (pendingState->data.begin(), pendingState->data.end())
                                                 : getStateAsJSON();
    uint64_t written = 0;
    int writesWithoutProgress = 0;

    while (written < bytes.size())
    {
        auto remaining = static_cast<uint64_t> (bytes.size()) - written;
        auto result = stream->write (stream, bytes.data() + written, remaining);

        if (result < 0 || static_cast<uint64_t> (result) > remaining)
            return false;

        if (result == 0)
        {
            // A stream that takes nothing, again and again, is full or broken.
            if (++writesWithoutProgress >= maxWritesWithoutProgress)
                return false;

            continue;
        }

        writesWithoutProgress = 0;
        written += static_cast<uint64_t> (result);
    }

    return true;
}

bool Plugin::Impl::clapState_load (const clap_istream_t* stream)
{
    if (stream == nullptr || stream->read == nullptr)
        return false;

    constexpr int64_t bufferSize = 4096;
    uint8_t buffer[bufferSize];
    std::vector<uint8_t> data;

    for (;;)
    {
        auto result = stream->read (stream, buffer, static_cast<uint64_t> (bufferSize));

        if (result < 0 || result > bufferSize)
            return false;

        if (result == 0)
            break;

        // Larger than any state the plug-in saves: refused before it is read
        // to its end, so that it cannot keep the host busy.
        if (static_cast<uint64_t> (result) > Patch::maxStateTextSize - data.size())
        {
            logError ("Pentamor: the state was not loaded: it is larger than the "
                      + std::to_string (Patch::maxStateTextSize >> 20) + " MiB that a saved state may take");
            return false;
        }

        data.insert (data.end(), buffer, buffer + result);
    }

    if (data.empty())
        return false;

    choc::value::Value state;

    try
    {
        state = parseStateText (std::string_view (reinterpret_cast<const char*> (data.data()), data.size()));
    }
    catch (...)
    {
        return false;
    }

    // Only an object is a state: an array, or nothing but white space, is
    // refused and changes nothing.
    if (! state.isObject())
        return false;

    // Stored values that the plug-in would write back as more text than a
    // saved state may take (escapes make some text longer) are refused now,
    // also while the state waits for a playable patch, rather than lost later.
    if (state.hasObjectMember ("values") && state["values"].isObject()
         && toStateText (state["values"]).size() > Patch::maxStoredValuesTextSize)
    {
        logError ("Pentamor: the state was not loaded: its stored values take more than the "
                  + std::to_string (Patch::maxStateTextSize >> 20) + " MiB that a saved state may take");
        return false;
    }

    if (isPlayable())
    {
        if (! patch.setFullStoredState (state))
            return false;

        // Hosts without an editor open learn of the new values this way.
        if (auto params = getHostExtension<clap_host_params_t> (CLAP_EXT_PARAMS); params != nullptr && params->rescan != nullptr)
            params->rescan (host, CLAP_PARAM_RESCAN_VALUES);

        return true;
    }

    pendingState = StateCache { std::move (data), std::move (state) };
    return true;
}

void Plugin::Impl::setPendingParameterValue (const std::string& endpointID, float value)
{
    auto& old = pendingState->state;
    auto parameters = choc::value::createEmptyArray();
    bool replaced = false;

    auto entryFor = [&] { return choc::value::createObject ({}, "name", endpointID, "value", value); };

    if (old.hasObjectMember ("parameters") && old["parameters"].isArray())
    {
        for (auto entry : old["parameters"])
        {
            if (! replaced && entry.isObject() && entry.hasObjectMember ("name")
                 && entry["name"].isString() && entry["name"].getString() == endpointID)
            {
                parameters.addArrayElement (entryFor());
                replaced = true;
            }
            else
            {
                parameters.addArrayElement (entry);
            }
        }
    }

    if (! replaced)
        parameters.addArrayElement (entryFor());

    auto state = choc::value::createObject ({});
    bool hadParameters = false;

    for (uint32_t i = 0; i < old.size(); ++i)
    {
        auto member = old.getObjectMemberAt (i);

        if (std::string_view (member.name) == "parameters")
        {
            state.addMember ("parameters", parameters);
            hadParameters = true;
        }
        else
        {
            state.addMember (member.name, member.value);
        }
    }

    if (! hadParameters)
        state.addMember ("parameters", parameters);

    auto text = toStateText (state);
    pendingState->data.assign (text.begin(), text.end());
    pendingState->state = std::move (state);
}

} // namespace orlo::plugin::clap::detail
