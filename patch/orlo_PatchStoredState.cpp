// Stored state: the parameter values and the named values that views store
// in the patch, saved and restored as one object
//   {"parameters": [{"name": endpoint ID, "value": float}, ...], "values": {key: value, ...}}
// in which "parameters" lists only the parameters away from their defaults.
// The stored values are kept within what a saved state may hold
// (maxStoredValuesTextSize), so that every state the patch saves loads again.
//
// Everything here runs on the message thread; the stored values are touched
// only there. Parameter changes reach the audio thread through the
// parameters' own queues.

#include "orlo_PatchRenderer.h"
#include "orlo_ValueReading.h"

#include "choc/text/choc_JSON.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace orlo
{

namespace
{
    // Same type and same content. Packed bytes alone would compare strings by
    // their handles into two different dictionaries, which can match for
    // different texts (a changed string would then never be stored) and
    // differ for equal ones.
    bool isSameValue (const choc::value::ValueView& a, const choc::value::ValueView& b)
    {
        if (a.getType() != b.getType())
            return false;

        if (! a.getType().usesStrings())
            return a == b;

        if (a.isString())
            return a.getString() == b.getString();

        if (a.isObject())
        {
            for (uint32_t i = 0; i < a.size(); ++i)
                if (! isSameValue (a.getObjectMemberAt (i).value, b.getObjectMemberAt (i).value))
                    return false;

            return true;
        }

        for (uint32_t i = 0; i < a.size(); ++i)
            if (! isSameValue (a[i], b[i]))
                return false;

        return true;
    }

    /// The bytes one stored value takes among the members of "values" in the
    /// state's JSON text: its name, its value (written as the saved state
    /// writes it, zero without a point) and the separators. Empty keys are
    /// not saved.
    size_t getSavedTextSize (const std::string& key, const choc::value::ValueView& value)
    {
        if (key.empty())
            return 0;

        choc::json::WriteOptions options;
        options.zeroWithoutPoint = true;
        return choc::json::getEscapedQuotedString (key).size() + choc::json::toString (value, options).size() + 4;
    }
}

choc::value::Value Patch::getFullStoredState() const
{
    ORLO_ASSERT_MESSAGE_THREAD();

    auto values = choc::value::createObject ({});

    // An empty key cannot be a member name in the state's JSON text (a
    // reader refuses "": the whole state would fail to load), so it is kept
    // in the patch but not saved.
    for (auto& [key, value] : storedStateValues)
        if (! key.empty())
            values.addMember (key, value);

    auto parameters = choc::value::createEmptyArray();

    if (renderer != nullptr)
    {
        for (auto& p : renderer->parameterList)
        {
            auto value = p->currentValue.load();

            if (! (value == p->properties.defaultValue))   // a NaN counts as changed
                parameters.addArrayElement (choc::value::createObject ({},
                                                "name", p->properties.endpointID,
                                                "value", value));
        }
    }

    return choc::value::createObject ({}, "parameters", parameters, "values", values);
}

bool Patch::setFullStoredState (const choc::value::ValueView& state)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (! state.isObject())
        return false;

    // Everything is read before anything changes, so that a state that cannot
    // be read leaves the patch as it was.
    std::unordered_map<std::string, float> parameterValues;
    auto parameters = state["parameters"];

    if (parameters.isArray())
    {
        for (auto entry : parameters)
        {
            if (! entry.isObject())
                continue;

            auto name = entry["name"];
            auto value = entry["value"];

            if (! name.isString() || ! (value.isInt() || value.isFloat()))
                continue;

            auto id = std::string (name.getString());

            if (! id.empty())
                parameterValues[id] = detail::readFloat32 (value, 0.0f);
        }
    }

    // Views of the values: the state belongs to the caller and outlives
    // this call, and each value is copied once, when it is stored.
    std::vector<std::pair<std::string, choc::value::ValueView>> newValues;
    auto values = state["values"];
    size_t newValuesTextSize = 0;

    if (values.isObject())
    {
        newValues.reserve (values.size());

        // One walk over the members: reaching each by its index would cost
        // time growing with the square of their number.
        values.visitObjectMembers ([&] (std::string_view name, const choc::value::ValueView& value)
        {
            newValues.emplace_back (std::string (name), value);
            newValuesTextSize += getSavedTextSize (newValues.back().first, value);
        });

        // More than a saved state may hold: refused whole, as the state could
        // never be saved and loaded again.
        if (newValuesTextSize > maxStoredValuesTextSize)
            return false;
    }

    if (renderer != nullptr)
    {
        // A copy: a value callback may replace the renderer.
        auto params = renderer->parameterList;

        for (auto& p : params)
        {
            auto found = parameterValues.find (p->properties.endpointID);
            auto value = found != parameterValues.end() ? found->second : p->properties.defaultValue;
            p->setValue (value, true, -1, 10);
        }
    }

    std::unordered_map<std::string, bool> keysToRemove;

    for (auto& [key, value] : storedStateValues)
        keysToRemove[key] = true;

    // The new values fit together, but not always beside the old ones that
    // they replace, so they are not checked one by one.
    struct SizeChecked
    {
        bool& flag;
        SizeChecked (bool& f) : flag (f)  { flag = true; }
        ~SizeChecked()                    { flag = false; }
    } sizeChecked { storedValuesSizeChecked };

    for (auto& [key, value] : newValues)
    {
        setStoredStateValue (key, value);
        keysToRemove.erase (key);
    }

    for (auto& [key, remove] : keysToRemove)
        setStoredStateValue (key, {});

    return true;
}

void Patch::setStoredStateValue (const std::string& key, const choc::value::ValueView& newValue)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    auto found = storedStateValues.find (key);

    if (found != storedStateValues.end())
    {
        if (isSameValue (found->second, newValue))
            return;

        auto newSize = newValue.isVoid() ? 0 : getSavedTextSize (key, newValue);
        auto oldSize = getSavedTextSize (key, found->second);

        if (! storedValuesSizeChecked && newSize > oldSize
             && newSize - oldSize > maxStoredValuesTextSize - std::min (storedValuesTextSize, maxStoredValuesTextSize))
            return;   // the saved state would be too large to load again

        if (newValue.isVoid())
            storedStateValues.erase (found);
        else
            found->second = choc::value::Value (newValue);

        storedValuesTextSize = storedValuesTextSize - std::min (oldSize, storedValuesTextSize) + newSize;
    }
    else
    {
        if (newValue.isVoid())
            return;

        auto newSize = getSavedTextSize (key, newValue);

        if (! storedValuesSizeChecked && newSize > maxStoredValuesTextSize - std::min (storedValuesTextSize, maxStoredValuesTextSize))
            return;   // the saved state would be too large to load again

        storedStateValues.emplace (key, choc::value::Value (newValue));
        storedValuesTextSize += newSize;
    }

    sendStoredStateValueToViews (key);
}

void Patch::clearAllStoredStateValues()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    std::vector<std::string> keys;
    keys.reserve (storedStateValues.size());

    for (auto& [key, value] : storedStateValues)
        keys.push_back (key);

    for (auto& key : keys)
        setStoredStateValue (key, {});
}

void Patch::sendStoredStateValueToViews (const std::string& key)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (key.empty() || views.empty())
        return;

    auto found = storedStateValues.find (key);

    broadcastMessageToViews ("state_key_value",
                             choc::value::createObject ({},
                                 "key", key,
                                 "value", found != storedStateValues.end() ? found->second : choc::value::Value()));
}

} // namespace orlo
