// Dynamic values: types and their descriptions, the packed layout, exact-type
// and converting reads with their error texts, building objects and arrays,
// equality, string dictionaries, type descriptions as values and the
// serialised form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "allocation_counter.h"
#include "choc/containers/choc_Value.h"
#include "choc/text/choc_JSON.h"

using namespace choc::value;

namespace
{
    // Runs fn and returns the text of the choc::value::Error it throws ("" if none).
    template <typename Fn> std::string errorOf (Fn&& fn)
    {
        // An exception of another kind is not caught here and fails the calling test. The empty
        // result doubles as a check for success: a test can expect "" to demand that nothing was
        // thrown, as the nested array cases in MalformedSerialisedDataIsRejected do.
        try { fn(); }
        catch (const Error& e) { return e.what(); }
        return {};
    }

    // Two lower-case digits per byte with single spaces between them, so n bytes take 3n - 1
    // characters. The substr() calls further down count on this: the first six bytes are 17
    // characters and the first five are 14.
    std::string hex (const SerialisedData& d)
    {
        std::string s;
        // Exactly two digits, the space and the terminating null.
        char buf[4];
        for (auto b : d.data) { snprintf (buf, sizeof (buf), "%02x ", b); s += buf; }
        // Drops the space after the last byte. The test for empty text is needed because
        // pop_back() on an empty string is undefined.
        if (! s.empty()) s.pop_back();
        return s;
    }

    // Whole JSON numbers arrive as int64 and numbers with a fraction as float64. Tests that need
    // an int32 or float32 therefore use the create functions instead of this helper.
    Value parse (std::string_view json)  { return choc::json::parse (json); }
}

TEST (ChocValue, ErrorIsAStdExceptionButNotARuntimeError)
{
    // Checked while compiling, so a change of base class breaks the build. A handler for
    // std::exception sees an Error, but one for std::runtime_error lets it pass, which matters to
    // calling code that catches the narrower class.
    static_assert (std::is_base_of_v<std::exception, Error>);
    static_assert (! std::is_base_of_v<std::runtime_error, Error>);
}

TEST (ChocValue, TypeDescriptionsAndArrayForms)
{
    struct Case { const char* json; const char* description; };
    // The description shows which form an array has. Equal primitive elements give "array N x
    // type", while strings, nested arrays and mixtures give a bracketed list of groups, each a run
    // of neighbouring elements of one type. Strings take the group form even when they are all
    // alike.
    const Case cases[] = {
        { "[1, 2]",              "array 2 x int64" },
        { "[\"a\", \"b\"]",      "array (2 x string)" },
        { "[1, \"a\"]",          "array (1 x int64, 1 x string)" },
        { "[1.5, 2]",            "array (1 x float64, 1 x int64)" },
        { "[[1,2],[3,4]]",       "array (2 x array 2 x int64)" },
        { "[]",                  "array 0 x void" },
        { "{}",                  "object {}" },
    };

    for (auto& c : cases)
    {
        auto v = parse (c.json);
        EXPECT_EQ (v.getType().getDescription(), c.description) << c.json;
        EXPECT_TRUE (v.isArray() || v.isObject());
    }

    // Vectors count as uniform elements too, so the plain form without brackets is kept.
    EXPECT_EQ (Type::createArray (Type::createVector<float> (2), 3).getDescription(), "array 3 x vector 2 x float32");
    auto mixed = Type::createArray<int32_t> (1);
    // Appending another element type turns the uniform array into groups. From then on there is no
    // single element type to return, so getElementType() throws instead of picking the first one.
    mixed.addArrayElements (Type::createFloat64(), 2);
    EXPECT_EQ (mixed.getDescription(), "array (1 x int32, 2 x float64)");
    EXPECT_FALSE (mixed.isUniformArray());
    EXPECT_EQ (errorOf ([&] { mixed.getElementType(); }), "This array does not contain a single element type");

    // A class name appears in quotes in the description; an object without one is written as
    // "object { ... }".
    auto message = Type::createObject ("Message");
    message.addObjectMember ("message", Type::createInt32());
    EXPECT_EQ (message.getDescription(), "object \"Message\" { message: int32 }");
    EXPECT_TRUE (message.isObjectWithClassName ("Message"));
    EXPECT_FALSE (Type::createInt32().isObjectWithClassName ("Message"));
}

TEST (ChocValue, TypeLimitsAndStructuralErrors)
{
    // The vector limit is inclusive: 256 elements are accepted and 257 are refused.
    EXPECT_NO_THROW (Type::createVector<float> (256));
    EXPECT_EQ (errorOf ([] { Type::createVector<float> (257); }), "Too many vector elements");
    EXPECT_EQ (errorOf ([] { Type::createVector (Type::createString(), 2); }), "Vectors can only contain primitive elements");
    EXPECT_NO_THROW (Type::createArrayOfVectors<float> (4800000, 16));   // the largest audio-file value
    // Here the limit is exclusive: 2^27 - 1 = 134,217,727 elements pass and 2^27 do not. These are
    // types without values, so the large counts need no element storage.
    EXPECT_NO_THROW (Type::createArray<int32_t> ((1u << 27) - 1));
    EXPECT_EQ (errorOf ([] { Type::createArray<int32_t> (1u << 27); }), "Too many array elements");
    // The limit holds for the total after appending, not just for the number added: (2^27 - 1) + 1
    // reaches 2^27 and throws.
    EXPECT_EQ (errorOf ([] { auto t = Type::createArray<int32_t> ((1u << 27) - 1); t.addArrayElements (Type::createInt32(), 1); }),
               "Too many array elements");
    EXPECT_EQ (errorOf ([] { auto t = Type::createInt32(); t.addArrayElements (Type::createInt32(), 1); }),
               "Cannot add new elements to this type");

    auto obj = Type::createObject ("");
    obj.addObjectMember ("a", Type::createInt32());
    EXPECT_EQ (errorOf ([&] { obj.addObjectMember ("a", Type::createBool()); }), "This object already contains a member with the given name");
    // The explicit length is needed to get the null into the name. Built from the plain literal,
    // the view would end at the null and hold just "x", which is a legal name.
    EXPECT_EQ (errorOf ([&] { obj.addObjectMember (std::string_view ("x\0y", 3), Type::createBool()); }), "Object names may not contain a null character");
    EXPECT_EQ (obj.getObjectMemberIndex ("a"), 0);
    // An unknown name is an ordinary result, -1, and not an error. The call throws when the type
    // is not an object, as the last check of this test shows.
    EXPECT_EQ (obj.getObjectMemberIndex ("zz"), -1);

    // A void type has no element count at all, whereas a string, like a single number, counts as
    // one element.
    EXPECT_EQ (errorOf ([] { Type().getNumElements(); }), "This type doesn't have sub-elements");
    EXPECT_EQ (Type::createString().getNumElements(), 1u);
    EXPECT_EQ (errorOf ([] { Type::createInt32().getElementType(); }), "This type is not an array or vector");
    EXPECT_EQ (errorOf ([] { Type::createInt32().getObjectClassName(); }), "This type is not an object");
    EXPECT_EQ (errorOf ([] { Type::createInt32().getObjectMemberIndex ("a"); }), "This type is not an object");
}

