/*
 * Turns a posted value into the packed bytes of one of an endpoint's data types in two steps: a
 * run of coerce with a null destination finds a type that fits, then a second run over the same
 * value writes the bytes. initialise builds the endpoint entries first and then the handle maps
 * that point into them; the lookups only read both. A later clear or initialise therefore ends the
 * pointers and Conversions handed out before. coerceValueToMatchingType and coerceValue join the
 * two steps for callers that bring their own scratch storage.
 */
#include "orlo_EndpointValueCoercion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace orlo
{

namespace
{
    using choc::value::Type;
    using choc::value::ValueView;

    locale_t getCLocale() noexcept
    {
        // A function-local static is built once, on first use, even when several threads convert
        // at the same time. The fixed locale makes "1.5" parse as 1.5 even where the user's locale
        // writes a decimal comma.
        static locale_t cLocale = newlocale (LC_ALL_MASK, "C", locale_t {});
        return cLocale;
    }

    // Reads a string source's text as a number with the C library, in the C
    // locale, from its start; trailing text is ignored, and a text without a
    // number gives 0. The text is copied to a terminated buffer on the stack
    // (numbers are short: a longer text is cut, which cannot shorten a
    // number that fits the buffer).
    template <typename Number>
    Number parseStringSource (const ValueView& source)
    {
        auto text = source.getString();   // throws "No string dictionary supplied"
        char buffer[256];
        // One byte is kept for the terminator that the C functions need: a text of 300 characters
        // is cut to 255.
        auto length = std::min (text.size(), sizeof (buffer) - 1);
        std::memcpy (buffer, text.data(), length);
        buffer[length] = 0;

        // The unsigned step keeps the low 32 bits where long is wider: with a 64-bit long,
        // "4294967297" gives 1. The int64 case is clamped by strtoll_l instead. "2.7" gives 2 for
        // both integer types.
        if constexpr (std::is_same_v<Number, int32_t>)
            return static_cast<int32_t> (static_cast<uint32_t> (strtol_l (buffer, nullptr, 10, getCLocale())));
        else if constexpr (std::is_same_v<Number, int64_t>)
            return static_cast<int64_t> (strtoll_l (buffer, nullptr, 10, getCLocale()));
        else if constexpr (std::is_same_v<Number, float>)
            return strtof_l (buffer, nullptr, getCLocale());
        else
            return strtod_l (buffer, nullptr, getCLocale());
    }

    // A number from a source of any kind: numbers through CHOC's conversion,
    // bools as 1 or 0, strings parsed, anything else 0.
    template <typename Number>
    Number getNumber (const ValueView& source)
    {
        const auto& type = source.getType();

        if (type.isInt() || type.isFloat())
            return source.castToType<Number> (nullptr);

        if (type.isBool())
            return source.getBool() ? Number (1) : Number (0);

        if (type.isString())
            return parseStringSource<Number> (source);

        // Objects, vectors and arrays land here, so posting one to a plain number or bool target
        // succeeds with 0 instead of being refused.
        return Number (0);
    }

    template <typename Number>
    void store (void* dest, Number n) noexcept
    {
        // memcpy is used because dest can have any alignment, for example a float64 at offset 4 of
        // a packed object, after an int32.
        if (dest != nullptr)
            std::memcpy (dest, &n, sizeof (n));
    }

    bool isVectorOrArray (const Type& t) noexcept   { return t.isVector() || t.isArray(); }

    uint8_t* offsetBy (void* dest, size_t offset) noexcept
    {
        // Null stays null, so a dry run of an outer type is also a dry run for its elements; null
        // plus an offset would look like a real destination.
        return dest != nullptr ? static_cast<uint8_t*> (dest) + offset : nullptr;
    }

    // Converts source into the packed form of target at dest; with a null dest
    // it only finds out whether the conversion succeeds, reading the source
    // exactly as the real conversion would (so it throws the same errors).
    bool coerce (const Type& target, void* dest, const ValueView& source)
    {
        const auto& sourceType = source.getType();

        // Equal types share one packed layout, so the bytes are taken in one go, nested members
        // included. This is also the only way into a string target, where the bytes are the
        // string's handle and not its text.
        if (sourceType == target)
        {
            if (dest != nullptr)
                std::memcpy (dest, source.getRawData(), target.getValueDataSize());

            return true;
        }

        // This test must come before the number cases: getNumber would turn a void source into 0,
        // and an object that lacks a number member would then pass.
        if (sourceType.isVoid())
            return false;

        if (target.isVoid())     return true;
        if (target.isInt32())    { store (dest, getNumber<int32_t> (source)); return true; }
        // Going through int32 cuts fractions first: 0.5 becomes 0 and so reads as false.
        if (target.isBool())     { store (dest, getNumber<int32_t> (source)); return true; }   // kept as it is: 5 stays 5
        if (target.isInt64())    { store (dest, getNumber<int64_t> (source)); return true; }
        if (target.isFloat32())  { store (dest, getNumber<float> (source)); return true; }
        if (target.isFloat64())  { store (dest, getNumber<double> (source)); return true; }

        if (isVectorOrArray (target))
        {
            if (isVectorOrArray (sourceType))
            {
                // The target's count drives the loop. For four int32 and a source of [7, 8], the
                // elements go to offsets 0 and 4, and the bytes at offsets 8 and 12 are zeroed.
                auto numTarget = target.getNumElements();
                auto numSource = sourceType.getNumElements();

                for (uint32_t i = 0; i < numTarget; ++i)
                {
                    auto element = target.getElementTypeAndOffset (i);
                    auto elementDest = offsetBy (dest, element.offset);

                    if (i < numSource)
                    {
                        // One element that cannot convert fails the whole. Elements already
                        // written stay in dest, which is why the searches below run with a null
                        // dest first.
                        if (! coerce (element.elementType, elementDest, source[i]))
                            return false;
                    }
                    else if (elementDest != nullptr)
                    {
                        std::memset (elementDest, 0, element.elementType.getValueDataSize());
                    }
                }

                return true;
            }

            // The source is neither a vector nor an array here. The sole element starts at offset
            // 0, so dest is passed on unchanged. An array of one element gets no such treatment
            // and is refused.
            if (target.isVector() && target.getNumElements() == 1)
                return coerce (target.getElementType(), dest, source);

            return false;
        }

        if (target.isObject() && sourceType.isObject())
        {
            auto numMembers = target.getNumElements();

            for (uint32_t i = 0; i < numMembers; ++i)
            {
                // Offsets come from the target and values are looked up by name, so member order
                // may differ: for a target {int32 a, float32 b}, a source {b: 2, a: 1} writes 1 at
                // offset 0 and 2.0 at offset 4. Extra source members are ignored.
                auto element = target.getElementTypeAndOffset (i);

                // a missing member reads as void, which fails the whole
                if (! coerce (element.elementType, offsetBy (dest, element.offset),
                              source[target.getObjectMember (i).name]))
                    return false;
            }

            return true;
        }

        return false;   // strings, and objects from anything but an object
    }

    EndpointTypeCoercionHelperList::Conversion makeConversion (const EndpointTypeCoercionHelperList::ScratchSpace& space,
                                                               uint32_t index, bool exact)
    {
        return { &space, index, space.dataSize, exact };
    }

    Type getViewType (const Type& type, uint32_t numFrames)
    {
        // Value and event endpoints have 0 frames and keep the bare type; streams have at least 2
        // and become arrays.
        if (numFrames < 2)
            return type;

        return Type::createArray (type, numFrames);
    }
}

//==============================================================================
bool doesObjectHaveTypeAsProperty (const choc::value::ValueView& value)
{
    // An object that already has a class name is not treated as this form, even if it has a
    // "_type" member.
    if (! value.isObject() || ! value.getObjectClassName().empty())
        return false;

    auto index = value.getType().getObjectMemberIndex ("_type");
    // A missing member gives a negative index, so the sign is tested before the cast to unsigned.
    return index >= 0 && value.getType().getObjectMember (static_cast<uint32_t> (index)).type.isString();
}

choc::value::Value convertTypePropertyToObjectType (const choc::value::ValueView& value)
{
    auto result = choc::value::createObject (value["_type"].toString());
    auto& type = value.getType();   // throws "This type is not an object" below for a non-object
    auto numMembers = type.getNumElements();

    for (uint32_t i = 0; i < numMembers; ++i)
    {
        auto name = type.getObjectMember (i).name;

        if (name != "_type" && ! result.hasObjectMember (name))
            result.addMember (name, value[name]);
    }

    return result;
}

//==============================================================================
std::string_view EndpointTypeCoercionHelperList::Dictionary::getStringForHandle (Handle handle) const
{
    // The lock covers both the test and the call, so a swap by setPerformer cannot fall between
    // them.
    std::lock_guard<std::mutex> l (lock);

    if (! performer)
        return {};

    return performer.getStringForHandle (handle.handle);
}

void EndpointTypeCoercionHelperList::Dictionary::setPerformer (const Performer& newPerformer)
{
    // The new reference is taken before the lock, which leaves only a swap inside it and keeps the
    // readers' wait short.
    auto old = newPerformer;

    {
        std::lock_guard<std::mutex> l (lock);
        std::swap (old, performer);
    }
    // the previous performer's reference is released here, outside the lock
}

void EndpointTypeCoercionHelperList::clear()
{
    // The output views hold plain pointers to the dictionary, so they go before it does. The maps
    // point into the vectors and are stale until cleared too, so nothing may read the list
    // meanwhile.
    inputs.clear();
    inputMappings.clear();
    outputs.clear();
    outputMappings.clear();
    dictionary.reset();
    scratchSize = 0;
}

void EndpointTypeCoercionHelperList::initialise (const Engine& engine, uint32_t numFramesForStreams, bool mapInputs, bool mapOutputs)
{
    clear();
    // This comes before the output views are built, because they store the dictionary's address.
    dictionary = std::make_unique<Dictionary>();

    auto framesFor = [numFramesForStreams] (const EndpointDetails& e) -> uint32_t
    {
        // getViewType makes an array only from two frames up, so a stream asked for 0 or 1 gets 2,
        // while 512 stays 512.
        return e.isStream() ? std::max (2u, numFramesForStreams) : 0u;
    };

    auto inputList = engine.getInputEndpoints();
    auto outputList = engine.getOutputEndpoints();
    inputs.reserve (inputList.size());
    outputs.reserve (outputList.size());

    for (auto& endpoint : inputList)
    {
        auto& entry = inputs.emplace_back();
        entry.endpointID = endpoint.endpointID.toString();
        entry.endpointType = endpoint.endpointType;
        auto numFrames = framesFor (endpoint);

        for (auto& type : endpoint.dataTypes)
        {
            // dataSize is the size of one frame, for streams too; the frame count is kept beside
            // it.
            entry.scratchSpaces.push_back ({ type, static_cast<uint32_t> (type.getValueDataSize()), numFrames });

            // Posts convert only to value and event endpoints, one value at a time.
            if (! endpoint.isStream())
                scratchSize = std::max (scratchSize, static_cast<uint32_t> (getViewType (type, numFrames).getValueDataSize()));
        }
    }

    for (auto& endpoint : outputList)
    {
        auto& entry = outputs.emplace_back();
        entry.endpointID = endpoint.endpointID.toString();
        entry.endpointType = endpoint.endpointType;
        auto numFrames = framesFor (endpoint);

        // Views keep the order of dataTypes, which lets getOutputView index them by type. Types
        // without strings get no dictionary, as they hold no handles to resolve.
        for (auto& type : endpoint.dataTypes)
            entry.views.emplace_back (getViewType (type, numFrames), nullptr,
                                      type.usesStrings() ? dictionary.get() : nullptr);
    }

    // The maps point into the vectors, which no longer grow.
    if (mapInputs)
        for (auto& endpoint : inputList)
            addMapping (endpoint.endpointID.toString(), engine.getEndpointHandle (endpoint.endpointID));

    if (mapOutputs)
        for (auto& endpoint : outputList)
            addMapping (endpoint.endpointID.toString(), engine.getEndpointHandle (endpoint.endpointID));
}

void EndpointTypeCoercionHelperList::addMapping (std::string_view endpointID, uint32_t handle)
{
    // Inputs are searched first and the first match ends the search. An ID found in neither list
    // leaves the maps untouched.
    for (auto& input : inputs)
    {
        if (input.endpointID == endpointID)
        {
            inputMappings[handle] = std::addressof (input);
            return;
        }
    }

    for (auto& output : outputs)
    {
        if (output.endpointID == endpointID)
        {
            outputMappings[handle] = std::addressof (output);
            return;
        }
    }
}

void EndpointTypeCoercionHelperList::setPerformer (const Performer& performer)
{
    // Before initialise, or after clear, there is no dictionary and the call does nothing.
    if (dictionary != nullptr)
        dictionary->setPerformer (performer);
}

const EndpointTypeCoercionHelperList::InputEndpoint* EndpointTypeCoercionHelperList::findInput (uint32_t handle) const
{
    auto found = inputMappings.find (handle);
    return found != inputMappings.end() ? found->second : nullptr;
}

const choc::value::ValueView* EndpointTypeCoercionHelperList::getOutputView (uint32_t handle, uint32_t typeIndex) const
{
    auto found = outputMappings.find (handle);

    if (found == outputMappings.end() || typeIndex >= found->second->views.size())
        return nullptr;

    return std::addressof (found->second->views[typeIndex]);
}

//==============================================================================
EndpointTypeCoercionHelperList::Conversion EndpointTypeCoercionHelperList::findEventConversion (uint32_t handle, const choc::value::ValueView& value,
                                                                                                EndpointType expected) const
{
    auto input = findInput (handle);

    if (input == nullptr || input->endpointType != expected)
        return {};

    auto& spaces = input->scratchSpaces;

    // All types are tried for an exact match before any conversion. With the types float32 and
    // int32, an int32 value gets index 1 here; a single pass would have converted it to float32 at
    // index 0.
    for (uint32_t i = 0; i < spaces.size(); ++i)
        if (spaces[i].type == value.getType())
            return makeConversion (spaces[i], i, true);

    // The null destination makes this a trial without writes. The first fit wins, so the string
    // "3" goes to float32 in the same example.
    for (uint32_t i = 0; i < spaces.size(); ++i)
        if (coerce (spaces[i].type, nullptr, value))
            return makeConversion (spaces[i], i, false);

    return {};
}

EndpointTypeCoercionHelperList::Conversion EndpointTypeCoercionHelperList::findValueConversion (uint32_t handle, const choc::value::ValueView& value) const
{
    auto input = findInput (handle);

    if (input == nullptr || input->endpointType != EndpointType::value || input->scratchSpaces.empty())
        return {};

    auto& space = input->scratchSpaces.front();

    if (space.type == value.getType())
        return makeConversion (space, 0, true);

    if (coerce (space.type, nullptr, value))
        return makeConversion (space, 0, false);

    return {};
}

void EndpointTypeCoercionHelperList::writeConversion (const Conversion& conversion, const choc::value::ValueView& value, void* dest)
{
    // Returning for a zero size keeps a null dest, such as data() of an empty vector, away from
    // memcpy.
    if (! conversion || conversion.dataSize == 0)
        return;

    // The result of coerce is dropped because the search already ran it over this value with
    // success. A value changed in between could fail halfway and leave dest partly written.
    if (conversion.isExactMatch)
        std::memcpy (dest, value.getRawData(), conversion.dataSize);
    else
        coerce (conversion.target->type, dest, value);
}

//==============================================================================
EndpointTypeCoercionHelperList::CoercedEvent EndpointTypeCoercionHelperList::coerceValueToMatchingType (uint32_t handle, const choc::value::ValueView& value,
                                                                                                        EndpointType expected, std::vector<uint8_t>& scratch) const
{
    auto convertInto = [&] (const choc::value::ValueView& source, bool copyExactMatch) -> CoercedEvent
    {
        auto conversion = findEventConversion (handle, source, expected);

        if (! conversion)
            return {};

        if (conversion.isExactMatch && ! copyExactMatch)
            return { source.getRawData(), conversion.dataSize, true, conversion.typeIndex };

        // Growing to scratchSize makes room for later, larger events: with types of 4 and 12
        // bytes, a first event of 4 bytes already makes 12. Streams are left out of scratchSize,
        // so dataSize is compared as well.
        if (scratch.size() < std::max (scratchSize, conversion.dataSize))
            scratch.resize (std::max (scratchSize, conversion.dataSize));

        writeConversion (conversion, source, scratch.data());
        return { scratch.data(), conversion.dataSize, true, conversion.typeIndex };
    };

    // This comes before the search because coerce ignores class names. With the types A {int32 x}
    // and B {int32 x}, an object with "_type" "B" and an int32 x then matches B exactly; searched
    // as it stands, it would convert to A.
    if (doesObjectHaveTypeAsProperty (value))
    {
        // The converted object dies on return, so its bytes always go to the scratch.
        auto converted = convertTypePropertyToObjectType (value);
        return convertInto (converted.getView(), true);
    }

    return convertInto (value, false);
}

EndpointTypeCoercionHelperList::CoercedValue EndpointTypeCoercionHelperList::coerceValue (uint32_t handle, const choc::value::ValueView& value,
                                                                                          std::vector<uint8_t>& scratch) const
{
    auto conversion = findValueConversion (handle, value);

    if (! conversion)
        return {};

    // This pointer leads into the value passed in. The converted result below leads into scratch
    // instead, and the next conversion into the same scratch overwrites it.
    if (conversion.isExactMatch)
        return { value.getRawData(), conversion.dataSize, true };

    if (scratch.size() < std::max (scratchSize, conversion.dataSize))
        scratch.resize (std::max (scratchSize, conversion.dataSize));

    writeConversion (conversion, value, scratch.data());
    return { scratch.data(), conversion.dataSize, true };
}

} // namespace orlo
