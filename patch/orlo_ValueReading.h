#pragma once

// Converting reads of JSON and annotation values with a default.
//
// The reads are choc's getWithDefault (numbers convert arithmetically,
// booleans give 0 or 1, strings are read by their leading number in the "C"
// locale, a one-element vector is read as its element, anything else gives
// the default), with one rule of the patch model on top: a float read as an
// integer never goes through an undefined C++ conversion, and NaN gives the
// default while out-of-range numbers saturate at the target's limits (choc
// gives the lowest integer for both). They also never throw: a string view
// without a string dictionary gives the default.
//
// All functions are pure, never throw, and may be called from any thread.
// They allocate only for a string result or to read a long or stored text.

#include "choc/containers/choc_Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlo::detail
{

/// The outcome of reading a number from the start of a text.
struct ParsedNumber
{
    double value = 0;         ///< the number read (±inf on overflow, as strtod gives)
    size_t charsUsed = 0;     ///< 0 when no number could be read
    bool outOfRange = false;  ///< the text's number overflows (or underflows to 0)
};

/// Reads a floating-point number from the start of `text` with strtod in the
/// "C" locale, whatever the process locale is: leading white space (9-13,
/// 32), an optional sign, then a decimal number with optional exponent, a
/// hexadecimal one ("0x"), "inf", "infinity" or "nan" (any case). Trailing
/// text is ignored.
ParsedNumber parseLeadingDouble (std::string_view text) noexcept;

/// As parseLeadingDouble but in single precision (strtof), so that the
/// text is rounded once, straight to float32.
std::optional<float> parseLeadingFloat (std::string_view text) noexcept;

/// Reads a base-10 integer from the start of `text` with strtoll in the "C" locale:
/// leading white space, optional sign, digits. Saturates at the int64 limits
/// on overflow. None when there are no digits.
std::optional<int64_t> parseLeadingInteger (std::string_view text) noexcept;

/// A float64 to int64 truncated toward zero: NaN -> none, out of range ->
/// the nearest limit.
std::optional<int64_t> truncateToInt64 (double value) noexcept;
/// A float64 to int32 truncated toward zero: NaN -> none, out of range ->
/// the nearest limit.
std::optional<int32_t> truncateToInt32 (double value) noexcept;
/// A float64 to float32 with IEEE semantics (round to nearest): values
/// beyond the float range become ±infinity.
float narrowToFloat (double value) noexcept;

int64_t readInt64 (const choc::value::ValueView&, int64_t defaultValue) noexcept;
/// int64 sources keep their low 32 bits; strings are read as strtol and cut
/// to 32 bits; floats are truncated and saturated.
int32_t readInt32 (const choc::value::ValueView&, int32_t defaultValue) noexcept;
double readFloat64 (const choc::value::ValueView&, double defaultValue) noexcept;
float readFloat32 (const choc::value::ValueView&, float defaultValue) noexcept;
/// Numbers: true when non-zero (NaN included); the string "true" is true,
/// another string by its leading integer, the default when it has none.
bool readBool (const choc::value::ValueView&, bool defaultValue) noexcept;
/// A string gives its text; anything else the default.
std::string readString (const choc::value::ValueView&, std::string_view defaultValue);

/// The member `name` of an object, or a void view when the value is not an
/// object or has no such member. Never throws.
choc::value::ValueView getMember (const choc::value::ValueView& object, std::string_view name) noexcept;

/// ASCII-only lower-casing, independent of the C locale; bytes above 0x7F
/// are left as they are.
std::string toLowerASCII (std::string_view text);

} // namespace orlo::detail
