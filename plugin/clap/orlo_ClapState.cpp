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

    /// A copy of an object with its members in name order.
    choc::value::Value withMembersInNameOrder (const choc::value::ValueView& object)
    {
        std::vector<uint32_t> order (object.size());

        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;

        std::sort (order.begin(), order.end(), [&] (uint32_t a, uint32_t b)
        {
            return std::string_view (object.getObjectMemberAt (a).name) < std::string_view (object.getObjectMemberAt (b).name);
        });

        auto sorted = choc::value::createObject ({});

        for (auto i : order)
        {
            auto member = object.getObjectMemberAt (i);
            sorted.addMember (member.name, member.value);
        }

        return sorted;
    }
}

std::string Plugin::Impl::getStateAsJSON() const
{
    auto state = patch.getFullStoredState();

    // The stored values come from a hash map; their order must not depend on it.
    if (state.isObject() && state.hasObjectMember ("values") && state["values"].isObject())
    {
        auto ordered = choc::value::createObject ({});

        for (uint32_t i = 0; i < state.size(); ++i)
        {
            auto member = state.getObjectMemberAt (i);

            if (std::string_view (member.name) == "values")
                ordered.addMember (member.name, withMembersInNameOrder (member.value));
            else
                ordered.addMember (member.name, member.value);
        }

        return toStateText (ordered);
    }

    return toStateText (state);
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

        data.insert (data.end(), buffer, buffer + result);
    }

    if (data.empty())
        return false;

    choc::value::Value state;

    try
    {
        state = choc::json::parse (std::string_view (reinterpret_cast<const char*> (data.data()), data.size()));
    }
    catch (...)
    {
        return false;
    }

    // Only an object is a state: an array, or nothing but white space, is
    // refused and changes nothing.
    if (! state.isObject())
        return false;

    if (isPlayable())
    {
        patch.setFullStoredState (state);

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
