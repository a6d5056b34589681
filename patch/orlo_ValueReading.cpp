#include "orlo_ValueReading.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orlo::detail
{

namespace
{
    bool isBlank (char c) noexcept    { return c == ' ' || (c >= 9 && c <= 13); }
    bool isDigit (char c) noexcept    { return c >= '0' && c <= '9'; }

    bool isHexDigit (char c) noexcept
    {
        return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // For a number that from_chars reports as out of range: does its
    // magnitude lie above the type's range (overflow) rather than below it?
    // The decimal (or, for hex, binary) order of magnitude decides.
    bool isOverflow (const char* begin, const char* end, bool hex) noexcept
    {
        const char exponentLetter = hex ? 'p' : 'e';
        int64_t leadingPosition = 0;   // digits before the point up to the first non-zero one
        bool seenPoint = false, seenNonZero = false;
        const char* p = begin;

        for (; p < end; ++p)
        {
            const char c = *p;

            if (c == '.') { seenPoint = true; continue; }
            if ((c | 0x20) == exponentLetter) break;
            if (! (hex ? isHexDigit (c) : isDigit (c))) break;

            if (! seenNonZero)
            {
                if (c != '0') { seenNonZero = true; if (! seenPoint) ++leadingPosition; }
                else if (seenPoint) --leadingPosition;
            }
            else if (! seenPoint)
            {
                ++leadingPosition;
            }
        }

        int64_t exponent = 0;

        if (p < end && (*p | 0x20) == exponentLetter)
        {
            ++p;
            bool negative = false;
            if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');

            for (; p < end && isDigit (*p); ++p)
                if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');

            if (negative) exponent = -exponent;
        }

        if (hex) leadingPosition *= 4;
        return leadingPosition + exponent > 0;
    }

    template <typename FloatType>
    struct Parsed
    {
        FloatType value = 0;
        size_t charsUsed = 0;
        bool outOfRange = false;
    };

    template <typename FloatType>
    Parsed<FloatType> parseLeading (std::string_view text) noexcept
    {
        Parsed<FloatType> result;
        const char* const textStart = text.data();
        const char* const end = textStart + text.size();
        const char* p = textStart;

        while (p < end && isBlank (*p))
            ++p;

        bool negative = false;

        if (p < end && (*p == '+' || *p == '-'))
            negative = (*p++ == '-');

        const bool hex = (end - p) >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
        const char* numberStart = hex ? p + 2 : p;

        // from_chars takes a '-' of its own, which strtod would not accept
        // after the sign or the "0x" (as in "+-5" or "0x-5"); and it reads
        // "inf" and "nan" after a "0x" too, where strtod reads only the "0".
        const bool secondSign = numberStart < end && (*numberStart == '-' || *numberStart == '+');
        const bool hexWithoutDigits = hex && ! (numberStart < end && (isHexDigit (*numberStart) || *numberStart == '.'));

        FloatType value = 0;
        auto r = (secondSign || hexWithoutDigits) ? std::from_chars_result { numberStart, std::errc::invalid_argument }
                            : std::from_chars (numberStart, end, value,
                                               hex ? std::chars_format::hex : std::chars_format::general);

        if (r.ec == std::errc::result_out_of_range)
        {
            result.outOfRange = true;
            value = isOverflow (numberStart, r.ptr, hex) ? std::numeric_limits<FloatType>::infinity()
                                                         : FloatType (0);
        }
        else if (r.ec != std::errc())
        {
            if (! hex)
                return result;

            // "0x" without hex digits: strtod reads the "0" alone.
            result.value = negative ? -FloatType (0) : FloatType (0);
            result.charsUsed = static_cast<size_t> (p + 1 - textStart);
            return result;
        }

        result.value = negative ? -value : value;
        result.charsUsed = static_cast<size_t> (r.ptr - textStart);
        return result;
    }

    template <typename IntType>
    std::optional<IntType> truncateTo (double value) noexcept
    {
        if (std::isnan (value))
            return {};

        constexpr auto lowest = std::numeric_limits<IntType>::min();
        constexpr auto highest = std::numeric_limits<IntType>::max();

        // Both limits as doubles: -2^(n-1) is exact, 2^(n-1) is one above the maximum.
        if (value <= static_cast<double> (lowest))
            return lowest;

        if (value >= -static_cast<double> (lowest))
            return highest;

        return static_cast<IntType> (value);
    }

    bool isSingleElementVector (const choc::value::ValueView& v)
    {
        return v.isVector() && v.size() == 1;
    }
}

ParsedNumber parseLeadingDouble (std::string_view text) noexcept
{
    auto p = parseLeading<double> (text);
    return { p.value, p.charsUsed, p.outOfRange };
}

std::optional<float> parseLeadingFloat (std::string_view text) noexcept
{
    auto p = parseLeading<float> (text);

    if (p.charsUsed == 0)
        return {};

    return p.value;
}

std::optional<int64_t> parseLeadingInteger (std::string_view text) noexcept
{
    size_t i = 0;

    while (i < text.size() && isBlank (text[i]))
        ++i;

    bool negative = false;

    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = (text[i++] == '-');

    if (i >= text.size() || ! isDigit (text[i]))
        return {};

    // Accumulate negatively so that the int64 minimum is reachable.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool saturated = false;

    for (; i < text.size() && isDigit (text[i]); ++i)
    {
        const int digit = text[i] - '0';

        if (saturated || value < (lowest + digit) / 10)
        {
            saturated = true;
            continue;
        }

        value = value * 10 - digit;
    }

    if (saturated)
        return negative ? lowest : std::numeric_limits<int64_t>::max();

    if (! negative)
        return value == lowest ? std::numeric_limits<int64_t>::max() : -value;

    return value;
}

std::optional<int64_t> truncateToInt64 (double value) noexcept   { return truncateTo<int64_t> (value); }
std::optional<int32_t> truncateToInt32 (double value) noexcept   { return truncateTo<int32_t> (value); }

float narrowToFloat (double value) noexcept
{
    constexpr double maxFloat = static_cast<double> (std::numeric_limits<float>::max());

    if (value > maxFloat || value < -maxFloat)
    {
        // Values that round to FLT_MAX are still finite; only those beyond
        // the rounding boundary become infinite, as IEEE arithmetic does.
        constexpr double boundary = maxFloat + std::ldexp (1.0, 103);   // FLT_MAX + half an ulp

        if (value >= boundary)  return std::numeric_limits<float>::infinity();
        if (value <= -boundary) return -std::numeric_limits<float>::infinity();
        return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    }

    return static_cast<float> (value);
}

int64_t readInt64 (const choc::value::ValueView& v, int64_t defaultValue) noexcept
{
    try
    {
        if (v.isInt32())   return v.getInt32();
        if (v.isInt64())   return v.getInt64();
        if (v.isFloat32()) return truncateToInt64 (v.getFloat32()).value_or (defaultValue);
        if (v.isFloat64()) return truncateToInt64 (v.getFloat64()).value_or (defaultValue);
        if (v.isBool())    return v.getBool() ? 1 : 0;
        if (v.isString())  return parseLeadingInteger (v.getString()).value_or (defaultValue);
        if (isSingleElementVector (v)) return readInt64 (v[0], defaultValue);
    }
    catch (...) {}

    return defaultValue;
}

int32_t readInt32 (const choc::value::ValueView& v, int32_t defaultValue) noexcept
{
    try
    {
        if (v.isInt32())   return v.getInt32();
        if (v.isInt64())   return static_cast<int32_t> (static_cast<uint32_t> (v.getInt64()));
        if (v.isFloat32()) return truncateToInt32 (v.getFloat32()).value_or (defaultValue);
        if (v.isFloat64()) return truncateToInt32 (v.getFloat64()).value_or (defaultValue);
        if (v.isBool())    return v.getBool() ? 1 : 0;

        if (v.isString())
        {
            if (auto i = parseLeadingInteger (v.getString()))
                return static_cast<int32_t> (static_cast<uint32_t> (*i));

            return defaultValue;
        }

        if (isSingleElementVector (v)) return readInt32 (v[0], defaultValue);
    }
    catch (...) {}

    return defaultValue;
}

double readFloat64 (const choc::value::ValueView& v, double defaultValue) noexcept
{
    try
    {
        if (v.isInt32())   return v.getInt32();
        if (v.isInt64())   return static_cast<double> (v.getInt64());
        if (v.isFloat32()) return v.getFloat32();
        if (v.isFloat64()) return v.getFloat64();
        if (v.isBool())    return v.getBool() ? 1.0 : 0.0;

        if (v.isString())
        {
            auto p = parseLeadingDouble (v.getString());
            return p.charsUsed != 0 ? p.value : defaultValue;
        }

        if (isSingleElementVector (v)) return readFloat64 (v[0], defaultValue);
    }
    catch (...) {}

    return defaultValue;
}

float readFloat32 (const choc::value::ValueView& v, float defaultValue) noexcept
{
    try
    {
        if (v.isInt32())   return static_cast<float> (v.getInt32());
        if (v.isInt64())   return static_cast<float> (v.getInt64());
        if (v.isFloat32()) return v.getFloat32();
        if (v.isFloat64()) return narrowToFloat (v.getFloat64());
        if (v.isBool())    return v.getBool() ? 1.0f : 0.0f;
        if (v.isString())  return parseLeadingFloat (v.getString()).value_or (defaultValue);
        if (isSingleElementVector (v)) return readFloat32 (v[0], defaultValue);
    }
    catch (...) {}

    return defaultValue;
}

bool readBool (const choc::value::ValueView& v, bool defaultValue) noexcept
{
    try
    {
        if (v.isInt32())   return v.getInt32() != 0;
        if (v.isInt64())   return v.getInt64() != 0;
        if (v.isFloat32()) return v.getFloat32() != 0;
        if (v.isFloat64()) return v.getFloat64() != 0;
        if (v.isBool())    return v.getBool();

        if (v.isString())
        {
            auto text = v.getString();

            if (text == "true")
                return true;

            if (auto i = parseLeadingInteger (text))
                return *i != 0;

            return defaultValue;
        }

        if (isSingleElementVector (v)) return readBool (v[0], defaultValue);
    }
    catch (...) {}

    return defaultValue;
}

std::string readString (const choc::value::ValueView& v, std::string_view defaultValue)
{
    try
    {
        if (v.isString())
            return std::string (v.getString());
    }
    catch (const std::exception&) {}

    return std::string (defaultValue);
}

choc::value::ValueView getMember (const choc::value::ValueView& object, std::string_view name) noexcept
{
    try
    {
        if (object.isObject())
            return object[name];
    }
    catch (...) {}

    return {};
}

std::string toLowerASCII (std::string_view text)
{
    std::string result (text);

    for (auto& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c + ('a' - 'A'));

    return result;
}

std::string_view trimWhitespace (std::string_view text) noexcept
{
    while (! text.empty() && isBlank (text.front())) text.remove_prefix (1);
    while (! text.empty() && isBlank (text.back()))  text.remove_suffix (1);
    return text;
}

} // namespace orlo::detail
