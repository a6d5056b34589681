#pragma once

#include "choc/containers/choc_SmallVector.h"
#include "choc/containers/choc_Value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orlo
{

/// An endpoint's name. Two IDs name the same endpoint when their texts are
/// equal byte for byte.
struct EndpointID
{
    std::string name;

    static EndpointID create (std::string_view text)    { return { std::string (text) }; }

    const std::string& toString() const noexcept        { return name; }
    bool isValid() const noexcept                       { return ! name.empty(); }

    bool operator== (const EndpointID& other) const     { return name == other.name; }
    bool operator!= (const EndpointID& other) const     { return name != other.name; }
    bool operator< (const EndpointID& other) const      { return name < other.name; }
};

/// The kind of an endpoint; "unknown" only in a default-made EndpointDetails.
enum class EndpointType : uint32_t
{
    unknown = 0,
    stream  = 1,
    value   = 2,
    event   = 3
};

/// One endpoint as the program details describe it. A plain value.
struct EndpointDetails
{
    EndpointID endpointID;
    EndpointType endpointType = EndpointType::unknown;
    bool isInput = false;
    choc::SmallVector<choc::value::Type, 2> dataTypes;
    choc::value::Value annotation;    ///< void when the endpoint has none
    std::string source;

    /// Reads one endpoint object ("endpointID", "endpointType", "dataType" or
    /// "dataTypes", optional "annotation" and "source").
    /// Throws choc::value::Error for a value that is not an object ("This type
    /// is not an object"), for a missing or non-string ID or type word, and
    /// for a missing or malformed type description; std::runtime_error
    /// "Unknown endpoint type" for a type word other than "stream", "value"
    /// or "event".
    static EndpointDetails fromJSON (const choc::value::ValueView&, bool isInput);

    /// 0 unless a stream; else by the first data type: float32/float64 -> 1,
    /// a vector of float32/float64 -> its size, anything else (or no data
    /// type at all) -> 0.
    uint32_t getNumAudioChannels() const;

    /// An event endpoint with one data type: an object whose class name
    /// contains "Message" and which has exactly one int32 member.
    bool isMIDI() const;

    bool isTimelineTimeSignature() const;
    bool isTimelinePosition() const;
    bool isTimelineTransportState() const;
    bool isTimelineTempo() const;

    bool isStream() const noexcept      { return endpointType == EndpointType::stream; }
    bool isValue() const noexcept       { return endpointType == EndpointType::value; }
    bool isEvent() const noexcept       { return endpointType == EndpointType::event; }
};

/// The parsed "inputs" or "outputs" list, in program order.
struct EndpointDetailsList : public std::vector<EndpointDetails>
{
    /// Reads each element of the list (the elements of an array, or the
    /// member values of an object). Never throws: any failure, including a
    /// value with no elements to iterate, gives an empty list.
    static EndpointDetailsList fromJSON (const choc::value::ValueView&, bool isInput);

    /// The endpoint with this ID, or null.
    const EndpointDetails* findEndpoint (const EndpointID&) const;
};

} // namespace orlo
