#include "orlo_PatchParameterProperties.h"
#include "orlo_ValueReading.h"

#include "choc/text/choc_FloatToString.h"
#include "choc/text/choc_StringUtilities.h"
#include "choc/text/choc_UTF8.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>

namespace orlo
{

namespace
{
    // Splits the value texts at every '|'. A trailing '|' gives no empty
    // last item; two in a row give an empty item between them.
    std::vector<std::string> splitValueStrings (std::string_view text)
    {
        auto items = choc::text::splitString (text, '|', false);

        if (! items.empty() && items.back().empty())
            items.pop_back();

        return items;
    }

    std::string floatText (float value, int maxDecimals, bool omitPoint)
    {
        return choc::text::FloatToStringBuffer<float> (value, maxDecimals, omitPoint).toString();
    }

    // The magnitude rounded half up, as decimal digits. NaN and infinity
    // give "nan" and "inf"; magnitudes beyond int64 are written in full
    // instead of going through an undefined conversion.
    std::string roundedIntegerText (double magnitude)
    {
        if (std::isnan (magnitude))  return "nan";
        if (std::isinf (magnitude))  return "inf";

        auto rounded = std::floor (magnitude + 0.5);

        if (rounded < 9223372036854775807.0)
            return std::to_string (static_cast<int64_t> (rounded));

        char buffer[400];
        auto r = std::to_chars (buffer, buffer + sizeof (buffer), rounded, std::chars_format::fixed, 0);
        return std::string (buffer, r.ptr);
    }

