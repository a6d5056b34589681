#pragma once

#include "orlo_EndpointDetails.h"

#include "choc/text/choc_UTF8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace orlo
{

/// The user-facing description of one parameter, built from its endpoint's
/// annotation: name, unit, group, range, step, initial value, value texts,
/// ramp length and flags; and the three rules every client of a parameter
/// relies on: snapping, value to text and text to value.
///
/// Immutable after construction; every operation only reads, so any thread
/// may call them at the same time. No operation has undefined behaviour for
/// any float (NaN, infinities, values far outside the range, ranges of zero
/// width).
struct PatchParameterProperties
{
    /// Throws choc::value::Error "This type is not an object" when the
    /// endpoint's annotation is not an object; keys of the wrong type fall
    /// back to their defaults.
    explicit PatchParameterProperties (const EndpointDetails&);

    /// Snaps to the parameter's options (value texts, boolean, or discrete
    /// steps) or to its step grid (anchored at 0), then clamps to the range.
    /// Without options a NaN passes through; with options it becomes the
    /// first option.
    /// [any thread]
    float snapAndConstrainValue (float value) const;

    /// The snapped value as text: through the single format text, as the
    /// value text of its option, or as the shortest float text ("24.0",
    /// "3.1000001", "-0.0"). The unit is not appended.
    /// [any thread]
    std::string getValueAsString (float value) const;

    /// Reads a typed text: an option's name (case-insensitive, trimmed) or a
    /// leading number (as strtod, but independent of the C locale). None when
    /// the text is neither, or the number is out of range. Not snapped.
    /// [any thread]
    std::optional<float> getStringAsValue (std::string_view text) const;

    /// Writes `value` through a format text with "%d" or "%f" placeholders
    /// (optional '+' and a digit count, '0' first for zero padding of "%d";
    /// the digit count of "%f" is the maximum number of decimals).
    static std::string parseFormatString (choc::text::UTF8Pointer format, float value);
    static std::string parseFormatString (std::string_view format, float value);

    /// The number of discrete options: the value texts when there are two or
    /// more, else 2 for a boolean, else (range / step) + 1 for a discrete
    /// parameter with a step; 0 when it has none.
    uint32_t getNumDiscreteOptions() const;

    /// The value of option i of n: minValue + range * (i / (n - 1)).
    float getOptionValue (uint32_t index, uint32_t numOptions) const;

    std::string endpointID;
    std::string name;
    std::string unit;
    std::string group;
    float minValue = 0;
    float maxValue = 1;
    float step = 0;
    float defaultValue = 0;
    std::vector<std::string> valueStrings;
    bool isEvent = false;
    bool boolean = false;
    bool automatable = true;
    bool hidden = false;
    bool discrete = false;
    uint32_t rampFrames = 0;

private:
    uint32_t getBinIndex (float value, uint32_t numBins) const;
};

} // namespace orlo
