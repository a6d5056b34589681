// Converting posted values to the exact data types of their endpoints.

#include "patch/orlo_EndpointValueCoercion.h"

#include "fake_engine.h"

#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using choc::value::Type;
using choc::value::Value;
using orlo::EndpointType;
using orlo::EndpointTypeCoercionHelperList;
using namespace runtime_test;

namespace
{

// Members are added in the order of the vector, so the caller decides the order in which the
// object type holds them.
Type objectType (std::string className, std::vector<std::pair<std::string, Type>> members)
{
    auto t = Type::createObject (className);

    for (auto& [name, type] : members)
        t.addObjectMember (name, type);

    return t;
}

// Gives each test a fresh fake engine with one input endpoint per conversion target and one
// output, and a helper list initialised from a linked handle of it. Tests look endpoints up by
// name through handle() and pass the number on to the list.
struct CoercionFixture  : public ::testing::Test
{
    CoercionFixture()
    {
        // The two endpoints with two types differ only in the order of those types, which lets the
        // table tell an exact match from a first-fit conversion. "level" is in the second list,
        // the outputs.
        engine = FakeEngine::create ({
            valueEndpoint ("boolValue", Type::createBool()),
            eventEndpoint ("int32Event", { Type::createInt32() }),
            eventEndpoint ("int64Event", { Type::createInt64() }),
            eventEndpoint ("floatEvent", { Type::createFloat32() }),
            eventEndpoint ("floatThenInt", { Type::createFloat32(), Type::createInt32() }),
            eventEndpoint ("intThenFloat", { Type::createInt32(), Type::createFloat32() }),
            eventEndpoint ("vec1Event", { Type::createVector<float> (1) }),
            eventEndpoint ("vec2Event", { Type::createVector<float> (2) }),
            eventEndpoint ("vec4Event", { Type::createVector<float> (4) }),
            eventEndpoint ("fooEvent", { objectType ("Foo", { { "x", Type::createInt32() } }) }),
            eventEndpoint ("stringEvent", { Type::createString() }),
            streamEndpoint ("audioIn", 2),
        }, {
            eventEndpoint ("level", { Type::createFloat32() }),
        });

        list.initialise (engine->makeLinkedHandle(), 512, true, true);
    }

    uint32_t handle (std::string_view id) const     { return engine->handleOf (id); }