TEST (ChocValue, AppendingChangesTheArrayForm)
{
    // Appending to an empty array starts with the uniform form as long as the elements are the
    // same primitive type. The first string forces the group form, and the two int32 elements
    // already there become its first group.
    auto a = createEmptyArray();
    a.addArrayElement (1);
    a.addArrayElement (2);
    EXPECT_EQ (a.getType().getDescription(), "array 2 x int32");
    a.addArrayElement ("x");
    EXPECT_EQ (a.getType().getDescription(), "array (2 x int32, 1 x string)");
    // An element of the same type as the last group makes that group longer, so "y" gives 2 x
    // string. The float64 that follows differs and opens a group of its own.
    a.addArrayElement ("y");
    a.addArrayElement (3.5);
    EXPECT_EQ (a.getType().getDescription(), "array (2 x int32, 2 x string, 1 x float64)");
    EXPECT_EQ (choc::json::toString (a), "[1, 2, \"x\", \"y\", 3.5]");
    EXPECT_EQ (a[3].getString(), "y");
    EXPECT_EQ (a[4].getFloat64(), 3.5);

    // The arguments are a start and a length, not a start and an end. Elements 1, 2 and 3 are
    // taken, which cuts the first group from two int32 to one and keeps both strings.
    auto range = a.getElementRange (1, 3);
    EXPECT_EQ (range.getType().getDescription(), "array (1 x int32, 2 x string)");
    EXPECT_EQ (choc::json::toString (range), "[2, \"x\", \"y\"]");
    // A start equal to the size is legal when the length is 0, since 5 + 0 does not go past the
    // five elements.
    EXPECT_EQ (a.getElementRange (5, 0).size(), 0u);

    // With a string as the first element the array goes straight to the group form, without
    // passing through the uniform one.
    auto strings = createEmptyArray();
    strings.addArrayElement (std::string ("first"));
    EXPECT_EQ (strings.getType().getDescription(), "array (1 x string)");
}

TEST (ChocValue, TypeEquality)
{
    EXPECT_NE (Type::createInt32(), Type::createInt64());
    EXPECT_EQ (Type::createVector<float> (2), Type::createVector<float> (2));
    EXPECT_NE (Type::createVector<float> (2), Type::createVector<float> (3));
    // A vector of one float is not the same type as a float, although both take four bytes, so
    // these arrays differ.
    EXPECT_NE (Type::createArray<float> (2), Type::createArrayOfVectors<float> (2, 1));

    // a primitive array never equals a complex one of the same elements
    auto complex = Type::createArray (Type::createString(), 1);
    auto primitive = Type::createArray<int32_t> (1);
    EXPECT_NE (complex, primitive);

    // Object types are equal when class name and members agree. c differs from a in its class name
    // alone, and b stops being equal once it has an extra member.
    auto a = Type::createObject ("C"), b = Type::createObject ("C"), c = Type::createObject ("D");
    a.addObjectMember ("x", Type::createInt32());
    b.addObjectMember ("x", Type::createInt32());
    c.addObjectMember ("x", Type::createInt32());
    EXPECT_EQ (a, b);
    EXPECT_NE (a, c);
    b.addObjectMember ("y", Type::createInt32());
    EXPECT_NE (a, b);
}

TEST (ChocValue, PackedLayoutHasNoPadding)
{
    // Members follow each other directly: int32 at 0, float64 at 4, bool at 12 and stored in four
    // bytes, 16 in total. A C++ struct with the usual 8-byte alignment of double would take 24.
    auto obj = createObject ("", "i", int32_t (7), "d", 2.5, "b", true);
    EXPECT_EQ (obj.getType().getValueDataSize(), 16u);
    ASSERT_EQ (obj.getRawDataSize(), 16u);

    // The double starts at offset 4, where it need not be aligned, so the bytes are copied out
    // with memcpy instead of being read through a cast pointer.
    int32_t i; double d; uint32_t b;
    std::memcpy (&i, obj.getRawData(), 4);
    std::memcpy (&d, obj.getRawData() + 4, 8);
    std::memcpy (&b, obj.getRawData() + 12, 4);
    EXPECT_EQ (i, 7);
    EXPECT_EQ (d, 2.5);
    EXPECT_EQ (b, 1u);

    // frames x channels of float32: 4 bytes each
    EXPECT_EQ (Type::createArrayOfVectors<float> (100, 3).getValueDataSize(), 1200u);

    auto s = createString ("hi");
    // Four bytes, because a string value stores a handle and the text lives in the dictionary. The
    // size of the packed data therefore does not depend on the length of the text.
    EXPECT_EQ (s.getRawDataSize(), 4u);
    EXPECT_EQ (s.getStringHandle().handle, 1u);
    EXPECT_EQ (createString ("").getStringHandle().handle, 0u);
}

TEST (ChocValue, ExactReadsNeverConvert)
{
    // The numbers all hold 1, which fits every numeric type here. What makes the reads below throw
    // is thus the stored type, not the size of the number. The string "1" is not parsed either.
    auto i32 = createInt32 (1), i64 = createInt64 (1), f32 = createFloat32 (1), f64 = createFloat64 (1), b = createBool (true);
    auto s = createString ("1");

    EXPECT_EQ (errorOf ([&] { i64.getInt32(); }), "Value is not an int32");
    EXPECT_EQ (errorOf ([&] { i32.getInt64(); }), "Value is not an int64");
    EXPECT_EQ (errorOf ([&] { f64.getFloat32(); }), "Value is not a float32");
    EXPECT_EQ (errorOf ([&] { f32.getFloat64(); }), "Value is not a float64");
    EXPECT_EQ (errorOf ([&] { i32.getBool(); }), "Value is not a bool");
    EXPECT_EQ (errorOf ([&] { i32.getString(); }), "Value is not a string");
    EXPECT_EQ (errorOf ([&] { s.getInt32(); }), "Value is not an int32");
    EXPECT_TRUE (b.getBool());

    // without a dictionary the dictionary error comes first, whatever the type
    ValueView noDictionary (Type::createString(), s.getViewReference().getRawData(), nullptr);
    EXPECT_EQ (errorOf ([&] { noDictionary.getString(); }), "No string dictionary supplied");
    // An int32 without a dictionary gives the dictionary message and not "Value is not a string",
    // which proves the order of the two checks inside getString().
    ValueView intNoDictionary (Type::createInt32(), i32.getViewReference().getRawData(), nullptr);
    EXPECT_EQ (errorOf ([&] { intNoDictionary.getString(); }), "No string dictionary supplied");
}

