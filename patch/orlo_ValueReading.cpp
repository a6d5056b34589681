#include "orlo_ValueReading.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace orlo::detail
{

namespace
{
    // Runs one of choc's "C"-locale strto* readers over the text, which needs
    // a terminating zero: short texts are copied to the stack, longer ones
    // to the heap. Gives the value, the characters used and whether errno
    // reported ERANGE.
    template <typename Reader>
    auto readTerminated (std::string_view text, Reader&& read) noexcept
    {
        char local[128];
        std::string heap;
        const char* start = local;

        if (text.size() < sizeof (local))
        {
            std::memcpy (local, text.data(), text.size());
            local[text.size()] = 0;
        }
        else
        {
            try { heap.assign (text); } catch (...) {}
            start = heap.c_str();
        }

        char* end = nullptr;
        const int savedErrno = errno;
        errno = 0;
        auto number = read (start, &end);
        const bool rangeError = (errno == ERANGE);
        errno = savedErrno;

        struct Result { decltype (number) value; size_t charsUsed; bool rangeError; };
        return Result { number, static_cast<size_t> (end - start), rangeError };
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
}

ParsedNumber parseLeadingDouble (std::string_view text) noexcept
{
    auto r = readTerminated (text, choc::value::detail::parseDouble);

    if (r.charsUsed == 0)
        return {};

    // strtod also reports ERANGE for subnormal results; only overflow to
    // infinity and underflow to zero count as out of range here.
    const bool outOfRange = r.rangeError && (r.value == 0 || std::isinf (r.value));
    return { r.value, r.charsUsed, outOfRange };
}

std::optional<float> parseLeadingFloat (std::string_view text) noexcept
{
    auto r = readTerminated (text, choc::value::detail::parseFloat);

    if (r.charsUsed == 0)
        return {};

    return r.value;
}

std::optional<int64_t> parseLeadingInteger (std::string_view text) noexcept
{
    auto r = readTerminated (text, choc::value::detail::parseLongLong);

    if (r.charsUsed == 0)
        return {};

    return static_cast<int64_t> (r.value);
}

std::optional<int64_t> truncateToInt64 (double value) noexcept   { return truncateTo<int64_t> (value); }
std::optional<int32_t> truncateToInt32 (double value) noexcept   { return truncateTo<int32_t> (value); }

float narrowToFloat (double value) noexcept
{
    // With IEEE floats every double lies between two float values (the
    // infinities included), so the conversion is defined and rounds to
    // nearest, as choc's float32 reads do too.
    static_assert (std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
    return static_cast<float> (value);
}

namespace
{
    // A float64 or float32 value, or a one-element vector of one, as the
    // double to truncate; none for any other value.
    std::optional<double> floatSource (const choc::value::ValueView& v)
    {
        if (v.isVector() && v.size() == 1)
            return floatSource (v[0u]);

        if (v.isFloat32()) return v.getFloat32();
        if (v.isFloat64()) return v.getFloat64();
        return {};
    }

    // choc's getWithDefault, made total: it throws for a string view that has
    // no string dictionary, where these reads give the default.
    template <typename TargetType>
    TargetType readWithDefault (const choc::value::ValueView& v, TargetType defaultValue) noexcept
    {
        try
        {
            return v.getWithDefault<TargetType> (defaultValue);
        }
        catch (...) {}

        return defaultValue;
    }

    // The patch model's rule for a float read as an integer: NaN means no
    // value (the default) and out-of-range numbers saturate, so a huge width
    // or channel stays huge instead of turning into the lowest integer as
    // choc's conversion gives. Every other source converts as in choc.
    template <typename IntType>
    IntType readInteger (const choc::value::ValueView& v, IntType defaultValue) noexcept
    {
        try
        {
            if (auto f = floatSource (v))
                return truncateTo<IntType> (*f).value_or (defaultValue);
        }
        catch (...)
        {
            return defaultValue;
        }

        return readWithDefault<IntType> (v, defaultValue);
    }
}

int64_t readInt64 (const choc::value::ValueView& v, int64_t d) noexcept   { return readInteger<int64_t> (v, d); }
int32_t readInt32 (const choc::value::ValueView& v, int32_t d) noexcept   { return readInteger<int32_t> (v, d); }
double readFloat64 (const choc::value::ValueView& v, double d) noexcept   { return readWithDefault<double> (v, d); }
float readFloat32 (const choc::value::ValueView& v, float d) noexcept     { return readWithDefault<float> (v, d); }
bool readBool (const choc::value::ValueView& v, bool d) noexcept          { return readWithDefault<bool> (v, d); }

std::string readString (const choc::value::ValueView& v, std::string_view defaultValue)
{
    try
    {
        return v.getWithDefault<std::string> (std::string (defaultValue));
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

} // namespace orlo::detail
