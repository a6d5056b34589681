/*
 * Reads, edits and writes build options kept in one JSON value. Every setter passes through
 * ensureObject before writing its member and returns the object for chaining. Both typed getters
 * go through findMember and leave conversion and fallback to the shared reading helpers.
 */
#include "orlo_BuildSettings.h"
#include "orlo_ValueReading.h"

#include "choc/text/choc_JSON.h"

namespace orlo
{

BuildSettings BuildSettings::fromJSON (std::string_view jsonText)
{
    BuildSettings settings;

    try
    {
        settings.value = choc::json::parse (jsonText);
    }
    catch (const std::exception&)
    {
        // Parse errors end here, so a caller sees bad text only as void settings, from which the
        // getters give their defaults.
        settings.value = choc::value::Value();
    }

    return settings;
}

std::string BuildSettings::toJSON() const
{
    if (value.isObject())
        return choc::json::toString (value, true);

    return {};
}

void BuildSettings::ensureObject()
{
    // An existing object is kept, so chained setters accumulate members.
    if (! value.isObject())
        value = choc::value::createObject ("");
}

BuildSettings& BuildSettings::setFrequency (double frequency)
{
    ensureObject();
    value.setMember ("frequency", frequency);
    return *this;
}

BuildSettings& BuildSettings::setMaxBlockSize (uint32_t maxBlockSize)
{
    ensureObject();
    value.setMember ("maxBlockSize", static_cast<int32_t> (maxBlockSize));
    return *this;
}

BuildSettings& BuildSettings::setMainProcessor (std::string_view mainProcessor)
{
    ensureObject();
    value.setMember ("mainProcessor", choc::value::createString (mainProcessor));
    return *this;
}

// Lets getWithRangeCheck tell an absent member from an unconvertible one: only the latter's
// default is clamped.
bool BuildSettings::hasMember (std::string_view key) const
{
    return value.isObject() && value.hasObjectMember (key);
}

// The view owns no data, so use it before a setter changes the value.
choc::value::ValueView BuildSettings::findMember (std::string_view key) const
{
    return detail::getMember (value, key);
}

template <>
int BuildSettings::getWithDefault<int> (std::string_view key, int defaultValue) const
{
    return detail::readInt32 (findMember (key), defaultValue);
}

template <>
double BuildSettings::getWithDefault<double> (std::string_view key, double defaultValue) const
{
    return detail::readFloat64 (findMember (key), defaultValue);
}

} // namespace orlo