    // Kept after the list is set up so that a test can look up handles, change the engine's
    // strings and make another linked handle.
    choc::com::Ptr<FakeEngine> engine;
    EndpointTypeCoercionHelperList list;
    // Converted results point into this buffer, so a result has to be read before the next
    // conversion that uses the same buffer.
    std::vector<uint8_t> scratch;
};

// Joins the raw bytes of the values in order. T has to be named by the caller because it sets the
// width of each element: bytes<float> ({ 1, 2 }) is 8 bytes, whatever the literals look like.
template <typename T>
std::vector<uint8_t> bytes (std::initializer_list<T> values)
{
    std::vector<uint8_t> result;

    for (auto v : values)
    {
        auto b = bytesOf (v);
        result.insert (result.end(), b.begin(), b.end());
    }

    return result;
}

// Copies the bytes out, so the comparison also works for data with no particular alignment.
std::vector<uint8_t> resultBytes (const void* data, uint32_t size)
{
    auto p = static_cast<const uint8_t*> (data);
    return { p, p + size };
}

Value json (const char* text)    { return choc::json::parseValue (text); }

//==============================================================================
TEST_F (CoercionFixture, ConversionTable)
{
    // One row of the table. "expected" holds the raw bytes handed to the engine, so its length
    // checks the data size too; a bool target is expected as a 4-byte int32.
    struct Case
    {
        const char* what;
        const char* endpoint;
        Value value;
        bool success;
        uint32_t typeIndex;
        std::vector<uint8_t> expected;
    };

    // The class is "Bar" while the endpoint's type is "Foo", and x is a float64 that has to be
    // cast to int32, giving 1.
    auto fooObject = Value (Type::createObject ("Bar"));
    fooObject.addMember ("x", 1.5);

    // y comes before x here, so taking members by position would yield 3; the expected 2 shows
    // they are found by name.
    auto withExtra = choc::value::createObject ("Foo", "y", 3, "x", int64_t (2));

    // An event value is first compared with all the endpoint's types and only then converted.
    // Int32 5 sent to { float32, int32 } gives index 1, although float32 comes first. Float64 2.5
    // sent to { int32, float32 } matches neither exactly, so the first type takes it and it
    // becomes 2 at index 0.
    Case cases[] =
    {
        { "float 0.75 to a bool is 0 through int32",   "boolValue",   Value (0.75f), true, 0, bytes<int32_t> ({ 0 }) },
        { "float 1.5 to a bool is 1",                  "boolValue",   Value (1.5f),  true, 0, bytes<int32_t> ({ 1 }) },
        { "string 3 to a bool keeps 3",                "boolValue",   Value ("3"),   true, 0, bytes<int32_t> ({ 3 }) },
        { "float64 to int32 is cast",                  "int32Event",  Value (7.9),   true, 0, bytes<int32_t> ({ 7 }) },
        { "int64 to int32 keeps the low bits",         "int32Event",  Value (int64_t ((1ll << 32) + 5)), true, 0, bytes<int32_t> ({ 5 }) },
        { "string 42abc to int32 is 42",               "int32Event",  Value ("42abc"), true, 0, bytes<int32_t> ({ 42 }) },
        { "string abc to int32 is 0",                  "int32Event",  Value ("abc"), true, 0, bytes<int32_t> ({ 0 }) },
        { "empty string to int32 is 0",                "int32Event",  Value (""),    true, 0, bytes<int32_t> ({ 0 }) },
        { "string to int64 is strtoll",                "int64Event",  Value ("9000000000"), true, 0, bytes<int64_t> ({ 9000000000ll }) },
        { "bool to float32 is 1",                      "floatEvent",  Value (true),  true, 0, bytes<float> ({ 1.0f }) },
        { "string to float32 is strtof",               "floatEvent",  Value (" 2.5x"), true, 0, bytes<float> ({ 2.5f }) },
        { "an exact match wins over an earlier type",  "floatThenInt", Value (int32_t (5)), true, 1, bytes<int32_t> ({ 5 }) },
        { "else the first type it converts to",        "intThenFloat", Value (2.5), true, 0, bytes<int32_t> ({ 2 }) },
        { "vector 4 into vector 2 keeps the first two", "vec2Event",  json ("[1.0, 2.0, 3.0, 4.0]"), true, 0, bytes<float> ({ 1, 2 }) },
        { "vector 2 into vector 4 zero-fills",         "vec4Event",   json ("[1.0, 2.0]"), true, 0, bytes<float> ({ 1, 2, 0, 0 }) },
        { "a single value fills a 1-vector",           "vec1Event",   Value (3.5f),  true, 0, bytes<float> ({ 3.5f }) },
        { "a single value into a 2-vector fails",      "vec2Event",   Value (3.5f),  false, 0, {} },
        { "the _type form names the class",            "fooEvent",    json (R"({"_type": "Foo", "x": 7})"), true, 0, bytes<int32_t> ({ 7 }) },
        { "class names are not compared",              "fooEvent",    fooObject,     true, 0, bytes<int32_t> ({ 1 }) },
        { "extra members are ignored",                 "fooEvent",    withExtra,     true, 0, bytes<int32_t> ({ 2 }) },
        { "a missing member fails",                    "fooEvent",    json (R"({"y": 1})"), false, 0, {} },
        { "an object from a number fails",             "fooEvent",    Value (1),     false, 0, {} },
        { "a number to a string fails",                "stringEvent", Value (1),     false, 0, {} },
        { "void fits nothing",                         "int32Event",  Value(),       false, 0, {} },
        { "anything else reads as the number 0",       "vec2Event",   json (R"([{"a": 1}, "x"])"), true, 0, bytes<float> ({ 0, 0 }) },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto h = handle (c.endpoint);
        // Going through string_view compares the text; comparing the two const char pointers would
        // compare addresses.
        auto isValue = std::string_view (c.endpoint) == "boolValue";

        if (isValue)
        {
            // A value endpoint has a single type, so this call reports no type index to check.
            auto r = list.coerceValue (h, c.value, scratch);
            ASSERT_EQ (r.success, c.success);

            if (c.success)
            {
                EXPECT_EQ (resultBytes (r.data, r.dataSize), c.expected);
            }
        }
        else
        {
            auto r = list.coerceValueToMatchingType (h, c.value, EndpointType::event, scratch);
            ASSERT_EQ (r.success, c.success);

            if (c.success)
            {
                EXPECT_EQ (r.typeIndex, c.typeIndex);
                EXPECT_EQ (resultBytes (r.data, r.dataSize), c.expected);
            }
            else
            {
                // A failed result is fully reset, so a caller never sees a stale pointer, size or
                // index.
                EXPECT_EQ (r.data, nullptr);
                EXPECT_EQ (r.dataSize, 0u);
                EXPECT_EQ (r.typeIndex, 0u);
            }
        }
    }
}

TEST_F (CoercionFixture, ExactMatchesAreNotCopied)
{
    Value five (int32_t (5));
    auto r = list.coerceValueToMatchingType (handle ("floatThenInt"), five, EndpointType::event, scratch);
    ASSERT_TRUE (r.success);
    // The same address means the result borrows the caller's storage: r.data is usable only while
    // "five" is alive and unchanged.
    EXPECT_EQ (r.data, five.getRawData());

    // A string to a string endpoint is delivered as its own handle.
    Value text ("hello");
    auto s = list.coerceValueToMatchingType (handle ("stringEvent"), text, EndpointType::event, scratch);
    ASSERT_TRUE (s.success);
    EXPECT_EQ (s.data, text.getRawData());
    // The four bytes delivered are the string's handle, not its characters, so they mean something
    // only together with the dictionary of "text".
    EXPECT_EQ (resultBytes (s.data, s.dataSize), bytes<uint32_t> ({ text.getStringHandle().handle }));
}

// The value 1 would fit the int32 event endpoint exactly, so it is the kind of endpoint that is
// refused. In order: an event handled as a value, a value handled as an event, an event requested
// as a value, a stream, an output, and a handle that no endpoint has.
TEST_F (CoercionFixture, WrongKindsAndUnknownHandlesFail)
{
    EXPECT_FALSE (list.coerceValue (handle ("int32Event"), Value (1), scratch).success);
    EXPECT_FALSE (list.coerceValueToMatchingType (handle ("boolValue"), Value (1), EndpointType::event, scratch).success);
    EXPECT_FALSE (list.coerceValueToMatchingType (handle ("int32Event"), Value (1), EndpointType::value, scratch).success);
    EXPECT_FALSE (list.coerceValueToMatchingType (handle ("audioIn"), Value (1), EndpointType::event, scratch).success);
    EXPECT_FALSE (list.coerceValueToMatchingType (handle ("level"), Value (1), EndpointType::event, scratch).success);
    EXPECT_FALSE (list.coerceValueToMatchingType (999, Value (1), EndpointType::event, scratch).success);
}

TEST_F (CoercionFixture, AStringWithoutADictionaryThrows)
{
    // The view refers to this local variable for its data, so the variable has to outlive it. With
    // a null dictionary the handle cannot be turned into text, which a conversion to int32 needs.
    uint32_t stringHandle = 1;
    choc::value::ValueView noDictionary (Type::createString(), &stringHandle, nullptr);

    try
    {
        list.coerceValueToMatchingType (handle ("int32Event"), noDictionary, EndpointType::event, scratch);
        // FAIL returns from the test rather than throwing, so the catch below does not swallow it.
        // The error leaves the call as an exception, not as a result with success set to false.
        FAIL() << "no exception";
    }
    catch (const choc::value::Error& e)
    {
        EXPECT_STREQ (e.what(), "No string dictionary supplied");
    }
}

TEST_F (CoercionFixture, ConversionsGoIntoTheCallersScratchOnly)
{
    // Two callers convert at once into their own scratch: neither result is
    // overwritten by the other's conversion.
    std::vector<uint8_t> first, second;
    // The Value is a temporary that is gone after this statement. The result stays readable
    // because 1.5 had to be converted, and the converted bytes are in "first".
    auto a = list.coerceValueToMatchingType (handle ("int32Event"), Value (1.5), EndpointType::event, first);
    auto b = list.coerceValueToMatchingType (handle ("int32Event"), Value (9.5), EndpointType::event, second);

    ASSERT_TRUE (a.success && b.success);
    // Both results are read only after both conversions have run; with a shared buffer the first
    // would read 9 instead of 1.
    EXPECT_EQ (resultBytes (a.data, a.dataSize), bytes<int32_t> ({ 1 }));
    EXPECT_EQ (resultBytes (b.data, b.dataSize), bytes<int32_t> ({ 9 }));
    // The buffer started empty and was grown by the call to at least the list's scratch size, even
    // though this int32 needs only 4 bytes.
    EXPECT_GE (first.size(), list.getScratchSize());

    // Finding a conversion writes nothing; writing goes to any address.
    auto conversion = list.findEventConversion (handle ("vec4Event"), json ("[1.0, 2.0]"), EndpointType::event);
    ASSERT_TRUE (conversion);
    // The size is that of the destination: 4 floats of 4 bytes, although the source has two
    // elements.
    EXPECT_EQ (conversion.dataSize, 16u);
    // One byte of offset plus the 16 bytes written. The odd start means the writer cannot rely on
    // float alignment at its destination.
    uint8_t unaligned[17] = {};
    EndpointTypeCoercionHelperList::writeConversion (conversion, json ("[1.0, 2.0]"), unaligned + 1);
    EXPECT_EQ (resultBytes (unaligned + 1, 16), bytes<float> ({ 1, 2, 0, 0 }));
}

TEST_F (CoercionFixture, OutputViewsResolveStringsThroughThePerformer)
{
    // The second argument picks one of the endpoint's data types. The view starts with a type but
    // no data. Index 1 gives null because "level" has one type, and so does "boolValue" because it
    // is an input.
    auto view = list.getOutputView (handle ("level"), 0);
    ASSERT_NE (view, nullptr);
    EXPECT_TRUE (view->getType().isFloat32());
    EXPECT_EQ (view->getRawData(), nullptr);
    EXPECT_EQ (list.getOutputView (handle ("level"), 1), nullptr);
    EXPECT_EQ (list.getOutputView (handle ("boolValue"), 0), nullptr);

    // The dictionary exists before a performer has been set, and looking up a handle at that point
    // is allowed.
    ASSERT_NE (list.dictionary, nullptr);
    EXPECT_EQ (list.dictionary->getStringForHandle ({ 1 }), "");

    engine->strings[1] = "Some console log\n";
    auto linked = engine->makeLinkedHandle();
    // From here on, handle lookups are answered by this performer, which reads the strings of the
    // fake engine it came from.
    list.setPerformer (linked.createPerformer());
    EXPECT_EQ (list.dictionary->getStringForHandle ({ 1 }), "Some console log\n");
    // The dictionary works in one direction only: asking for the handle of a text gives 0 even
    // with a performer set.
    EXPECT_EQ (list.dictionary->getHandleForString ("x").handle, 0u);
}

TEST (TypeProperty, RecognisedOnlyOnClasslessObjectsWithAStringType)
{
    // Only the first form counts. The others fail in turn because the property is not a string,
    // the key lacks its underscore, the object already has a class name, or the value is not an
    // object.
    EXPECT_TRUE (orlo::doesObjectHaveTypeAsProperty (json (R"({"_type": "Foo"})")));
    EXPECT_FALSE (orlo::doesObjectHaveTypeAsProperty (json (R"({"_type": 1})")));
    EXPECT_FALSE (orlo::doesObjectHaveTypeAsProperty (json (R"({"type": "Foo"})")));
    EXPECT_FALSE (orlo::doesObjectHaveTypeAsProperty (choc::value::createObject ("Bar", "_type", "Foo")));
    EXPECT_FALSE (orlo::doesObjectHaveTypeAsProperty (Value ("Foo")));

    // The property becomes the class name and is dropped from the members, so three members become
    // two and the rest keep their order.
    auto converted = orlo::convertTypePropertyToObjectType (json (R"({"a": 1, "_type": "Foo", "b": true})"));
    EXPECT_EQ (converted.getObjectClassName(), "Foo");
    ASSERT_EQ (converted.size(), 2u);
    EXPECT_EQ (converted.getObjectMemberAt (0).name, "a");
    EXPECT_EQ (converted.getObjectMemberAt (1).name, "b");
    EXPECT_THROW (orlo::convertTypePropertyToObjectType (Value (1)), choc::value::Error);
}

} // namespace
