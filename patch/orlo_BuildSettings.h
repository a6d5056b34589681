#pragma once

#include "choc/containers/choc_Value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orlo
{

/// The options of one engine build, held as a JSON object: "frequency"
/// (float64, Hz), "maxBlockSize" (int32, frames), "mainProcessor" (string),
/// "sessionID" (int) and "transformTimeout" (double, seconds).
///
/// A thin, forgiving wrapper: reading text never fails (bad text gives void
/// settings), the setters turn anything that is not an object into an empty
/// object first, and the getters fall back to a default instead of failing.
/// A plain value; not shared between threads.
struct BuildSettings
{
    /// Parses JSON text. Text that is not valid UTF-8 or not valid JSON gives
    /// void settings; nothing is reported. Any parsed value, whatever its
    /// kind, becomes the settings.
    static BuildSettings fromJSON (std::string_view jsonText);

    /// The settings as JSON text with line breaks when they are an object;
    /// otherwise the empty text.
    std::string toJSON() const;

    BuildSettings& setFrequency (double frequency);
    BuildSettings& setMaxBlockSize (uint32_t maxBlockSize);
    BuildSettings& setMainProcessor (std::string_view mainProcessor);

    /// The member `key` converted to T (int or double), or the default when
    /// the settings are not an object, the member is absent or it cannot be
    /// converted. Conversions never depend on the C locale, and a number
    /// that does not fit an int saturates instead of being undefined.
    template <typename T>
    T getWithDefault (std::string_view key, T defaultValue) const;

    /// As getWithDefault, then clamped to [minValue, maxValue]. An absent
    /// member gives the default unclamped; a member that is present but
    /// cannot be converted (null included) gives the default, clamped. A NaN
    /// passes through.
    template <typename T>
    T getWithRangeCheck (std::string_view key, T minValue, T maxValue, T defaultValue) const;

    /// The underlying value: void, an object, or any JSON value read by fromJSON.
    choc::value::Value value;

private:
    void ensureObject();
    bool hasMember (std::string_view key) const;
    choc::value::ValueView findMember (std::string_view key) const;
};

template <> int BuildSettings::getWithDefault<int> (std::string_view, int) const;
template <> double BuildSettings::getWithDefault<double> (std::string_view, double) const;

template <typename T>
T BuildSettings::getWithRangeCheck (std::string_view key, T minValue, T maxValue, T defaultValue) const
{
    if (! hasMember (key))
        return defaultValue;

    auto v = getWithDefault<T> (key, defaultValue);

    if (v < minValue) return minValue;
    if (v > maxValue) return maxValue;
    return v;
}

} // namespace orlo
