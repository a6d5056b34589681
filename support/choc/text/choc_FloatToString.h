// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: number-to-text conversion (choc::text::floatToString).
//
// The digits come from the Grisu2 method (Loitsch, "Printing floating-point
// numbers quickly and accurately with integers", 2010) on 64-bit integers,
// without an exactness fallback. The float version works at float precision.
// The text always reads back as exactly the same float or double; it is the
// shortest such text for all but a few values in a thousand, which get a
// digit or two more (Grisu2 never uses the ends of the rounding interval,
// e.g. the float 73761776 gives "73761776.0" where "73761780.0" would read
// back too). Among equally short texts it takes the one nearest the value,
// except that the last digit of texts reaching ten or more places past the
// scaled point is left as generated (3.1000001f as a double gives
// "3.1000001430511476", the nearest being ...475). Layout:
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
#include <cstdint>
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

/// Round-trip text with unlimited decimals and the point kept ("24.0").
std::string floatToString (float value);
std::string floatToString (double value);
std::string floatToString (float value, int maxDecimalPlaces, bool omitPointIfPossible);
std::string floatToString (double value, int maxDecimalPlaces, bool omitPointIfPossible);

//==============================================================================
//        Implementation details follow
//==============================================================================

namespace detail
{
    // Grisu2 on "do-it-yourself" floating point numbers f x 2^e with a 64-bit f.
    struct DiyFp
    {
        uint64_t f;
        int e;
    };

    inline DiyFp multiplyRounded (DiyFp a, DiyFp b) noexcept
    {
        auto product = static_cast<unsigned __int128> (a.f) * b.f;
        auto high = static_cast<uint64_t> (product >> 64);

        if ((static_cast<uint64_t> (product) >> 63) != 0)
            ++high;

        return { high, a.e + b.e + 64 };
    }

    inline DiyFp normalise (DiyFp x) noexcept
    {
        auto shift = __builtin_clzll (x.f);
        return { x.f << shift, x.e - shift };
    }

