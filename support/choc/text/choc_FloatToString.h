// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: number-to-text conversion (choc::text::floatToString).
//
// The digits are the shortest that read back as exactly the same float or
// double (the float version works at float precision). Layout:
//   zero                   "0.0" / "-0.0" (whatever the options)
//   NaN, infinity          "nan" / "-nan", "inf" / "-inf"
//   1e-6 <= |x| < 1e21     plain decimal: "24.0", "3.1000001", "0.000001"
//   otherwise              exponent form: "1e21", "1.5e-7", "3.4028235e38"
// maxDecimalPlaces (-1 = unlimited) cuts digits after the point (no rounding),
// drops trailing zeros and keeps at least one digit (so 0 behaves like 1);
// the exponent form is never cut. omitPointIfPossible then removes a final
// ".0" from anything but a zero.
//
// Allocation-free: FloatToStringBuffer holds its text in place.

#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace choc::text
{

template <typename FloatOrDouble>
struct FloatToStringBuffer
{
    static_assert (std::is_same_v<FloatOrDouble, float> || std::is_same_v<FloatOrDouble, double>);

    FloatToStringBuffer (FloatOrDouble value, int maxDecimalPlaces, bool omitPointIfPossible) noexcept;

    const char* begin() const noexcept          { return storage; }
    const char* end() const noexcept            { return storage + length; }
    const char* c_str() const noexcept          { return storage; }
    std::string_view getView() const noexcept   { return { storage, length }; }
    std::string toString() const                { return std::string (storage, length); }

private:
    char storage[48];
    size_t length = 0;
};

/// Shortest round-trip text with the point kept ("24.0").
std::string floatToString (float value);
std::string floatToString (double value);
std::string floatToString (float value, int maxDecimalPlaces, bool omitPointIfPossible);
std::string floatToString (double value, int maxDecimalPlaces, bool omitPointIfPossible);

//==============================================================================
//        Implementation details follow
//==============================================================================

template <typename FloatOrDouble>
FloatToStringBuffer<FloatOrDouble>::FloatToStringBuffer (FloatOrDouble value, int maxDecimalPlaces, bool omitPointIfPossible) noexcept
{
    auto out = storage;
    auto append = [&] (std::string_view s) { std::memcpy (out, s.data(), s.size()); out += s.size(); };
    auto finish = [&] { length = static_cast<size_t> (out - storage); *out = 0; };

    if (std::signbit (value) && ! std::isnan (value))
        *out++ = '-';

    if (std::isnan (value))
    {
        append (std::signbit (value) ? "-nan" : "nan");
        { finish(); return; }
    }

    if (std::isinf (value))
    {
        append ("inf");
        { finish(); return; }
    }

    if (value == 0)
    {
        append ("0.0");
        { finish(); return; }
    }

    // Shortest round-trip digits from the standard library, as d.ddde[+-]xx
    char sci[40];
    auto result = std::to_chars (sci, sci + sizeof (sci), std::fabs (value), std::chars_format::scientific);
    auto sciEnd = result.ptr;

    char digits[24];
    int numDigits = 0;
    auto p = sci;

    for (; p < sciEnd && *p != 'e'; ++p)
        if (*p != '.')
            digits[numDigits++] = *p;

    int exponent = 0;
    std::from_chars (p + 1 + (p[1] == '+' ? 1 : 0), sciEnd, exponent);

    while (numDigits > 1 && digits[numDigits - 1] == '0')
        --numDigits;

    const int k = exponent + 1;   // value = 0.d1d2...dn x 10^k

    if (k > 21 || k <= -6)
    {
        *out++ = digits[0];

        if (numDigits > 1)
        {
            *out++ = '.';
            append ({ digits + 1, static_cast<size_t> (numDigits - 1) });
        }

        *out++ = 'e';
        auto r = std::to_chars (out, storage + sizeof (storage) - 1, k - 1);
        out = r.ptr;
        { finish(); return; }
    }

    const int maxDecimals = maxDecimalPlaces < 0 ? 324 : std::max (1, maxDecimalPlaces);

    if (k >= 1)
    {
        for (int i = 0; i < k; ++i)
            *out++ = i < numDigits ? digits[i] : '0';
    }
    else
    {
        *out++ = '0';
    }

    *out++ = '.';
    auto fractionStart = out;

    // the fraction: -k zeros (when k < 0), then the digits after the point
    for (int i = 0; i < -k && (out - fractionStart) < maxDecimals; ++i)
        *out++ = '0';

    for (int i = std::max (k, 0); i < numDigits && (out - fractionStart) < maxDecimals; ++i)
        *out++ = digits[i];

    while (out > fractionStart && out[-1] == '0')
        --out;

    if (out == fractionStart)
        *out++ = '0';

    if (omitPointIfPossible && out - fractionStart == 1 && fractionStart[0] == '0')
        out -= 2;

    finish();
}

inline std::string floatToString (float value)      { return FloatToStringBuffer<float> (value, -1, false).toString(); }
inline std::string floatToString (double value)     { return FloatToStringBuffer<double> (value, -1, false).toString(); }

inline std::string floatToString (float value, int maxDecimalPlaces, bool omitPointIfPossible)
{
    return FloatToStringBuffer<float> (value, maxDecimalPlaces, omitPointIfPossible).toString();
}

inline std::string floatToString (double value, int maxDecimalPlaces, bool omitPointIfPossible)
{
    return FloatToStringBuffer<double> (value, maxDecimalPlaces, omitPointIfPossible).toString();
}

} // namespace choc::text