    // Padding and decimal counts in a format text are capped: nothing a
    // patch writes may make one value text allocate without bound.
    constexpr uint64_t maxZeroPadding = 256;
    constexpr uint64_t maxFormatDecimals = 64;
}

//==============================================================================
PatchParameterProperties::PatchParameterProperties (const EndpointDetails& details)
{
    isEvent = details.endpointType == EndpointType::event;
    endpointID = details.endpointID.name;

    const auto& a = details.annotation;

    if (! a.isObject())
        choc::value::throwError ("This type is not an object");

    auto member = [&a] (const char* key) { return detail::getMember (a, key); };

    name     = detail::readString (member ("name"), endpointID);
    unit     = detail::readString (member ("unit"), "");
    group    = detail::readString (member ("group"), "");
    minValue = detail::readFloat32 (member ("min"), 0.0f);
    maxValue = detail::readFloat32 (member ("max"), 1.0f);
    step     = detail::readFloat32 (member ("step"), 0.0f);

    auto text = detail::readString (member ("text"), "");

    if (! text.empty())
    {
        valueStrings = splitValueStrings (choc::text::removeDoubleQuotes (text));

        if (valueStrings.size() >= 2 && ! (a.hasObjectMember ("min") && a.hasObjectMember ("max")))
        {
            minValue = 0.0f;
            maxValue = static_cast<float> (valueStrings.size() - 1);
        }
    }

    defaultValue = detail::readFloat32 (member ("init"), minValue);
    automatable  = detail::readBool (member ("automatable"), true);
    boolean      = detail::readBool (member ("boolean"), false);
    hidden       = detail::readBool (member ("hidden"), false);
    discrete     = detail::readBool (member ("discrete"), false);

    auto ramp = detail::readInt32 (member ("rampFrames"), 0);
    rampFrames = ramp > 0 ? static_cast<uint32_t> (ramp) : 0u;
}

uint32_t PatchParameterProperties::getNumDiscreteOptions() const
{
    if (valueStrings.size() >= 2)
        return static_cast<uint32_t> (std::min<size_t> (valueStrings.size(), 0x7fffffff));

    if (boolean)
        return 2;

    if (discrete && step > 0)
    {
        const float quotient = (maxValue - minValue) / step;

        // NaN, a reversed range and less than one whole step give no options;
        // an enormous count is capped rather than converted out of range.
        if (! (quotient >= 1.0f))
            return 0;

        if (quotient >= 2147483646.0f)
            return 0x7fffffff;

        return static_cast<uint32_t> (quotient) + 1;
    }

    return 0;
}

float PatchParameterProperties::getOptionValue (uint32_t index, uint32_t numOptions) const
{
    if (numOptions < 2)
        return minValue;

    const auto proportion = static_cast<float> (static_cast<double> (index) / static_cast<double> (numOptions - 1));
    return minValue + (maxValue - minValue) * proportion;
}

uint32_t PatchParameterProperties::getBinIndex (float value, uint32_t numBins) const
{
    const float range = maxValue - minValue;

    // A range of zero width has only one place to go; don't divide by it.
    if (range == 0.0f)
        return 0;

    const float proportion = (value - minValue) / range;

    // A NaN value lands in the first bin.
    if (! (proportion > 0.0f))
        return 0;

    if (proportion >= 1.0f)
        return numBins - 1;

    return std::min (static_cast<uint32_t> (proportion * static_cast<float> (numBins)), numBins - 1);
}

float PatchParameterProperties::snapAndConstrainValue (float value) const
{
    if (auto numOptions = getNumDiscreteOptions(); numOptions > 0)
        return getOptionValue (getBinIndex (value, numOptions), numOptions);

    if (step > 0)
        value = std::round (value / step) * step;

    if (value < minValue) return minValue;
    if (value > maxValue) return maxValue;
    return value;
}

std::string PatchParameterProperties::getValueAsString (float value) const
{
    const auto snapped = snapAndConstrainValue (value);

    if (valueStrings.size() == 1)
        return parseFormatString (valueStrings.front(), snapped);

    if (valueStrings.size() >= 2)
        return valueStrings[getBinIndex (snapped, static_cast<uint32_t> (valueStrings.size()))];

    return floatText (snapped, -1, false);
}

std::optional<float> PatchParameterProperties::getStringAsValue (std::string_view text) const
{
    text = choc::text::trimView (text);

    if (valueStrings.size() >= 2)
    {
        const auto lowerText = detail::toLowerASCII (text);
        const auto numOptions = static_cast<uint32_t> (valueStrings.size());

        for (uint32_t i = 0; i < numOptions; ++i)
            if (detail::toLowerASCII (choc::text::trimView (valueStrings[i])) == lowerText)
                return getOptionValue (i, numOptions);
    }

    auto parsed = detail::parseLeadingDouble (text);

    if (parsed.charsUsed == 0 || parsed.outOfRange)
        return {};

    // strtod reports subnormal results as out of range too.
    if (parsed.value != 0 && std::abs (parsed.value) < DBL_MIN)
        return {};

    return detail::narrowToFloat (parsed.value);
}

std::string PatchParameterProperties::parseFormatString (choc::text::UTF8Pointer format, float value)
{
    return parseFormatString (std::string_view (format.data() != nullptr ? format.data() : ""), value);
}

std::string PatchParameterProperties::parseFormatString (std::string_view format, float value)
{
    // Walking bytes is the same as walking code points here: '%', '+', 'd',
    // 'f' and the digits are ASCII, which never occurs inside a multi-byte
    // UTF-8 sequence, and every other byte is copied unchanged.
    std::string result;
    const auto length = format.size();
    size_t i = 0;

    while (i < length)
    {
        const char c = format[i];

        if (c != '%')
        {
            result += c;
            ++i;
            continue;
        }

        size_t j = i + 1;
        const char* sign = value < 0 ? "-" : "";

        if (j < length && format[j] == '+')
        {
            ++j;

            if (value >= 0)
                sign = "+";
        }

        const bool zeroPadding = j < length && format[j] == '0';
        uint64_t width = 0;

        for (; j < length && format[j] >= '0' && format[j] <= '9'; ++j)
            width = std::min<uint64_t> (width * 10 + static_cast<uint64_t> (format[j] - '0'), 1000000);

        const auto magnitude = std::abs (value);

        if (j < length && format[j] == 'd')
        {
            auto digits = roundedIntegerText (magnitude);
            result += sign;

            if (zeroPadding && digits.size() < width)
                result.append (static_cast<size_t> (std::min (width, maxZeroPadding) > digits.size()
                                                      ? std::min (width, maxZeroPadding) - digits.size() : 0), '0');

            result += digits;
            i = j + 1;
        }
        else if (j < length && format[j] == 'f')
        {
            result += sign;
            result += width > 0 ? floatText (magnitude, static_cast<int> (std::min (width, maxFormatDecimals)), false)
                                : floatText (magnitude, -1, true);
            i = j + 1;
        }
        else
        {
            result += '%';
            ++i;
        }
    }

    return result;
}

} // namespace orlo