    // 10^k for k = -348, -340 ... 340, as normalised 64-bit significands
    // rounded to nearest, with their binary exponents.
    inline constexpr DiyFp cachedPowersOfTen[] =
    {
        { 0xfa8fd5a0081c0288ull, -1220 },   // 1e-348
        { 0xbaaee17fa23ebf76ull, -1193 },   // 1e-340
        { 0x8b16fb203055ac76ull, -1166 },   // 1e-332
        { 0xcf42894a5dce35eaull, -1140 },   // 1e-324
        { 0x9a6bb0aa55653b2dull, -1113 },   // 1e-316
        { 0xe61acf033d1a45dfull, -1087 },   // 1e-308
        { 0xab70fe17c79ac6caull, -1060 },   // 1e-300
        { 0xff77b1fcbebcdc4full, -1034 },   // 1e-292
        { 0xbe5691ef416bd60cull, -1007 },   // 1e-284
        { 0x8dd01fad907ffc3cull, -980 },   // 1e-276
        { 0xd3515c2831559a83ull, -954 },   // 1e-268
        { 0x9d71ac8fada6c9b5ull, -927 },   // 1e-260
        { 0xea9c227723ee8bcbull, -901 },   // 1e-252
        { 0xaecc49914078536dull, -874 },   // 1e-244
        { 0x823c12795db6ce57ull, -847 },   // 1e-236
        { 0xc21094364dfb5637ull, -821 },   // 1e-228
        { 0x9096ea6f3848984full, -794 },   // 1e-220
        { 0xd77485cb25823ac7ull, -768 },   // 1e-212
        { 0xa086cfcd97bf97f4ull, -741 },   // 1e-204
        { 0xef340a98172aace5ull, -715 },   // 1e-196
        { 0xb23867fb2a35b28eull, -688 },   // 1e-188
        { 0x84c8d4dfd2c63f3bull, -661 },   // 1e-180
        { 0xc5dd44271ad3cdbaull, -635 },   // 1e-172
        { 0x936b9fcebb25c996ull, -608 },   // 1e-164
        { 0xdbac6c247d62a584ull, -582 },   // 1e-156
        { 0xa3ab66580d5fdaf6ull, -555 },   // 1e-148
        { 0xf3e2f893dec3f126ull, -529 },   // 1e-140
        { 0xb5b5ada8aaff80b8ull, -502 },   // 1e-132
        { 0x87625f056c7c4a8bull, -475 },   // 1e-124
        { 0xc9bcff6034c13053ull, -449 },   // 1e-116
        { 0x964e858c91ba2655ull, -422 },   // 1e-108
        { 0xdff9772470297ebdull, -396 },   // 1e-100
        { 0xa6dfbd9fb8e5b88full, -369 },   // 1e-92
        { 0xf8a95fcf88747d94ull, -343 },   // 1e-84
        { 0xb94470938fa89bcfull, -316 },   // 1e-76
        { 0x8a08f0f8bf0f156bull, -289 },   // 1e-68
        { 0xcdb02555653131b6ull, -263 },   // 1e-60
        { 0x993fe2c6d07b7facull, -236 },   // 1e-52
        { 0xe45c10c42a2b3b06ull, -210 },   // 1e-44
        { 0xaa242499697392d3ull, -183 },   // 1e-36
        { 0xfd87b5f28300ca0eull, -157 },   // 1e-28
        { 0xbce5086492111aebull, -130 },   // 1e-20
        { 0x8cbccc096f5088ccull, -103 },   // 1e-12
        { 0xd1b71758e219652cull, -77 },   // 1e-4
        { 0x9c40000000000000ull, -50 },   // 1e4
        { 0xe8d4a51000000000ull, -24 },   // 1e12
        { 0xad78ebc5ac620000ull, 3 },   // 1e20
        { 0x813f3978f8940984ull, 30 },   // 1e28
        { 0xc097ce7bc90715b3ull, 56 },   // 1e36
        { 0x8f7e32ce7bea5c70ull, 83 },   // 1e44
        { 0xd5d238a4abe98068ull, 109 },   // 1e52
        { 0x9f4f2726179a2245ull, 136 },   // 1e60
        { 0xed63a231d4c4fb27ull, 162 },   // 1e68
        { 0xb0de65388cc8ada8ull, 189 },   // 1e76
        { 0x83c7088e1aab65dbull, 216 },   // 1e84
        { 0xc45d1df942711d9aull, 242 },   // 1e92
        { 0x924d692ca61be758ull, 269 },   // 1e100
        { 0xda01ee641a708deaull, 295 },   // 1e108
        { 0xa26da3999aef774aull, 322 },   // 1e116
        { 0xf209787bb47d6b85ull, 348 },   // 1e124
        { 0xb454e4a179dd1877ull, 375 },   // 1e132
        { 0x865b86925b9bc5c2ull, 402 },   // 1e140
        { 0xc83553c5c8965d3dull, 428 },   // 1e148
        { 0x952ab45cfa97a0b3ull, 455 },   // 1e156
        { 0xde469fbd99a05fe3ull, 481 },   // 1e164
        { 0xa59bc234db398c25ull, 508 },   // 1e172
        { 0xf6c69a72a3989f5cull, 534 },   // 1e180
        { 0xb7dcbf5354e9beceull, 561 },   // 1e188
        { 0x88fcf317f22241e2ull, 588 },   // 1e196
        { 0xcc20ce9bd35c78a5ull, 614 },   // 1e204
        { 0x98165af37b2153dfull, 641 },   // 1e212
        { 0xe2a0b5dc971f303aull, 667 },   // 1e220
        { 0xa8d9d1535ce3b396ull, 694 },   // 1e228
        { 0xfb9b7cd9a4a7443cull, 720 },   // 1e236
        { 0xbb764c4ca7a44410ull, 747 },   // 1e244
        { 0x8bab8eefb6409c1aull, 774 },   // 1e252
        { 0xd01fef10a657842cull, 800 },   // 1e260
        { 0x9b10a4e5e9913129ull, 827 },   // 1e268
        { 0xe7109bfba19c0c9dull, 853 },   // 1e276
        { 0xac2820d9623bf429ull, 880 },   // 1e284
        { 0x80444b5e7aa7cf85ull, 907 },   // 1e292
        { 0xbf21e44003acdd2dull, 933 },   // 1e300
        { 0x8e679c2f5e44ff8full, 960 },   // 1e308
        { 0xd433179d9c8cb841ull, 986 },   // 1e316
        { 0x9e19db92b4e31ba9ull, 1013 },   // 1e324
        { 0xeb96bf6ebadf77d9ull, 1039 },   // 1e332
        { 0xaf87023b9bf0ee6bull, 1066 },   // 1e340
    };

    // Picks the cached power 10^-K that brings the scaled upper boundary's
    // binary exponent into [-60, -32], so its integral part fits 32 bits.
    inline DiyFp getCachedPower (int binaryExponent, int& K) noexcept
    {
        double dk = (-61 - binaryExponent) * 0.30102999566398114 + 347;
        auto k = static_cast<int> (dk);

        if (dk - k > 0.0)
            ++k;

        auto index = static_cast<unsigned> ((k >> 3) + 1);
        K = -(-348 + static_cast<int> (index << 3));
        return cachedPowersOfTen[index];
    }

    inline constexpr uint64_t powersOfTen[] = { 1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                                10000000ull, 100000000ull, 1000000000ull, 10000000000ull };