TEST (ChocValue, MemberAndElementAccessErrors)
{
    auto obj = parse (R"({"a": 1, "s": "text", "v": [1, 2]})");
    auto number = createInt32 (3);
    // A default-made view is void. It shares the object errors with a number but gives a different
    // text for indexing and size().
    ValueView voidView;

    EXPECT_EQ (errorOf ([&] { number["a"]; }), "This type is not an object");
    EXPECT_EQ (errorOf ([&] { voidView["a"]; }), "This type is not an object");
    EXPECT_EQ (errorOf ([&] { number.hasObjectMember ("a"); }), "This type is not an object");
    EXPECT_EQ (errorOf ([&] { number.getObjectClassName(); }), "This type is not an object");
    EXPECT_EQ (errorOf ([&] { number.getObjectMemberAt (0); }), "This type is not an object");
    EXPECT_EQ (errorOf ([&] { obj.getObjectMemberAt (3); }), "Index out of range");
    EXPECT_EQ (errorOf ([&] { obj["v"][2]; }), "Index out of range");
    // A negative index ends in the same error as one past the end; it does not count from the
    // back.
    EXPECT_EQ (errorOf ([&] { obj["v"][-1]; }), "Index out of range");
    // A number reports a size of 1 further down, yet it cannot be indexed. Code that loops up to
    // size() has to know first that it holds an array, vector or object.
    EXPECT_EQ (errorOf ([&] { number[0]; }), "Invalid type");
    EXPECT_EQ (errorOf ([&] { obj["s"][0]; }), "Invalid type");
    EXPECT_EQ (errorOf ([&] { voidView[0]; }), "This type doesn't have sub-elements");
    EXPECT_EQ (errorOf ([&] { voidView.size(); }), "This type doesn't have sub-elements");
    EXPECT_EQ (errorOf ([&] { number.visitObjectMembers ([] (std::string_view, const ValueView&) {}); }), "This value is not an object");
    // Start 1 with length 2 would need three elements, and the array has two.
    EXPECT_EQ (errorOf ([&] { obj["v"].getElementRange (1, 2); }), "Illegal element range");

    // a missing member is a void view without a dictionary
    auto missing = obj["nothing"];
    EXPECT_TRUE (missing.isVoid());
    EXPECT_EQ (missing.getDictionary(), nullptr);
    // A missing member fails on its absent dictionary before its type is looked at. obj["a"]
    // carries the object's dictionary, so there the type check is the one that throws.
    EXPECT_EQ (errorOf ([&] { missing.getString(); }), "No string dictionary supplied");
    EXPECT_EQ (errorOf ([&] { obj["a"].getString(); }), "Value is not a string");

    EXPECT_EQ (number.size(), 1u);
    EXPECT_EQ (obj.size(), 3u);
    EXPECT_EQ (obj[1].getString(), "text");   // an object's i-th member value
    EXPECT_EQ (obj.getObjectMemberAt (2).name, "v");
    EXPECT_EQ (obj["v"].getElementRange (1, 1)[0].getInt64(), 2);
}

TEST (ChocValue, IterationVisitsElementsAndMemberValues)
{
    // Iterating an object yields the member values in the order they were added, without their
    // names. visitObjectMembers() is the way to get the name along with the value.
    auto obj = parse (R"({"a": 1, "b": "x", "c": [3, 4]})");
    std::vector<std::string> seen;
    for (auto member : obj)
        seen.push_back (member.getType().getDescription());
    EXPECT_EQ (seen, (std::vector<std::string> { "int64", "string", "array 2 x int64" }));

    int64_t sum = 0;
    for (auto e : obj["c"])
        sum += e.getInt64();
    EXPECT_EQ (sum, 7);

    std::string names;
    obj.visitObjectMembers ([&] (std::string_view name, const ValueView&) { names += name; });
    EXPECT_EQ (names, "abc");

    auto number = createInt32 (1);
    // Iteration is refused for the same kinds of value as indexing, and with the same texts, so a
    // loop over a single number throws instead of running once.
    EXPECT_EQ (errorOf ([&] { for (auto e : number) (void) e; }), "Invalid type");
    EXPECT_EQ (errorOf ([] { for (auto e : ValueView()) (void) e; }), "This type doesn't have sub-elements");
}

TEST (ChocValue, LargeObjectsAndArraysOfManyGroups)
{
    // member lookup past the size where objects keep a name index
    auto obj = createObject ("");
    for (int i = 0; i < 40; ++i)
        obj.addMember ("m" + std::to_string (i), i);

    EXPECT_EQ (obj.getType().getObjectMemberIndex ("m0"), 0);
    EXPECT_EQ (obj.getType().getObjectMemberIndex ("m39"), 39);
    EXPECT_EQ (obj.getType().getObjectMemberIndex ("m40"), -1);
    EXPECT_EQ (obj["m17"].getInt32(), 17);
    // The duplicate check also has to work at this size, not just for the few members of the
    // earlier tests.
    EXPECT_EQ (errorOf ([&] { obj.addMember ("m20", 1); }), "This object already contains a member with the given name");
    obj.setMember ("m20", "text");                    // a rebuild keeps every member findable
    EXPECT_EQ (obj["m20"].getString(), "text");
    EXPECT_EQ (obj["m21"].getInt32(), 21);
    EXPECT_EQ (obj.getObjectMemberAt (20).name, "m20");

    // iteration walks groups in order, skipping empty ones
    auto type = Type::fromValue (parse (R"({"type": "array", "types": [{"type": {"type": "string"}, "size": 0},
                                           {"type": {"type": "int32"}, "size": 2}, {"type": {"type": "bool"}, "size": 1}]})"));
    Value v (type);
    // Index 1 is the second int32, because the string group of size 0 contributes no index. A
    // value made from a type starts zeroed, which is why element 0 prints as 0 and the bool as
    // false.
    v.getViewReference()[1].set (int32_t (5));
    std::string seen;
    for (auto e : v)
        seen += e.getType().getDescription() + " ";
    EXPECT_EQ (seen, "int32 int32 bool ");
    EXPECT_EQ (choc::json::toString (v), "[0, 5, false]");

    // The type changes with each append, so no group can grow and the array ends with 1000 groups
    // of one element. Finding an element by index then has to step over many groups.
    auto alternating = createEmptyArray();
    for (int i = 0; i < 1000; ++i)
    {
        if (i % 2 == 0) alternating.addArrayElement (i);
        else            alternating.addArrayElement (std::to_string (i));
    }
    int64_t sum = 0;
    for (auto e : alternating)
        sum += e.isInt32() ? e.getInt32() : std::stoi (std::string (e.getString()));
    // The even numbers are read as int32 and the odd ones parsed from text. Together they give 0 +
    // 1 + ... + 999 = 499,500 only if each index led to the right element.
    EXPECT_EQ (sum, 999 * 1000 / 2);
    EXPECT_EQ (alternating[999].getString(), "999");
}

