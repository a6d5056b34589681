/*
 * Builds endpoint descriptions from parsed values and classifies them by their data types. The
 * list's fromJSON reads the elements one after another through EndpointDetails::fromJSON and turns
 * an exception into an empty list, so a single malformed endpoint discards all the others. The
 * queries work from the stored endpoint type and data types alone; the timeline ones share
 * matchesObjectShape, which compares an object type's class name and members against a short rule
 * list.
 */
#include "orlo_EndpointDetails.h"

#include <stdexcept>

namespace orlo
{

namespace
{
    // Member access through CHOC, so that a non-object, a missing member and
    // a non-string member fail with CHOC's own texts ("This type is not an
    // object", "No string dictionary supplied", "Value is not a string").
    std::string getRequiredString (const choc::value::ValueView& object, std::string_view name)
    {
        return std::string (object[name].getString());
    }

    bool isFloatingPoint (const choc::value::Type& t)
    {
        return t.isFloat32() || t.isFloat64();
    }

    struct MemberRule
    {
        std::string_view name;
        bool (*typeMatches) (const choc::value::Type&);
    };

    bool isInt64 (const choc::value::Type& t)          { return t.isInt64(); }
    bool isInt32OrInt64 (const choc::value::Type& t)   { return t.isInt32() || t.isInt64(); }
    bool isFloat32 (const choc::value::Type& t)        { return t.isFloat32(); }
    bool isFloat64 (const choc::value::Type& t)        { return t.isFloat64(); }

    // Member rules are compared by position, so the order counts: an object with quarterNote ahead
    // of frameIndex is not a position. The endpoint type is not looked at, so a value endpoint can
    // match as well as an event one.
    bool matchesObjectShape (const EndpointDetails& e, std::string_view classWord,
                             std::initializer_list<MemberRule> members)
    {
        if (e.dataTypes.size() != 1)
            return false;

        auto& t = e.dataTypes.front();

        if (! t.isObject())
            return false;

        // A substring test, so a qualified or suffixed class name also matches.
        if (std::string_view (t.getObjectClassName()).find (classWord) == std::string_view::npos)
            return false;

        // With equal counts, the index used below stays within the object's members.
        if (t.getNumElements() != members.size())
            return false;

        uint32_t i = 0;

        for (auto& rule : members)
        {
            auto member = t.getObjectMember (i++);

            if (std::string_view (member.name) != rule.name || ! rule.typeMatches (member.type))
                return false;
        }

        return true;
    }
}

EndpointDetails EndpointDetails::fromJSON (const choc::value::ValueView& v, bool isInput)
{
    EndpointDetails e;
    e.endpointID = EndpointID::create (getRequiredString (v, "endpointID"));
    e.isInput = isInput;

    auto typeWord = getRequiredString (v, "endpointType");

    if (typeWord == "stream")      e.endpointType = EndpointType::stream;
    else if (typeWord == "value")  e.endpointType = EndpointType::value;
    else if (typeWord == "event")  e.endpointType = EndpointType::event;
    else                           throw std::runtime_error ("Unknown endpoint type");

    // A missing member is not an array, so the single "dataType" is read instead. An empty array
    // is accepted and leaves no data types, which is why the queries check for that.
    auto dataTypes = v["dataTypes"];

    if (dataTypes.isArray())
    {
        for (uint32_t i = 0; i < dataTypes.size(); ++i)
            e.dataTypes.push_back (choc::value::Type::fromValue (dataTypes[i]));
    }
    else
    {
        e.dataTypes.push_back (choc::value::Type::fromValue (v["dataType"]));
    }

    // Value holds its own copy of the data, so the details stay usable after v is gone.
    if (v.hasObjectMember ("annotation"))
        e.annotation = choc::value::Value (v["annotation"]);

    if (v.hasObjectMember ("source"))
    {
        auto source = v["source"];
        // Unlike the ID and the type word, a source that is not a string is tolerated and becomes
        // empty.
        e.source = source.isString() ? std::string (source.getString()) : std::string();
    }

    return e;
}

uint32_t EndpointDetails::getNumAudioChannels() const
{
    if (endpointType != EndpointType::stream || dataTypes.empty())
        return 0;

    // Only the first type decides: a vector of two float32 gives 2, a vector of int32 gives 0.
    auto& t = dataTypes.front();

    if (isFloatingPoint (t))
        return 1;

    if (t.isVector() && isFloatingPoint (t.getElementType()))
        return t.getNumElements();

    return 0;
}

bool EndpointDetails::isMIDI() const
{
    if (endpointType != EndpointType::event || dataTypes.size() != 1)
        return false;

    auto& t = dataTypes.front();

    // The member's name is not compared here, unlike in the timeline checks, and int64 is not
    // accepted.
    return t.isObject()
        && std::string_view (t.getObjectClassName()).find ("Message") != std::string_view::npos
        && t.getNumElements() == 1
        && t.getObjectMember (0).type.isInt32();
}

bool EndpointDetails::isTimelineTimeSignature() const
{
    return matchesObjectShape (*this, "TimeSignature", { { "numerator", isInt32OrInt64 },
                                                         { "denominator", isInt32OrInt64 } });
}

bool EndpointDetails::isTimelinePosition() const
{
    return matchesObjectShape (*this, "Position", { { "frameIndex", isInt64 },
                                                    { "quarterNote", isFloat64 },
                                                    { "barStartQuarterNote", isFloat64 } });
}

bool EndpointDetails::isTimelineTransportState() const
{
    return matchesObjectShape (*this, "TransportState", { { "flags", isInt32OrInt64 } });
}

bool EndpointDetails::isTimelineTempo() const
{
    return matchesObjectShape (*this, "Tempo", { { "bpm", isFloat32 } });
}

//==============================================================================
EndpointDetailsList EndpointDetailsList::fromJSON (const choc::value::ValueView& v, bool isInput)
{
    EndpointDetailsList list;

    try
    {
        // Only arrays and objects have elements to read; anything else is
        // not a list (iterating it would fail anyway).
        if (! (v.isArray() || v.isObject()))
            return {};

        const auto n = v.size();
        list.reserve (n);

        for (uint32_t i = 0; i < n; ++i)
            list.push_back (EndpointDetails::fromJSON (v[i], isInput));
    }
    catch (const std::exception&)
    {
        // Endpoints read before the failure are dropped too, and the caller cannot tell this from
        // a list that was empty.
        return {};
    }

    return list;
}

const EndpointDetails* EndpointDetailsList::findEndpoint (const EndpointID& id) const
{
    // The first match wins if IDs repeat. The pointer refers into this vector, so adding or
    // removing elements can invalidate it.
    for (auto& e : *this)
        if (e.endpointID == id)
            return &e;

    return nullptr;
}

} // namespace orlo