    // Moves the last digit down towards the value while the text stays inside
    // the (narrowed) rounding interval and gets closer to the value.
    inline void roundTowardsValue (char* digits, int numDigits, uint64_t delta, uint64_t rest,
                                   uint64_t tenKappa, uint64_t upperMinusValue) noexcept
    {
        while (rest < upperMinusValue && delta - rest >= tenKappa
                && (rest + tenKappa < upperMinusValue || upperMinusValue - rest > rest + tenKappa - upperMinusValue))
        {
            --digits[numDigits - 1];
            rest += tenKappa;
        }
    }

    // Generates the digits of the upper boundary until the remainder falls
    // inside the interval of width delta; K is adjusted to the last digit's place.
    inline int generateDigits (DiyFp scaledValue, DiyFp upper, uint64_t delta, char* digits, int& K) noexcept
    {
        const DiyFp one { uint64_t (1) << -upper.e, upper.e };
        const uint64_t upperMinusValue = upper.f - scaledValue.f;
        auto integral = static_cast<uint32_t> (upper.f >> -one.e);
        uint64_t fraction = upper.f & (one.f - 1);

        int kappa = 1;

        while (kappa < 10 && integral >= powersOfTen[kappa])
            ++kappa;

        int numDigits = 0;

        while (kappa > 0)
        {
            auto divisor = static_cast<uint32_t> (powersOfTen[kappa - 1]);
            auto digit = integral / divisor;
            integral %= divisor;

            if (digit != 0 || numDigits != 0)
                digits[numDigits++] = static_cast<char> ('0' + digit);

            --kappa;
            auto rest = (static_cast<uint64_t> (integral) << -one.e) + fraction;

            if (rest <= delta)
            {
                K += kappa;
                roundTowardsValue (digits, numDigits, delta, rest, powersOfTen[kappa] << -one.e, upperMinusValue);
                return numDigits;
            }
        }

        for (;;)
        {
            fraction *= 10;
            delta *= 10;
            auto digit = static_cast<char> (fraction >> -one.e);

            if (digit != 0 || numDigits != 0)
                digits[numDigits++] = static_cast<char> ('0' + digit);

            fraction &= one.f - 1;
            --kappa;

            if (fraction < delta)
            {
                K += kappa;
                auto places = -kappa;
                // the distance to the value is only scaled up to 10^9; beyond that
                // the last digit stays as generated
                roundTowardsValue (digits, numDigits, delta, fraction, one.f,
                                   places < 10 ? upperMinusValue * powersOfTen[places] : 0);
                return numDigits;
            }
        }
    }

    /// Digits of a finite value above zero: value ~= digits x 10^K. Returns
    /// the number of digits (at most 17); the buffer is not terminated.
    template <typename FloatOrDouble>
    int getGrisu2Digits (FloatOrDouble value, char* digits, int& K) noexcept
    {
        constexpr bool isFloat = std::is_same_v<FloatOrDouble, float>;
        constexpr int significandBits = isFloat ? 23 : 52;
        constexpr int exponentBias = isFloat ? 127 + 23 : 1023 + 52;
        constexpr int exponentBits = isFloat ? 8 : 11;
        using Bits = std::conditional_t<isFloat, uint32_t, uint64_t>;

        Bits bits;
        std::memcpy (&bits, &value, sizeof (bits));

        constexpr uint64_t hiddenBit = uint64_t (1) << significandBits;
        auto significand = static_cast<uint64_t> (bits) & (hiddenBit - 1);
        auto biasedExponent = static_cast<int> ((bits >> significandBits) & ((Bits (1) << exponentBits) - 1));

        DiyFp v = biasedExponent != 0 ? DiyFp { significand + hiddenBit, biasedExponent - exponentBias }
                                      : DiyFp { significand, 1 - exponentBias };

        // the rounding interval's ends, halfway to the neighbours (closer below a power of two)
        auto upper = normalise ({ (v.f << 1) + 1, v.e - 1 });
        DiyFp lower = v.f == hiddenBit ? DiyFp { (v.f << 2) - 1, v.e - 2 } : DiyFp { (v.f << 1) - 1, v.e - 1 };
        lower.f <<= lower.e - upper.e;
        lower.e = upper.e;

        auto power = getCachedPower (upper.e, K);
        auto scaledValue = multiplyRounded (normalise (v), power);
        auto scaledUpper = multiplyRounded (upper, power);
        auto scaledLower = multiplyRounded (lower, power);

        // narrow by one unit each side for the multiplication error
        ++scaledLower.f;
        --scaledUpper.f;

        return generateDigits (scaledValue, scaledUpper, scaledUpper.f - scaledLower.f, digits, K);
    }
}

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

    char digits[24];
    int decimalExponent = 0;
    int numDigits = detail::getGrisu2Digits (std::fabs (value), digits, decimalExponent);
    int exponent = decimalExponent + numDigits - 1;   // value = d1.d2...dn x 10^exponent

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