TEST (ChocValue, ConvertingReadsOfNumbers)
{
    // Fractions are cut towards zero, so -7.9 becomes -7 and not -8.
    EXPECT_EQ (createFloat64 (-7.9).get<int32_t>(), -7);
    EXPECT_EQ (createFloat64 (7.9).getWithDefault<int> (0), 7);
    EXPECT_EQ (createBool (true).getWithDefault<int> (0), 1);
    // Narrowing an integer keeps the low 32 bits and reports nothing: 2^32 + 5 becomes 5.
    EXPECT_EQ (createInt64 ((int64_t (1) << 32) + 5).get<int32_t>(), 5);
    // In C++ a cast of a floating-point number that does not fit the integer is undefined. These
    // lines fix the result as the smallest integer of the target type, both for numbers too large
    // and for NaN.
    EXPECT_EQ (createFloat64 (1e12).get<int32_t>(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ (createFloat64 (std::nan ("")).get<int64_t>(), std::numeric_limits<int64_t>::min());
    // A bool read asks whether the number differs from zero, and NaN does.
    EXPECT_TRUE (createFloat64 (std::nan ("")).get<bool>());
    EXPECT_FALSE (createFloat32 (0.0f).get<bool>());
    EXPECT_EQ (createInt32 (3).get<double>(), 3.0);
    EXPECT_EQ (createFloat64 (0.1).get<float>(), 0.1f);

    // a vector of exactly one element reads as that element
    float one[] = { 2.5f }, two[] = { 1, 2 };
    EXPECT_EQ (createVector (one, 1).get<double>(), 2.5);
    // With two elements there is no single number to pick. getWithDefault() returns its default
    // and get() throws for the same input.
    EXPECT_EQ (createVector (two, 2).getWithDefault<double> (-1), -1);
    EXPECT_EQ (errorOf ([&] { createVector (two, 2).get<double>(); }), "Cannot convert this value to a numeric type");

    // no conversion from void, objects or arrays
    EXPECT_EQ (Value().getWithDefault<int> (-99), -99);
    EXPECT_EQ (parse ("[1]").getWithDefault<int> (-99), -99);
    EXPECT_EQ (parse ("{}").getWithDefault<double> (2.0), 2.0);
    EXPECT_EQ (errorOf ([] { Value().get<int>(); }), "Cannot convert this value to a numeric type");

    // unsigned targets go through the signed type of the same width
    EXPECT_EQ (createInt32 (-1).getWithDefault<uint32_t> (9), 9u);
    EXPECT_EQ (createInt64 (5).get<uint64_t>(), 5u);
    EXPECT_EQ (errorOf ([] { createInt32 (-1).get<uint32_t>(); }), "Value out of range");
    EXPECT_EQ (errorOf ([] { parse (R"({"size": -2})")["size"].get<uint32_t>(); }), "Value out of range");
}

TEST (ChocValue, ConvertingReadsOfNumericStrings)
{
    struct Case { const char* text; int32_t asInt; double asDouble; bool asBool; };
    // The defaults are numbers that none of the texts contains, so a result of -99 shows that the
    // text was not accepted as a number.
    const int32_t d = -99;
    const double dd = -99;
    // Leading spaces are skipped and trailing letters ignored. The integer read stops at the first
    // character that is not a digit, so "0x10" gives 0 and "1.5" gives 1, while the double read
    // understands hexadecimal and gives 16 for "0x10". The bool column follows the integer result:
    // "0.5" reads as 0 and is therefore false.
    const Case cases[] = {
        { "48000",   48000, 48000.0, true },
        { "  12abc", 12,    12.0,    true },
        { "0x10",    0,     16.0,    false },
        { "1.5",     1,     1.5,     true },
        { "0.5",     0,     0.5,     false },
        { "fast",    d,     dd,      true },    // bool default is true here
        { "",        d,     dd,      true },
        { "false",   d,     dd,      true },
        { "true",    d,     dd,      true },
    };

    for (auto& c : cases)
    {
        auto v = createString (c.text);
        EXPECT_EQ (v.getWithDefault<int32_t> (d), c.asInt) << c.text;
        EXPECT_EQ (v.getWithDefault<double> (dd), c.asDouble) << c.text;
        EXPECT_EQ (v.getWithDefault<bool> (true), c.asBool) << c.text;
    }

    // The default is true, so the false can only come from the parsed 0.
    EXPECT_FALSE (createString ("0").getWithDefault<bool> (true));
    EXPECT_TRUE (createString ("true").get<bool>());
    EXPECT_TRUE (std::isnan (createString ("nan").get<float>()));
    // "nan" is a number for floating-point targets only. As an int it is text that cannot be
    // parsed, which gives the default and not the smallest integer that a float64 NaN gives.
    EXPECT_EQ (createString ("nan").getWithDefault<int> (d), d);
    EXPECT_TRUE (std::isinf (createString ("inf").get<double>()));
    // 4294967301 is 2^32 + 5, the same narrowing as for a stored int64.
    EXPECT_EQ (createString ("4294967301").get<int32_t>(), 5);   // cut to 32 bits
    // The text parses as -3, which an unsigned target cannot hold, so the default is returned as
    // it is for a stored negative number.
    EXPECT_EQ (createString ("-3").getWithDefault<uint32_t> (7), 7u);

    // empty text: the default, and get gives 0 instead of throwing
    EXPECT_EQ (createString ("").get<int>(), 0);
    // Text that is not empty but holds no number does throw, unlike the empty text above.
    EXPECT_EQ (errorOf ([] { createString ("fast").get<double>(); }), "Cannot convert this value to a numeric type");

    // the text of a string needs the dictionary even for a converting read
    auto s = createString ("12");
    ValueView noDictionary (Type::createString(), s.getViewReference().getRawData(), nullptr);
    EXPECT_EQ (errorOf ([&] { noDictionary.getWithDefault<int> (0); }), "No string dictionary supplied");
}

TEST (ChocValue, NumericStringsIgnoreTheProcessLocale)
{
    // A host may switch the C locale to one with a ',' decimal separator.
    auto* old = setlocale (LC_NUMERIC, nullptr);
    // Copied into a string because a later setlocale() call may overwrite the text that the
    // returned pointer refers to.
    std::string saved = old != nullptr ? old : "C";
    // The second locale is tried only if the first is not installed. With neither, the checks
    // below still run, in the locale already set, and the test is then reported as skipped.
    bool switched = setlocale (LC_NUMERIC, "de_DE.UTF-8") != nullptr || setlocale (LC_NUMERIC, "fr_FR.UTF-8") != nullptr;

    // A parser that follows the C locale would stop at the '.' under a ',' locale and return 2.
    EXPECT_EQ (createString ("2.5").get<double>(), 2.5);
    EXPECT_EQ (createString ("2.5").get<float>(), 2.5f);
    EXPECT_EQ (parse ("[2.5]")[0].getFloat64(), 2.5);

    // The locale belongs to the whole process and would affect later tests. It has to be put back
    // before GTEST_SKIP(), which returns from the test.
    setlocale (LC_NUMERIC, saved.c_str());
    if (! switched)
        GTEST_SKIP() << "no locale with a ',' decimal separator is installed";
}

TEST (ChocValue, ConvertingReadsOfStrings)
{
    auto obj = parse (R"({"s": "text", "n": 5})");
    EXPECT_EQ (obj["s"].get<std::string>(), "text");
    EXPECT_EQ (obj["s"].getWithDefault<std::string_view> ("d"), "text");
    // A number is not formatted into text; asking for a string gives the default. A missing member
    // behaves the same way here, so its lack of a dictionary does not throw as it does with get().
    EXPECT_EQ (obj["n"].getWithDefault<std::string> ("d"), "d");
    EXPECT_EQ (obj["missing"].getWithDefault<std::string> ("d"), "d");
    EXPECT_EQ (obj["n"].getWithDefault ("plain"), "plain");
    EXPECT_EQ (obj.getWithDefault ("not a string"), "not a string");
    EXPECT_EQ (obj["n"].toString(), "");   // toString does not format numbers
    EXPECT_EQ (obj["s"].toString(), "text");
    EXPECT_EQ (errorOf ([&] { obj["n"].get<std::string>(); }), "Value is not a string");
    EXPECT_EQ (errorOf ([&] { obj["missing"].get<std::string>(); }), "No string dictionary supplied");
}

TEST (ChocValue, InPlaceWritesRequireTheExactType)
{
    auto obj = createObject ("", "f", 1.0f, "s", "a", "b", false);
    // The view refers to the data inside obj, so what is written through it shows up when obj
    // itself is printed.
    auto view = obj.getViewReference();
    view["f"].set (2.5f);
    view["b"].set (true);
    // The longer text fits because the slot holds a four-byte handle. Writing stores the new text
    // in the dictionary and replaces the handle, so no other member moves.
    view["s"].set (std::string_view ("changed"));
    EXPECT_EQ (choc::json::toString (obj), "{\"f\": 2.5, \"s\": \"changed\", \"b\": true}");

    // The member is a float32, and a double is refused instead of being narrowed. The message
    // names the type that was passed to set(), not the type that is stored.
    EXPECT_EQ (errorOf ([&] { view["f"].set (2.5); }), "Value is not a float64");
    EXPECT_EQ (errorOf ([&] { view["f"].set (int32_t (1)); }), "Value is not an int32");
    EXPECT_EQ (errorOf ([&] { view["f"].set (int64_t (1)); }), "Value is not an int64");
    EXPECT_EQ (errorOf ([&] { view["f"].set (true); }), "Value is not a bool");
    EXPECT_EQ (errorOf ([&] { view["b"].set (1.0f); }), "Value is not a float32");
    EXPECT_EQ (errorOf ([&] { view["f"].set ("x"); }), "Value is not a string");

    ValueView noDictionary (Type::createString(), obj.getViewReference()["s"].getRawData(), nullptr);
    // Writing text needs a dictionary to obtain a handle from, so a view without one throws before
    // anything is stored.
    EXPECT_EQ (errorOf ([&] { noDictionary.set ("x"); }), "No string dictionary supplied");

    // Clearing the bytes leaves valid values of the same types: the handle becomes 0, which stands
    // for the empty string, and the members keep their names and order.
    view.setToZero();
    EXPECT_EQ (choc::json::toString (obj), "{\"f\": 0.0, \"s\": \"\", \"b\": false}");
}

TEST (ChocValue, SetMemberKeepsPositionsAndChangesTypes)
{
    auto v = createObject ("", "a", int32_t (1), "b", 2.5f);
    // The int32 slot of "a" has four bytes and a float64 needs eight, so the data has to be laid
    // out again. "a" still stays first. "c" does not exist yet and is appended, and "b" keeps its
    // type.
    v.setMember ("a", 3.0);
    v.setMember ("c", "z");
    v.setMember ("b", 1.0f);
    EXPECT_EQ (v.getType().getDescription(), "object { a: float64, b: float32, c: string }");
    EXPECT_EQ (choc::json::toString (v), "{\"a\": 3, \"b\": 1, \"c\": \"z\"}");

    // replacing a member by a value with strings of its own, from another value
    auto other = parse (R"({"list": ["p", "q"]})");
    // The handles in this list belong to the dictionary of the other value. They mean nothing in v
    // until the strings have been brought into its own dictionary.
    v.setMember ("a", other["list"]);
    v.setMember ("c", "zz");
    EXPECT_EQ (choc::json::toString (v), "{\"a\": [\"p\", \"q\"], \"b\": 1, \"c\": \"zz\"}");

    auto number = createInt32 (1);
    EXPECT_EQ (errorOf ([&] { number.setMember ("a", 1); }), "setMember() can only be called on an object");
    EXPECT_EQ (errorOf ([&] { number.addMember ("a", 1); }), "This type is not an object");
    EXPECT_EQ (errorOf ([&] { v.addMember ("a", 1); }), "This object already contains a member with the given name");
    // The refused addMember() call above must leave both the type and the existing member "a" as
    // they were.
    EXPECT_EQ (v.getType().getDescription(), "object { a: array (2 x string), b: float32, c: string }");
}

TEST (ChocValue, ValuesOwnTheirStrings)
{
    // Declared outside the block so that it outlives the value it is assigned from. The reads
    // after the block would fail if it still depended on the source's data or dictionary.
    Value copy;
    {
        auto source = parse (R"({"name": "kneeParam", "list": ["x", "yy", "x"]})");
        copy = source["list"];              // assigning a view deep-copies and re-imports strings
        auto self = source;
        // The right-hand side points into the data and dictionary that this assignment replaces,
        // so the text has to be taken over before the old contents are let go.
        self = self["name"];                // a view into the value being assigned to
        EXPECT_EQ (self.getString(), "kneeParam");
    }

    EXPECT_EQ (choc::json::toString (copy), "[\"x\", \"yy\", \"x\"]");
    // Equal texts share one handle within a dictionary, so "x" is stored once.
    EXPECT_EQ (copy[0].getStringHandle(), copy[2].getStringHandle());

    auto moved = std::move (copy);
    EXPECT_EQ (moved[1].getString(), "yy");
    // A moved-from value is left void and can still be asked for its type, instead of keeping a
    // type whose data has gone.
    EXPECT_TRUE (copy.isVoid());

    SimpleStringDictionary dictionary;
    EXPECT_EQ (dictionary.getHandleForString ("x").handle, 1u);
    // A handle is the offset of the text plus one. "x" and its null take two bytes, so "yy" starts
    // at offset 2 and gets 3. Asking for "x" again returns 1 and adds nothing.
    EXPECT_EQ (dictionary.getHandleForString ("yy").handle, 3u);
    EXPECT_EQ (dictionary.getHandleForString ("x").handle, 1u);
    EXPECT_EQ (dictionary.getHandleForString ("").handle, 0u);
    EXPECT_EQ (std::string (dictionary.getRawData(), dictionary.getRawDataSize()), std::string ("x\0yy\0", 5));
    // Handle 4 means offset 3, the second letter of "yy", and yields the rest of that text. A
    // handle is checked against the end of the data, not for being the start of a string: 6 means
    // offset 5, which is the size, and throws.
    EXPECT_EQ (dictionary.getStringForHandle ({ 4 }), "y");
    EXPECT_EQ (errorOf ([&] { dictionary.getStringForHandle ({ 6 }); }), "Unknown string");
    // Texts are separated by nulls, so one inside a text would cut it short when read back.
    EXPECT_EQ (errorOf ([&] { dictionary.getHandleForString (std::string_view ("a\0b", 3)); }),
               "SimpleStringDictionary can't hold strings which contain a null character");
}

TEST (ChocValue, EqualityComparesTypesAndBytes)
{
    EXPECT_NE (createInt32 (1), createInt64 (1));
    // The two zeros compare equal as numbers but differ in their sign bit, so as bytes they are
    // different. NaN is the opposite case: never equal as a number, but equal here because the
    // bits are the same.
    EXPECT_NE (createFloat64 (0.0), createFloat64 (-0.0));
    EXPECT_EQ (createFloat64 (std::nan ("")), createFloat64 (std::nan ("")));
    EXPECT_EQ (parse ("[1, 2]"), parse ("[1,2]"));
    EXPECT_EQ (Value(), Value());

    // strings compare by handle, not by text
    EXPECT_EQ (createString ("a"), createString ("b"));
    auto twoStrings = parse (R"(["b", "a"])");
    EXPECT_NE (ValueView (twoStrings[1]), ValueView (createString ("a")));
}

TEST (ChocValue, Makers)
{
    // The function is called with the index, and its return type decides the form: int32 gives the
    // uniform array, and values holding strings give groups.
    EXPECT_EQ (choc::json::toString (createArray (3u, [] (uint32_t i) { return int32_t (i * 2); })), "[0, 2, 4]");
    EXPECT_EQ (createArray (3u, [] (uint32_t i) { return int32_t (i); }).getType().getDescription(), "array 3 x int32");
    EXPECT_EQ (createArray (2u, [] (uint32_t i) { return createString (std::to_string (i)); }).getType().getDescription(),
               "array (2 x string)");
    // The variant with two counts passes both indexes and makes an array of vectors, with j
    // running inside each vector: i = 1, j = 1 gives 11.
    EXPECT_EQ (choc::json::toString (createArray (2u, 2u, [] (uint32_t i, uint32_t j) { return float (i * 10 + j); })),
               "[[0.0, 1], [10, 11]]");

    const double grid[] = { 1, 2, 3, 4, 5, 6 };
    // The numbers are read row by row, three rows of two, so element [2][1] is number 2 * 2 + 1 =
    // 5 of the grid, counted from 0, which is 6.
    auto twoD = create2DArray (grid, 3, 2);
    EXPECT_EQ (twoD.getType().getDescription(), "array 3 x vector 2 x float64");
    EXPECT_EQ (twoD[2][1].getFloat64(), 6.0);

    float samples[] = { 0.5f, -0.5f };
    // Nothing is copied, so samples has to stay alive as long as the view is used. Plain numbers
    // need no dictionary, and the view has none.
    auto view = createArrayView (samples, 2);
    EXPECT_EQ (view.getDictionary(), nullptr);
    view[1].set (0.25f);
    EXPECT_EQ (samples[1], 0.25f);   // views write into the caller's memory

    // Covers the argument types that createObject() takes, each keeping its own width. The C
    // string is the delicate one: a pointer also converts to bool in C++, and it has to end up as
    // a string.
    auto obj = createObject ("Cls", "i", 1, "l", int64_t (2), "f", 3.0f, "d", 4.0, "b", true,
                             "s", std::string ("s"), "sv", std::string_view ("v"), "c", "c",
                             "val", createInt32 (5), "view", ValueView (view));
    EXPECT_EQ (obj.getType().getDescription(),
               "object \"Cls\" { i: int32, l: int64, f: float32, d: float64, b: bool, s: string, sv: string, c: string, "
               "val: int32, view: array 2 x float32 }");
    EXPECT_EQ (obj.getObjectClassName(), "Cls");
    EXPECT_EQ (Value (Type::createVector<int32_t> (3)).getRawDataSize(), 12u);
}

TEST (ChocValue, AudioFileSizedValues)
{
    // an "AudioFile" object of 4,800,000 mono frames, built from a view over the samples
    std::vector<float> samples (4800000, 0.25f);
    // The last sample differs from the fill, so reading index 4799999 correctly cannot be an
    // accident of neighbouring samples being the same.
    samples.back() = -1.0f;
    auto frames = create2DArrayView (samples.data(), 4800000, 1);
    auto file = createObject ("AudioFile", "frames", frames, "sampleRate", 48000.0);

    EXPECT_EQ (file["frames"].size(), 4800000u);
    EXPECT_EQ (file["frames"][4799999][0].getFloat32(), -1.0f);
    // Four bytes per sample and eight for the sample rate make 19,200,008 bytes, with nothing
    // added per frame.
    EXPECT_EQ (file.getRawDataSize(), 4u * 4800000u + 8u);

    auto back = file.serialise().deserialise();
    // Compares the whole data byte for byte. This is valid between two values here because no
    // strings, and so no handles, are involved.
    EXPECT_EQ (back, file.getView());
}

TEST (ChocValue, TypeDescriptionValuesRoundTrip)
{
    // Collects the forms that nest: vector, array of vectors, groups, empty array and an empty
    // object, so that one round trip covers the recursion through members.
    auto obj = Type::createObject ("Cls");
    obj.addObjectMember ("v", Type::createVector<float> (2));
    obj.addObjectMember ("a", Type::createArrayOfVectors<double> (3, 4));
    auto mixed = Type::createArray (Type::createString(), 2);
    mixed.addArrayElements (Type::createBool(), 1);
    obj.addObjectMember ("m", mixed);
    obj.addObjectMember ("e", Type::createEmptyArray());
    obj.addObjectMember ("o", Type::createObject (""));

    const Type types[] = { Type(), Type::createInt32(), Type::createInt64(), Type::createFloat32(), Type::createFloat64(),
                           Type::createBool(), Type::createString(), obj };

    for (auto& t : types)
        EXPECT_EQ (Type::fromValue (t.toValue()), t) << t.getDescription();

    // Uniform types are written with "element" and "size", and arrays of groups with a "types"
    // list that has one entry per group. An unnamed object without members leaves out the class
    // and the members altogether.
    EXPECT_EQ (choc::json::toString (Type::createVector<float> (2).toValue()),
               R"({"type": "vector", "element": {"type": "float32"}, "size": 2})");
    EXPECT_EQ (choc::json::toString (Type::createEmptyArray().toValue()),
               R"({"type": "array", "element": {"type": "void"}, "size": 0})");
    EXPECT_EQ (choc::json::toString (mixed.toValue()),
               R"({"type": "array", "types": [{"type": {"type": "string"}, "size": 2}, {"type": {"type": "bool"}, "size": 1}]})");
    EXPECT_EQ (choc::json::toString (Type::createObject ("").toValue()), R"({"type": "object"})");
}

TEST (ChocValue, TypeFromValueErrors)
{
    const std::string mismatch = "This value doesn't match the format generated by Type::toValue()";
    struct Case { const char* json; std::string error; };
    // Not every bad description gives the general mismatch text. Where a field exists but holds
    // something unusable, the error of the read or of the type being built comes through
    // unchanged, and a missing vector size fails as a void value that cannot be converted.
    const Case cases[] = {
        { R"([1])",                                            mismatch },
        { R"({"size": 2})",                                    mismatch },
        { R"({"type": "float16"})",                            mismatch },
        { R"({"type": 3})",                                    "Value is not a string" },
        { R"({"type": "array"})",                              mismatch },
        { R"({"type": "vector", "element": {"type": "string"}, "size": 2})", "Vectors can only contain primitive elements" },
        { R"({"type": "vector", "element": {"type": "int32"}})",             "Cannot convert this value to a numeric type" },
        { R"({"type": "vector", "element": {"type": "int32"}, "size": -1})", "Value out of range" },
        { R"({"type": "vector", "element": {"type": "int32"}, "size": 257})", "Too many vector elements" },
        { R"({"type": "object", "class": 1})",                 "Value is not a string" },
        { R"({"type": "object", "members": [1]})",             "This value is not an object" },
    };

    for (auto& c : cases)
        EXPECT_EQ (errorOf ([&] { Type::fromValue (parse (c.json)); }), c.error) << c.json;

    // Sizes are read with the converting read, so 2.7 is cut to 2 and the text "3" is accepted as
    // 3.
    EXPECT_EQ (Type::fromValue (parse (R"({"type": "vector", "element": {"type": "int32"}, "size": 2.7})")), Type::createVector<int32_t> (2));
    EXPECT_EQ (Type::fromValue (parse (R"({"type": "vector", "element": {"type": "int32"}, "size": "3"})")), Type::createVector<int32_t> (3));
    EXPECT_TRUE (Type::fromValue (parse (R"({"type": "void"})")).isVoid());
}

TEST (ChocValue, SerialisedBytes)
{
    struct Case { Value value; const char* bytes; };
    const float twoFloats[] = { 1.0f, 2.0f };
    // Becomes two groups, 1 x int32 and 2 x float64, so the packed form has to list more than one
    // group.
    auto mixed = createEmptyArray();
    mixed.addArrayElement (int32_t (1));
    mixed.addArrayElement (2.0);
    mixed.addArrayElement (3.0);

    // The type is written first, then the packed data, then the texts if there are any. Multi-byte
    // numbers have their lowest byte first: 0x900000 appears as 00 00 90 00. A change to any of
    // these bytes makes data that was stored earlier unreadable.
    const Case cases[] = {
        { Value(),                        "00" },
        { createFloat32 (1.0f),           "03 00 00 80 3f" },
        { createBool (true),              "05 01 00 00 00" },
        { createString ("hi"),            "09 01 00 00 00 03 68 69 00" },
        { createString (""),              "09 00 00 00 00" },
        { createObject ("Message", "message", int32_t (0x900000)),
          "08 01 4d 65 73 73 61 67 65 00 01 6d 65 73 73 61 67 65 00 00 00 90 00" },
        { createObject ("", "a", "x", "b", "yy", "c", "x"),
          "08 03 00 09 61 00 09 62 00 09 63 00 01 00 00 00 03 00 00 00 01 00 00 00 05 78 00 79 79 00" },
        { createVector (twoFloats, 2),    "06 02 03 00 00 80 3f 00 00 00 40" },
        { mixed,                          "07 02 01 01 02 04 01 00 00 00 00 00 00 00 00 00 00 40 00 00 00 00 00 00 08 40" },
        { createEmptyArray(),             "07 00" },
    };

    for (auto& c : cases)
    {
        auto data = c.value.serialise();
        EXPECT_EQ (hex (data), c.bytes) << c.value.getType().getDescription();

        auto back = data.deserialise();
        // An array without elements is expected back as the plain empty array type, whatever
        // element type it had before.
        EXPECT_EQ (back.getType(), c.value.getType().isArray() && c.value.size() == 0 ? Type::createEmptyArray() : c.value.getType());
        // Printing both also proves that the string handles resolve in the dictionary of the value
        // that was read back, which comparing types would not show.
        EXPECT_EQ (choc::json::toString (back), choc::json::toString (c.value));
    }

    auto arrayOfVectors = Value (Type::createArrayOfVectors<float> (3, 2)).serialise();
    // Six bytes of type, then 3 x 2 floats of four bytes each.
    EXPECT_EQ (arrayOfVectors.data.size(), 6u + 24u);
    EXPECT_EQ (hex (arrayOfVectors).substr (0, 17), "07 01 03 06 02 03");

    // packed ints: 7 bits per byte
    EXPECT_EQ (hex (Value (Type::createArray<bool> (200)).serialise()).substr (0, 14), "07 01 c8 01 05");
}

TEST (ChocValue, ViewSerialisationWritesOnlyReferencedStrings)
{
    auto v = createObject ("", "a", "unused");
    v.setMember ("a", "x");                     // "unused" stays in the value's dictionary
    v.addMember ("b", "yy", "c", "x");

    // The searched bytes spell "unused". Serialising the value writes its dictionary as it is,
    // including texts that no member refers to any more.
    EXPECT_NE (hex (v.serialise()).find ("75 6e 75 73 65 64"), std::string::npos);
    auto viewBytes = v.getView().serialise();
    // The view collects just the texts it meets and numbers them afresh, so "x" gets handle 1 and
    // "yy" gets 3. The result is the same as for an object that never held the old text.
    EXPECT_EQ (hex (viewBytes), "08 03 00 09 61 00 09 62 00 09 63 00 01 00 00 00 03 00 00 00 01 00 00 00 05 78 00 79 79 00");

    // The comparison sits inside the callback and would be skipped unnoticed if the callback never
    // ran, so the calls are counted as well.
    int calls = 0;
    InputData input { viewBytes.data.data(), viewBytes.data.data() + viewBytes.data.size() };
    ValueView::deserialise (input, [&] (const ValueView& decoded)
    {
        ++calls;
        EXPECT_EQ (choc::json::toString (decoded), R"({"a": "x", "b": "yy", "c": "x"})");
    });
    EXPECT_EQ (calls, 1);
}

TEST (ChocValue, MalformedSerialisedDataIsRejected)
{
    auto good = parse (R"({"name": "x", "list": [1.5, 2, [3, "four"]], "flag": true})").serialise().data;

    // every truncation of a valid form that cuts into the type or data fails
    auto typeAndDataSize = good.size() - 1 - 11;   // string block: length byte + "x\0four\0" + ...
    // Starts at length 0: no input at all is malformed too and is not read as a void value.
    for (size_t n = 0; n < typeAndDataSize; ++n)
    {
        InputData input { good.data(), good.data() + n };
        EXPECT_EQ (errorOf ([&] { Value::deserialise (input); }), "Malformed data") << n;
    }

    const std::vector<std::vector<uint8_t>> bad = {
        { 0x0a },                                   // unknown code
        { 0x06, 0x81, 0x02, 0x03 },                 // vector of 257
        { 0x06, 0x02, 0x09 },                       // vector of strings
        { 0x07, 0x01, 0x80, 0x80, 0x40, 0x01 },     // 1,048,576 int32 without their data
        { 0x07, 0x01, 0x80, 0x80, 0x40, 0x00 },     // 1,048,576 void elements: a count no data backs
        { 0x07, 0x01, 0x80, 0x80, 0x80, 0x40, 0x05 },  // 2^27 elements
        { 0x01, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00 },  // int32 + stray bytes: string block too short
        { 0x08, 0x02, 0x00, 0x01, 0x61, 0x00, 0x01, 0x61, 0x00 }, // repeated member name
        { 0x08, 0x01, 0x41 },                       // unterminated class name
    };

    for (auto& bytes : bad)
    {
        InputData input { bytes.data(), bytes.data() + bytes.size() };
        // Building a type directly gives its own messages, such as "Too many vector elements" or
        // the one for a repeated member name. From serialised data the same faults come out as the
        // one text "Malformed data".
        EXPECT_EQ (errorOf ([&] { Value::deserialise (input); }), "Malformed data");
    }

    // nested arrays whose total size overflows are rejected, not allocated
    std::vector<uint8_t> huge;
    // Each level declares ff ff 3f = 1,048,575 elements, which is just below 2^20. Six levels
    // multiply to nearly 2^120, far beyond 64 bits, so a size computed without an overflow check
    // could wrap to something small.
    for (int i = 0; i < 6; ++i) { huge.insert (huge.end(), { 0x07, 0x01, 0xff, 0xff, 0x3f }); }
    huge.push_back (0x02);
    InputData hugeInput { huge.data(), huge.data() + huge.size() };
    EXPECT_EQ (errorOf ([&] { Value::deserialise (hugeInput); }), "Malformed data");

    // Nested arrays of empty elements: each level is below the limit of
    // 2^20 elements, but their total over the levels is bounded too. The
    // first is 11 bytes that would unpack to 1,048,575 x 1,048,575 elements.
    struct Nested { uint32_t outer, inner; bool accepted; };

    // 1100 x 1000 = 1,100,000 is above 2^20 = 1,048,576 although both counts are small, and 1000 x
    // 1000 = 1,000,000 is below it. The pair brackets the limit on the total.
    for (auto [outer, inner, accepted] : { Nested { 1048575, 1048575, false }, Nested { 1100, 1000, false },
                                           Nested { 1000, 1000, true } })
    {
        // Writes a count with seven bits per byte, lowest first, and the top bit set on all but
        // the last byte. 1000 = 7 * 128 + 104 becomes e8 07. A count below 128 skips the loop and
        // takes one byte.
        auto packed = [] (std::vector<uint8_t>& out, uint64_t n)
        {
            for (; n >= 0x80; n >>= 7)
                out.push_back (static_cast<uint8_t> (0x80 | (n & 0x7f)));

            out.push_back (static_cast<uint8_t> (n));
        };

        std::vector<uint8_t> nested { 0x07, 0x01 };
        packed (nested, outer);
        nested.insert (nested.end(), { 0x07, 0x01 });
        packed (nested, inner);
        nested.push_back (0x00);

        if (outer == 1048575)
        {
            // Two array headers of two bytes, two counts of three bytes and the element type make
            // 11.
            EXPECT_EQ (nested.size(), 11u);
        }

        InputData input { nested.data(), nested.data() + nested.size() };
        // Where the input is accepted, the expected text is empty, meaning that deserialise()
        // returned without throwing.
        EXPECT_EQ (errorOf ([&] { Value::deserialise (input); }), accepted ? "" : "Malformed data") << outer << " x " << inner;
    }

    // elements backed by data are bounded by the data, not by this count
    auto manyInts = Value (Type::createArray (Type::createInt32(), 1100000)).serialise();
    EXPECT_EQ (manyInts.deserialise().size(), 1100000u);

    // deep nesting is refused instead of exhausting the stack
    std::vector<uint8_t> deep;
    // One element per level keeps the declared counts low: even 100,000 levels add up to less than
    // 2^20, so the limit on element counts would not stop this input.
    for (int i = 0; i < 100000; ++i) { deep.insert (deep.end(), { 0x07, 0x01, 0x01 }); }
    deep.push_back (0x01);
    InputData deepInput { deep.data(), deep.data() + deep.size() };
    EXPECT_EQ (errorOf ([&] { Value::deserialise (deepInput); }), "Malformed data");
}

TEST (ChocValue, RandomlyCorruptedSerialisedDataNeverCrashes)
{
    auto source = parse (R"({"a": [1, 2.5, "s", {"b": [true, false]}], "c": "text", "d": {"e": [[1, 2], [3, 4]]}})");
    auto good = source.serialise().data;
    // A fixed seed repeats the same changes in each run, so a failure can be reproduced. The
    // numbers are used through % and not through the standard distributions, whose results may
    // differ between library implementations.
    std::mt19937 random (1234);

    for (int iteration = 0; iteration < 20000; ++iteration)
    {
        auto bytes = good;
        // One to four changes per round, so that faults can also combine.
        auto numChanges = 1 + random() % 4;

        for (uint32_t i = 0; i < numChanges; ++i)
        {
            auto pos = random() % bytes.size();

            // Overwriting a byte leaves the length as it is. Removing or inserting one shifts
            // everything behind it, so that later counts, handles and texts are read from the
            // wrong places.
            switch (random() % 3)
            {
                case 0:  bytes[pos] = static_cast<uint8_t> (random()); break;
                case 1:  bytes.erase (bytes.begin() + static_cast<long> (pos)); break;
                default: bytes.insert (bytes.begin() + static_cast<long> (pos), static_cast<uint8_t> (random())); break;
            }

            // Removing may have taken the last byte. The next change computes a position modulo
            // the size, which must not be zero.
            if (bytes.empty())
                bytes.push_back (0);
        }

        InputData input { bytes.data(), bytes.data() + bytes.size() };

        // Both outcomes are fine: changed bytes may still form a valid value, or an Error is
        // thrown. Running out of memory is a failure, since it means that a corrupt count was
        // believed before being checked against the input.
        try
        {
            auto v = Value::deserialise (input);
            (void) choc::json::toString (v);   // every string handle must resolve or throw
        }
        catch (const Error&) {}
        catch (const std::bad_alloc&) { FAIL() << "allocation from corrupt sizes"; }
    }
}

TEST (ChocValue, SmallValuesAndPrimitiveViewsStayOffTheHeap)
{
    float frames[8] = {};
    auto framesView = create2DArrayView (frames, 4, 2);
    auto event = createObject ("Event", "gain", 0.5f, "inner", createObject ("", "n", int32_t (4)));
    // The buffers, view and object are made before the counter is read, as building the object may
    // allocate. From here on, the two blocks below must leave the counter unchanged. A failing
    // check in between can allocate for its message, so look at earlier failures first.
    auto before = heapAllocations.load();

    {
        // copying object types shares their description
        ValueView eventView = event;
        auto copiedType = eventView.getType();
        EXPECT_EQ (copiedType, event.getType());
        // n is 4 and the gain of 0.5 is cut to 0, so the sum is 4. Member lookup by name, by index
        // and through a nested object all take part without allocating.
        EXPECT_EQ (eventView["inner"]["n"].get<int>() + eventView[0].get<int>(), 4);
    }

    {
        Value f (0.5f), i (int32_t (3)), b (true);
        auto copy = f;
        Value moved (std::move (copy));
        float two[] = { 1, 2 };
        auto vec = createVector (two, 2);
        // 0.5 + 3 + 1 + 0.5 + 2 = 7, with the conversions from float32, int32 and bool included in
        // what must not allocate.
        double sum = f.get<double>() + i.getWithDefault<double> (0) + b.get<float>() + moved.getFloat32() + vec[1].get<double>();
        EXPECT_EQ (sum, 7.0);

        auto frame = framesView[2];
        // Frame 2, channel 1 of two channels is float 2 * 2 + 1 = 5 of the caller's buffer, which
        // the last check of the test reads directly.
        frame[1].set (0.25f);
        EXPECT_EQ (frame.getType(), Type::createVector<float> (2));
        // Comparing values of unlike types has to stay off the heap as well.
        EXPECT_TRUE (framesView != f.getView());
    }

    EXPECT_EQ (heapAllocations.load(), before);
    EXPECT_EQ (frames[5], 0.25f);
}
