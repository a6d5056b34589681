// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: dynamically typed values (choc::value).
//
// A value is a Type plus one contiguous block of packed data laid out from
// that type with no padding, plus (for strings) a string dictionary that maps
// 32-bit handles to texts. ValueView is a non-owning (type, data, dictionary)
// triple; Value owns its bytes and its own dictionary.
//
// Every failure is reported by throwing choc::value::Error, whose what() is a
// fixed text (callers and tests match those texts).
//
// Threads: one object must not be changed on one thread while another uses
// it. Copies are independent: object and complex-array type descriptions are
// shared between copies and cloned before a change, so copies may be used on
// different threads.
//
// Allocation: copying a Type or a ValueView, reading through views, iterating
// and the converting reads of numbers never allocate. A Value keeps up to 16
// bytes of data in place, so making, copying and reading a number, bool or
// small vector Value does not allocate either. Building objects, arrays and
// strings does.
//
// Limits: vectors hold at most 256 elements, arrays fewer than 2^27. A
// deserialised value holds fewer than 2^20 elements of zero size, counted
// over every level of nesting (elements with data are bounded by the data).

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <locale.h>

namespace choc::value
{

// Builds, reads, converts and serialises values whose layout is known at run time. A type
// description gives the byte offset of an element or member, and a view adds that offset to its
// data pointer. An owning value grows its type and bytes in step, then points its inner view at
// the bytes again, because growth can move them. Strings sit in the data as 4-byte handles, so
// data copied between owners has its handles re-imported into the new dictionary. The binary form
// is type, data, string block, read in that order.
class Type;
class ValueView;
class Value;
struct MemberNameAndType;
struct MemberNameAndValue;
struct ElementTypeAndOffset;

//==============================================================================
/// The one exception type of this library. what() returns a static text.
struct Error : public std::exception
{
    explicit Error (const char* text) noexcept : description (text) {}
    const char* what() const noexcept override     { return description; }

    // The pointer is kept as given and the text is not copied, so it has to outlive the exception.
    // String literals meet that; the c_str() of a local std::string would dangle once the stack
    // unwinds.
    const char* description;
};

/// Throws an Error with the given static text.
[[noreturn]] inline void throwError (const char* errorMessage)   { throw Error (errorMessage); }

//==============================================================================
/// Maps texts to 32-bit handles and back. Handle 0 always means the empty text.
/// Implementations decide how long texts live; views only hold a pointer.
class StringDictionary
{
public:
    virtual ~StringDictionary() = default;

    // A plain number with meaning only for the dictionary that issued it. Equal handles from two
    // dictionaries may stand for different texts, which is why data moved between Values goes
    // through importStrings().
    struct Handle
    {
        uint32_t handle = 0;

        bool operator== (const Handle& other) const noexcept    { return handle == other.handle; }
        bool operator!= (const Handle& other) const noexcept    { return handle != other.handle; }
        bool operator<  (const Handle& other) const noexcept    { return handle <  other.handle; }
    };

    // Callers write the returned number into packed data, so it has to stay valid for as long as
    // that data refers to it. The empty text must give 0, since zero-filled string data is read as
    // the empty text.
    virtual Handle getHandleForString (std::string_view text) = 0;
    // The result is a view, not a copy, so it lasts as long as the dictionary's own storage of
    // that text. ValueView::getString() passes it on unchanged.
    virtual std::string_view getStringForHandle (Handle handle) const = 0;
};

/// The dictionary every Value owns: each distinct text is stored once,
/// zero-terminated, in one byte block; a handle is 1 + the text's offset.
/// Throws "SimpleStringDictionary can't hold strings which contain a null character"
/// and, for a handle outside the block, "Unknown string".
class SimpleStringDictionary : public StringDictionary
{
public:
    SimpleStringDictionary() = default;
    SimpleStringDictionary (const SimpleStringDictionary&) = default;
    SimpleStringDictionary (SimpleStringDictionary&&) noexcept = default;
    SimpleStringDictionary& operator= (const SimpleStringDictionary&) = default;
    SimpleStringDictionary& operator= (SimpleStringDictionary&&) noexcept = default;

    Handle getHandleForString (std::string_view text) override;
    std::string_view getStringForHandle (Handle handle) const override;

    // Drops the texts as well as the lookup index, so handles given out earlier lose their
    // meaning: reading one throws "Unknown string", or yields some other text once new ones have
    // been added.
    void clear();
    const char* getRawData() const noexcept         { return strings.data(); }
    size_t getRawDataSize() const noexcept          { return strings.size(); }
    /// Replaces the block with a copy of the given bytes (a serialised string block).
    void setRawData (const void* data, size_t size);

private:
    // Texts lie end to end, each followed by a zero byte. Storing "ab" and then "c" gives the
    // bytes a b 0 c 0, with handles 1 and 4. Insertion can reallocate the block, so views returned
    // by getStringForHandle() last only until a new text is stored.
    std::vector<char> strings;
    // Holds offsets, not pointers or views, so it stays correct when the block reallocates and
    // when the dictionary is copied. Two texts may share a hash, hence a multimap, with
    // findOffset() comparing the real texts.
    std::unordered_multimap<size_t, uint32_t> offsetsByHash;   // text hash -> offset of a stored text

    std::string_view textAt (uint32_t offset) const noexcept;
    // Returns the offset, or -1 when the text is absent; the signed 64-bit result leaves room for
    // each 32-bit offset beside that marker.
    int64_t findOffset (std::string_view text, size_t hash) const;
    void rebuildIndex();
};

//==============================================================================
/// Start and end of a block of serialised bytes; deserialising advances start.
struct InputData
{
    // Reading tests this against end before it takes an item and then moves it past the item, so
    // after a successful call it marks the first unread byte. The bytes are not copied, so they
    // must stay in place while they are read.
    const uint8_t* start;
    const uint8_t* end;
};

/// A serialised value (see Value::serialise).
struct SerialisedData
{
    std::vector<uint8_t> data;

    Value deserialise() const;
    // The view covers the raw bytes, zeros included, and is valid until data changes.
    operator std::string_view() const;
    // Appends the bytes. Its signature is what the serialise() templates expect of an output
    // stream, which lets serialise() use a SerialisedData as the destination.
    void write (const void* bytes, size_t size);
};

//==============================================================================
/// The type of a value: void, int32, int64, float32, float64, bool, string,
/// vector (up to 256 primitives of one kind), array (primitive or complex
/// form, both reported as arrays) or object (class name and ordered members).
class Type final
{
public:
    Type() noexcept = default;
    Type (const Type&);
    Type (Type&&) noexcept;
    Type& operator= (const Type&);
    Type& operator= (Type&&) noexcept;
    ~Type();

    bool isVoid() const noexcept;
    bool isInt32() const noexcept;
    bool isInt64() const noexcept;
    bool isInt() const noexcept;
    bool isFloat32() const noexcept;
    bool isFloat64() const noexcept;
    bool isFloat() const noexcept;
    bool isBool() const noexcept;
    /// int32, int64, float32, float64 or bool (not string).
    bool isPrimitive() const noexcept;
    bool isObject() const noexcept;
    bool isString() const noexcept;
    bool isVector() const noexcept;
    bool isArray() const noexcept;
    /// A primitive array, or a complex array with one group.
    bool isUniformArray() const noexcept;
    bool isArrayOfVectors() const noexcept;
    bool isVectorSize1() const noexcept;
    template <typename PrimitiveType> bool isPrimitiveType() const noexcept;

    /// Elements of a vector or array, members of an object, 1 for a primitive
    /// or string; throws "This type doesn't have sub-elements" for void.
    uint32_t getNumElements() const;
    /// The element type of a vector or uniform array.
    Type getElementType() const;
    /// The type of one element of a vector, array or object.
    Type getArrayElementType (uint32_t index) const;

    std::string_view getObjectClassName() const;
    bool isObjectWithClassName (std::string_view name) const noexcept;
    const MemberNameAndType& getObjectMember (uint32_t index) const;
    /// -1 if absent (the first member of that name otherwise).
    int getObjectMemberIndex (std::string_view name) const;

    template <typename PrimitiveType> static Type createPrimitive();
    static Type createInt32() noexcept;
    static Type createInt64() noexcept;
    static Type createFloat32() noexcept;
    static Type createFloat64() noexcept;
    static Type createBool() noexcept;
    static Type createString() noexcept;

    template <typename PrimitiveType> static Type createVector (uint32_t numElements);
    static Type createVector (const Type& elementType, uint32_t numElements);

    static Type createEmptyArray() noexcept;
    static Type createArray (const Type& elementType, uint32_t numElements);
    template <typename PrimitiveType> static Type createArray (uint32_t numElements);
    template <typename PrimitiveType> static Type createArrayOfVectors (uint32_t numArrayElements, uint32_t numVectorElements);
    /// Appends elements to an array, changing its form when needed.
    void addArrayElements (const Type& elementType, uint32_t numElementsToAdd);

    static Type createObject (std::string_view className);
    void addObjectMember (std::string_view memberName, Type memberType);

    /// Bytes of packed data a value of this type occupies.
    size_t getValueDataSize() const;
    bool usesStrings() const;

    /// Calls visitor(offset) for the byte offset of every string handle in a
    /// packed value of this type, starting at startOffset.
    template <typename Visitor> void visitStringHandles (size_t startOffset, const Visitor& visitor) const;

    ElementTypeAndOffset getElementTypeAndOffset (uint32_t index) const;
    /// Type and offset of the sub-range [startIndex, startIndex + length) of a vector or array.
    ElementTypeAndOffset getElementRangeInfo (uint32_t startIndex, uint32_t length) const;

    bool operator== (const Type&) const;
    bool operator!= (const Type&) const;

    /// Writes the type's binary form through out.write (pointer, size).
    template <typename OutputStream> void serialise (OutputStream& out) const;
    /// Reads a binary type form; throws "Malformed data".
    static Type deserialise (InputData& input);

    /// e.g. "array 3 x vector 2 x float32", "object \"Message\" { message: int32 }"
    std::string getDescription() const;

    /// The object form describing this type ({"type": "vector", "element": ..., "size": n} etc.).
    Value toValue() const;
    /// Reads the form written by toValue(); throws Error on anything else.
    static Type fromValue (const ValueView& typeDescription);

private:
    // isPrimitive() tests a range, so int32 to boolean must stay next to each other, with void and
    // string outside that range. The serialised codes come from a separate table in serialise(),
    // so the order here does not affect stored data.
    enum class MainType : uint8_t
    {
        void_, int32, int64, float32, float64, boolean, string, vector, primitiveArray, complexArray, object
    };

    struct SizeInfo;
    struct ComplexArray;
    struct Object;

    // Selects which of the fields below carry meaning: the element fields for vectors and
    // primitive arrays, complexArray or object for those two kinds. Code dereferences the matching
    // shared pointer on the strength of this tag alone, so the two have to be set together.
    MainType mainType = MainType::void_;
    MainType elementKind = MainType::void_;  // vector / primitive array: the primitive kind
    uint32_t numElements = 0;                // vector / primitive array: element count
    uint32_t vectorSize = 0;                 // primitive array: 0 = scalars, else vector length
    // Shared between copies (copying a type never allocates) and cloned before
    // a change when another copy still uses them.
    std::shared_ptr<ComplexArray> complexArray;
    std::shared_ptr<Object> object;

    // Sets just the tag, which is enough for void, numbers, bool and string. For a complex array
    // or an object the caller must also set the matching pointer before the type is used.
    explicit Type (MainType t) noexcept : mainType (t) {}
    // This length is itself allowed, unlike maxArraySize, which is already out of range.
    static constexpr uint32_t maxVectorSize = 256;
    // Arrays may hold up to 2^27 elements: audio-file values reach 4,800,000
    // frames (of up to 16 channels). Serialised arrays of zero-size elements,
    // whose counts no data backs, stay limited to 2^20.
    static constexpr uint32_t maxArraySize = 1u << 27;
    // An exclusive bound on the zero-size elements that Type::deserialise() accepts. createArray()
    // and addArrayElements() do not apply it.
    static constexpr uint32_t maxUnbackedArraySize = 1u << 20;

    static size_t getPrimitiveSize (MainType) noexcept;
    static const char* getPrimitiveName (MainType) noexcept;
    static Type deserialiseWithDepth (InputData&, int depth);
    static Type fromValueWithDepth (const ValueView&, int depth);
    template <typename Visitor> void visitStringHandlesImpl (size_t& offset, const Visitor&) const;
    bool checkedDataSize (size_t& result, int depth) const noexcept;
    bool getSizeAndDepth (size_t& size, int& depth) const noexcept;
    uint64_t countUnbackedElements (uint64_t limit, int depth) const noexcept;
    ComplexArray& getMutableComplexArray();
    Object& getMutableObject();
    friend class ValueView;
    friend class Value;
};

struct MemberNameAndType
{
    // Points into the names stored by the object description rather than at a copy, so it is valid
    // while a Type sharing that description exists.
    std::string_view name;
    Type type;
};

struct ElementTypeAndOffset
{
    Type elementType;
    // Bytes from the start of the parent's packed data to the start of the element.
    size_t offset = 0;
};

//==============================================================================
/// A non-owning view of a value: a type, a pointer to its packed data and an
/// optional string dictionary. A view obtained from a Value becomes invalid
/// when that Value changes or is destroyed.
class ValueView final
{
public:
    ValueView() noexcept = default;
    ValueView (const Type& type, void* data, StringDictionary* dictionary);
    ValueView (Type&& type, void* data, StringDictionary* dictionary) noexcept;
    ValueView (const ValueView&) = default;
    ValueView (ValueView&&) noexcept = default;
    ValueView& operator= (const ValueView&) = default;
    ValueView& operator= (ValueView&&) noexcept = default;

    const Type& getType() const noexcept             { return type; }
    // Changing the type through this does not touch the data, so the new type has to describe
    // bytes that are really there.
    Type& getMutableType() noexcept                  { return type; }

    bool isVoid() const noexcept                     { return type.isVoid(); }
    bool isInt32() const noexcept                    { return type.isInt32(); }
    bool isInt64() const noexcept                    { return type.isInt64(); }
    bool isInt() const noexcept                      { return type.isInt(); }
    bool isFloat32() const noexcept                  { return type.isFloat32(); }
    bool isFloat64() const noexcept                  { return type.isFloat64(); }
    bool isFloat() const noexcept                    { return type.isFloat(); }
    bool isBool() const noexcept                     { return type.isBool(); }
    bool isPrimitive() const noexcept                { return type.isPrimitive(); }
    bool isString() const noexcept                   { return type.isString(); }
    bool isVector() const noexcept                   { return type.isVector(); }
    bool isArray() const noexcept                    { return type.isArray(); }
    bool isObject() const noexcept                   { return type.isObject(); }

    /// Exact-type reads: no conversion; "Value is not an int32" etc.
    int32_t getInt32() const;
    int64_t getInt64() const;
    float getFloat32() const;
    double getFloat64() const;
    bool getBool() const;
    /// "No string dictionary supplied" (checked first), then "Value is not a string".
    std::string_view getString() const;
    StringDictionary::Handle getStringHandle() const;

    /// Converting reads (numbers, bools, numeric strings, 1-element vectors,
    /// strings). get throws where no conversion exists, getWithDefault returns
    /// the default instead.
    template <typename TargetType> TargetType get() const;
    template <typename TargetType> TargetType getWithDefault (TargetType defaultValue) const;
    std::string getWithDefault (const char* defaultValue) const;
    /// The conversion behind get (defaultValue null) and getWithDefault.
    template <typename TargetType> TargetType castToType (const TargetType* defaultValue) const;
    /// The text of a string value, "" for anything else.
    std::string toString() const;

    /// In-place writes; require the exact type ("Value is not a float32" etc.).
    template <typename PrimitiveType> void set (PrimitiveType newValue);
    void setToZero();

    /// Elements, members, 1 for a primitive or string; void throws.
    uint32_t size() const;

    /// Element of a vector or array, or the i-th member value of an object.
    template <typename IndexType, typename = std::enable_if_t<std::is_integral_v<IndexType>>>
    ValueView operator[] (IndexType index) const;
    /// Member by name; a missing member gives a void view with no dictionary.
    ValueView operator[] (std::string_view name) const;
    ValueView operator[] (const char* name) const;
    ValueView operator[] (const std::string& name) const;

    ValueView getElementRange (uint32_t startIndex, uint32_t length) const;

    std::string_view getObjectClassName() const;
    bool isObjectWithClassName (std::string_view name) const noexcept;
    MemberNameAndValue getObjectMemberAt (uint32_t index) const;
    bool hasObjectMember (std::string_view name) const;
    /// Calls visitor (std::string_view name, const ValueView& value) for each member.
    template <typename Visitor> void visitObjectMembers (Visitor&& visitor) const;

    struct Iterator;
    // An empty tag type. The iterator knows its own element count, so comparing it with the end
    // needs no second position.
    struct EndIterator {};
    Iterator begin() const;
    EndIterator end() const noexcept                 { return {}; }

    uint8_t* getRawData() noexcept                   { return data; }
    const uint8_t* getRawData() const noexcept       { return data; }
    void setRawData (void* newData) noexcept         { data = static_cast<uint8_t*> (newData); }
    StringDictionary* getDictionary() const noexcept { return stringDictionary; }
    void setDictionary (StringDictionary* d) noexcept { stringDictionary = d; }

    /// Writes the serialised form; only the strings referenced are written, renumbered.
    template <typename OutputStream> void serialise (OutputStream& out) const;
    SerialisedData serialise() const;
    /// Calls handler (const ValueView&) with a temporary view of the decoded value.
    template <typename Handler> static void deserialise (InputData& input, Handler&& handler);

    /// Same type and identical packed bytes (strings compare by handle).
    bool operator== (const ValueView&) const;
    bool operator!= (const ValueView&) const;

private:
    Type type;
    // Start of this value's bytes, with no alignment promised: a float64 member after an int32
    // member sits at offset 4. Reads and writes therefore go through memcpy.
    uint8_t* data = nullptr;
    // May be null, as for views over plain caller memory. Numbers still work then, while reading
    // or setting a string throws.
    StringDictionary* stringDictionary = nullptr;

    template <typename T> T readContent() const noexcept;
    template <typename T> bool readNumberFromString (T& result) const;
    friend class Value;
};

struct ValueView::Iterator
{
    ValueView operator*() const;
    Iterator& operator++();
    Iterator operator++ (int)                        { auto old = *this; ++*this; return old; }
    bool operator== (EndIterator) const noexcept     { return index >= numElements; }
    bool operator!= (EndIterator) const noexcept     { return index < numElements; }

    // A copy of the view that shares its type description, so the iterator may outlive the
    // ValueView it came from, but not the data.
    ValueView value;
    uint32_t index = 0, numElements = 0;

    // Walking position, so that each step costs the same for every kind of array or object.
    size_t offset = 0;
    // Used for complex arrays: which group the position is in, and how many of that group's
    // elements have been passed.
    uint32_t group = 0, indexInGroup = 0;
};

/// One member of an object: its name and a view of its value. The name lives
/// in the object's type description, so it stays valid while the value (or a
/// copy of its type) does.
struct MemberNameAndValue
{
    std::string_view name;
    ValueView value;
};

namespace detail
{
    /// The packed bytes of a Value: up to 16 bytes are kept in place, so
    /// making a number or a small vector does not touch the heap.
    class PackedBytes
    {
    public:
        PackedBytes() noexcept = default;
        // resize() already fills with zeros, so the memset is needed just for a non-zero fill.
        PackedBytes (size_t size, uint8_t fill)                 { resize (size); if (fill != 0) std::memset (data(), fill, size); }
        // Equal pointers, null ones included, give an empty block, because append() returns before
        // it copies anything.
        PackedBytes (const uint8_t* start, const uint8_t* end)  { append (start, static_cast<size_t> (end - start)); }
        PackedBytes (const PackedBytes& other)                  { append (other.data(), other.size()); }
        PackedBytes (PackedBytes&& other) noexcept              { takeFrom (other); }
        // Clearing first returns the block to in-place storage, so a small source ends up in place
        // even if this block was on the heap before. The test for self-assignment matters, as
        // clear() would otherwise destroy the bytes about to be copied.
        PackedBytes& operator= (const PackedBytes& other)       { if (this != &other) { clear(); append (other.data(), other.size()); } return *this; }
        PackedBytes& operator= (PackedBytes&& other) noexcept   { if (this != &other) { clear(); takeFrom (other); } return *this; }

        // The address changes when the bytes move to or from the heap, when the vector
        // reallocates, and when in-place bytes are copied or moved to another object.
        // Value::repointView() has to follow each such change.
        uint8_t* data() noexcept                    { return onHeap ? heap.data() : inPlace; }
        const uint8_t* data() const noexcept        { return onHeap ? heap.data() : inPlace; }
        size_t size() const noexcept                { return numBytes; }
        bool empty() const noexcept                 { return numBytes == 0; }

        void clear() noexcept
        {
            // clear() alone keeps the vector's capacity, and shrink_to_fit() asks for it to be
            // given back. Resetting onHeap makes the next small resize use the in-place bytes
            // again.
            heap.clear();
            heap.shrink_to_fit();
            onHeap = false;
            numBytes = 0;
        }

        /// Grows with zero bytes or shrinks.
        void resize (size_t newSize)
        {
            // In-place storage lasts until the size passes 16. Growing from 12 to 20 bytes copies
            // the 12 to the heap and adds 8 zero bytes. Once on the heap the block stays there
            // when it shrinks, until clear() or an assignment.
            if (! onHeap && newSize <= sizeof (inPlace))
            {
                // Bytes beyond numBytes may hold leftovers from an earlier, larger size, so growth
                // has to clear them.
                if (newSize > numBytes)
                    std::memset (inPlace + numBytes, 0, newSize - numBytes);
            }
            else
            {
                if (! onHeap)
                {
                    heap.assign (inPlace, inPlace + numBytes);
                    onHeap = true;
                }

                heap.resize (newSize, 0);
            }

            numBytes = newSize;
        }

        void append (const void* source, size_t size)
        {
            if (size == 0)
                return;

            auto oldSize = numBytes;
            // This may move the existing bytes before the copy is made, so the source must not
            // point into this block. Value::appendValue() copies such a source out first.
            resize (oldSize + size);
            std::memmove (data() + oldSize, source, size);
        }

    private:
        uint8_t inPlace[16] = {};
        std::vector<uint8_t> heap;
        size_t numBytes = 0;
        bool onHeap = false;

        // Expects this block to be empty, as it is after construction or clear(). Heap storage is
        // handed over without copying the bytes, while in-place bytes have to be copied and so get
        // a new address. The other block is left empty and usable.
        void takeFrom (PackedBytes& other) noexcept
        {
            numBytes = other.numBytes;
            onHeap = other.onHeap;

            if (onHeap)
                heap = std::move (other.heap);
            else
                std::memcpy (inPlace, other.inPlace, numBytes);

            other.heap.clear();
            other.onHeap = false;
            other.numBytes = 0;
        }
    };
}

//==============================================================================
/// An owning value: its packed bytes and its own SimpleStringDictionary.
/// Copies are deep; constructing from a view copies the data and re-imports
/// the strings it refers to, so a Value's strings are always readable.
class Value final
{
public:
    Value() noexcept;
    Value (const Value&);
    Value (Value&&) noexcept;
    Value& operator= (const Value&);
    Value& operator= (Value&&) noexcept;

    /// A zero-filled value of the given type.
    explicit Value (const Type&);
    explicit Value (Type&&);
    Value (const ValueView&);
    Value& operator= (const ValueView&);

    explicit Value (int32_t);
    explicit Value (int64_t);
    explicit Value (float);
    explicit Value (double);
    explicit Value (bool);
    explicit Value (std::string_view);
    explicit Value (const char*);
    explicit Value (const std::string&);

    const Type& getType() const noexcept             { return value.type; }

    bool isVoid() const noexcept                     { return value.isVoid(); }
    bool isInt32() const noexcept                    { return value.isInt32(); }
    bool isInt64() const noexcept                    { return value.isInt64(); }
    bool isInt() const noexcept                      { return value.isInt(); }
    bool isFloat32() const noexcept                  { return value.isFloat32(); }
    bool isFloat64() const noexcept                  { return value.isFloat64(); }
    bool isFloat() const noexcept                    { return value.isFloat(); }
    bool isBool() const noexcept                     { return value.isBool(); }
    bool isPrimitive() const noexcept                { return value.isPrimitive(); }
    bool isString() const noexcept                   { return value.isString(); }
    bool isVector() const noexcept                   { return value.isVector(); }
    bool isArray() const noexcept                    { return value.isArray(); }
    bool isObject() const noexcept                   { return value.isObject(); }

    int32_t getInt32() const                         { return value.getInt32(); }
    int64_t getInt64() const                         { return value.getInt64(); }
    float getFloat32() const                         { return value.getFloat32(); }
    double getFloat64() const                        { return value.getFloat64(); }
    bool getBool() const                             { return value.getBool(); }
    std::string_view getString() const               { return value.getString(); }
    StringDictionary::Handle getStringHandle() const { return value.getStringHandle(); }

    template <typename TargetType> TargetType get() const                               { return value.get<TargetType>(); }
    template <typename TargetType> TargetType getWithDefault (TargetType d) const       { return value.getWithDefault<TargetType> (std::move (d)); }
    std::string getWithDefault (const char* d) const                                    { return value.getWithDefault (d); }
    template <typename TargetType> TargetType castToType (const TargetType* d) const    { return value.castToType<TargetType> (d); }
    std::string toString() const                     { return value.toString(); }

    uint32_t size() const                            { return value.size(); }

    template <typename IndexType, typename = std::enable_if_t<std::is_integral_v<IndexType>>>
    ValueView operator[] (IndexType index) const     { return value[index]; }
    ValueView operator[] (std::string_view name) const  { return value[name]; }
    ValueView operator[] (const char* name) const       { return value[name]; }
    ValueView operator[] (const std::string& name) const { return value[name]; }

    ValueView getElementRange (uint32_t startIndex, uint32_t length) const  { return value.getElementRange (startIndex, length); }

    std::string_view getObjectClassName() const                 { return value.getObjectClassName(); }
    bool isObjectWithClassName (std::string_view n) const noexcept { return value.isObjectWithClassName (n); }
    MemberNameAndValue getObjectMemberAt (uint32_t index) const;
    bool hasObjectMember (std::string_view name) const          { return value.hasObjectMember (name); }
    template <typename Visitor> void visitObjectMembers (Visitor&& v) const  { value.visitObjectMembers (std::forward<Visitor> (v)); }

    ValueView::Iterator begin() const                { return value.begin(); }
    ValueView::EndIterator end() const noexcept      { return {}; }

    /// Appends one element to an array value (see Type::addArrayElements).
    /// The element may be a number, bool, string, Value or ValueView.
    template <typename ElementType> void addArrayElement (ElementType&& element);

    /// Appends members to an object: addMember (name1, value1, name2, value2, ...).
    /// Throws "This type is not an object" on a non-object.
    template <typename MemberType, typename... Others>
    void addMember (std::string_view name, MemberType&& value, Others&&... others);

    /// Sets a member: appends it when absent, overwrites it when present with
    /// the same type, else rebuilds the object keeping the member's position.
    template <typename MemberType> void setMember (std::string_view name, MemberType&& value);

    const ValueView& getView() const noexcept        { return value; }
    // Gives write access for set() and setToZero(). Changing the view's type or pointers through
    // it does not change packedData to match.
    ValueView& getViewReference() noexcept           { return value; }
    // Lets a Value be passed where a ValueView is expected without copying. The reference is valid
    // as long as the Value exists.
    operator const ValueView&() const noexcept       { return value; }

    const uint8_t* getRawData() const noexcept       { return packedData.data(); }
    uint8_t* getRawData() noexcept                   { return packedData.data(); }
    size_t getRawDataSize() const noexcept           { return packedData.size(); }
    const SimpleStringDictionary& getDictionary() const noexcept { return dictionary; }

    /// Type, packed data and (when not empty) the whole string block.
    template <typename OutputStream> void serialise (OutputStream& out) const;
    SerialisedData serialise() const;
    /// Reads one serialised value; throws "Malformed data".
    static Value deserialise (InputData& input);

    bool operator== (const ValueView& other) const   { return value == other; }
    bool operator!= (const ValueView& other) const   { return value != other; }
    bool operator== (const Value& other) const       { return value == other.value; }
    bool operator!= (const Value& other) const       { return value != other.value; }

private:
    // Kept at value.type.getValueDataSize() bytes. appendMember() and addArrayElement() undo a
    // half-done change so that the type and the bytes still agree after a failure.
    detail::PackedBytes packedData;
    // Overwriting a string member does not remove its old text, so Value::serialise() can write
    // texts that nothing refers to any more.
    SimpleStringDictionary dictionary;
    // Its data and dictionary pointers aim at the two fields above in this same object. A
    // memberwise copy would leave them aimed at the other Value, hence repointView() in the copy
    // and move operations.
    ValueView value;

    void repointView() noexcept;
    void appendData (const void* source, size_t size);
    void importStrings (size_t startOffset, const Type& type, const StringDictionary* sourceDictionary);
    void appendValue (const ValueView& source);
    void appendMember (std::string_view name, const ValueView& source);
    void changeMember (uint32_t index, const ValueView& source);
    template <typename Element> static Value toValue (Element&&);
};

//==============================================================================
// Makers

Value createInt32 (int32_t);
Value createInt64 (int64_t);
Value createFloat32 (float);
Value createFloat64 (double);
Value createBool (bool);
Value createString (std::string_view);

/// A vector of numElements primitives copied from sourceElements.
template <typename ElementType> Value createVector (const ElementType* sourceElements, uint32_t numElements);
/// A vector whose element i is getValueForIndex (i).
template <typename GetElementValue> Value createVector (uint32_t numElements, const GetElementValue& getValueForIndex);

Value createEmptyArray();
/// An array whose element i is getValueForIndex (i): a primitive array when the
/// function returns a primitive, otherwise the elements are appended one by one.
template <typename GetElementValue> Value createArray (uint32_t numElements, const GetElementValue& getValueForIndex);
/// An array of numArrayElements vectors of numVectorElements: getValueAt (i, j).
template <typename GetElementValue> Value createArray (uint32_t numArrayElements, uint32_t numVectorElements, const GetElementValue& getValueAt);
template <typename ElementType> Value createArray (const ElementType* sourceElements, uint32_t numElements);
/// An array of numArrayElements vectors of numVectorElements, copied row by row.
template <typename ElementType> Value create2DArray (const ElementType* sourceElements, uint32_t numArrayElements, uint32_t numVectorElements);

/// Views over caller memory (no dictionary); the memory must outlive them.
template <typename ElementType> ValueView createArrayView (ElementType* targetData, uint32_t numElements);
template <typename ElementType> ValueView create2DArrayView (ElementType* targetData, uint32_t numArrayElements, uint32_t numVectorElements);

/// createObject ("ClassName", "member1", value1, "member2", value2, ...)
template <typename... Members> Value createObject (std::string_view className, Members&&... members);

} // namespace choc::value

//==============================================================================
//        Implementation details follow
//==============================================================================

namespace choc::value
{

namespace detail
{
    // memcpy avoids the undefined behaviour of reading through a misaligned pointer or one of the
    // wrong type. T must be trivially copyable, and source needs sizeof (T) readable bytes.
    template <typename T> inline T readUnaligned (const void* source) noexcept
    {
        T v;
        std::memcpy (std::addressof (v), source, sizeof (T));
        return v;
    }

    template <typename T> inline void writeUnaligned (void* dest, T v) noexcept
    {
        std::memcpy (dest, std::addressof (v), sizeof (T));
    }

    // Number parsing in the "C" locale whatever the process locale is, so a
    // host with a ',' decimal separator cannot change how texts are read.
    inline locale_t getCLocale() noexcept
    {
        // Set up once, on the first call, even when several threads arrive together, since the
        // initialisation of a function-local static is guarded. Later calls just return it.
        static locale_t l = newlocale (LC_ALL_MASK, "C", (locale_t) 0);
        return l;
    }

    inline double parseDouble (const char* text, char** end) noexcept   { return strtod_l (text, end, getCLocale()); }
    inline float parseFloat (const char* text, char** end) noexcept     { return strtof_l (text, end, getCLocale()); }
    // Base 10 is fixed, so "0x10" gives 0 and parsing stops at the x. A number too large for the
    // result type is clamped to its limit, as strtol does.
    inline long parseLong (const char* text, char** end) noexcept       { return strtol_l (text, end, 10, getCLocale()); }
    inline long long parseLongLong (const char* text, char** end) noexcept { return strtoll_l (text, end, 10, getCLocale()); }

    // Float to integer as x86 does it, but without undefined behaviour: NaN and
    // out-of-range values give the lowest value of the target width.
    template <typename IntType, typename FloatType>
    inline IntType truncateFloat (FloatType f) noexcept
    {
        // The bounds are built from the lowest value because it is a power of two in size and
        // exact in both floating types. The highest int32, 2^31 - 1, would round up to 2^31 in a
        // float.
        constexpr auto lowest = static_cast<FloatType> (std::numeric_limits<IntType>::lowest());
        constexpr auto limit = -lowest; // 2^(bits-1), exactly representable
        // Comparing with lowest - 1 lets a double such as -2147483648.5 still truncate to
        // -2147483648. For int32, 3.9 gives 3 and -3.9 gives -3, while 3e9 fails f < limit and
        // gives -2147483648.
        if (! (f > lowest - 1 && f < limit))   // also true for NaN
            return std::numeric_limits<IntType>::lowest();

        return static_cast<IntType> (f);
    }

    template <typename T> struct IsStringTarget : std::false_type {};
    template <> struct IsStringTarget<std::string> : std::true_type {};
    template <> struct IsStringTarget<std::string_view> : std::true_type {};

    template <typename T>
    inline constexpr bool isNumberTarget = (std::is_arithmetic_v<T> && ! std::is_same_v<T, bool>);

    inline void writePackedInt (std::vector<uint8_t>& out, uint64_t n)
    {
        // Seven bits go into each byte, lowest first, and the high bit says that more follow. 300
        // becomes 0xac 0x02: its low seven bits are 0x2c, marked with 0x80, and the rest is 2.
        // Zero still takes one byte.
        for (;;)
        {
            auto byte = static_cast<uint8_t> (n & 0x7f);
            n >>= 7;
            if (n == 0) { out.push_back (byte); return; }
            out.push_back (static_cast<uint8_t> (byte | 0x80));
        }
    }

    template <typename OutputStream>
    inline void writePackedInt (OutputStream& out, uint64_t n)
    {
        // Ten bytes are enough for 64 bits at seven per byte: nine hold 63 and the tenth holds the
        // last one. Gathering them first means a single write() on the stream.
        uint8_t bytes[10];
        size_t len = 0;
        for (;;)
        {
            auto byte = static_cast<uint8_t> (n & 0x7f);
            n >>= 7;
            if (n == 0) { bytes[len++] = byte; break; }
            bytes[len++] = static_cast<uint8_t> (byte | 0x80);
        }
        out.write (bytes, len);
    }

    [[noreturn]] inline void throwMalformed()   { throwError ("Malformed data"); }
    [[noreturn]] inline void throwTypeFormatMismatch()  { throwError ("This value doesn't match the format generated by Type::toValue()"); }

    inline uint64_t readPackedInt (InputData& input)
    {
        uint64_t result = 0;
        // Reverses writePackedInt(). The shifts run 0, 7 and so on to 63, so at most ten bytes are
        // read. If the tenth still has its high bit set, the loop ends and the input is rejected,
        // as is input that runs out midway.
        for (int shift = 0; shift < 64; shift += 7)
        {
            if (input.start >= input.end)
                throwMalformed();

            auto byte = *input.start++;
            result |= static_cast<uint64_t> (byte & 0x7f) << shift;

            if ((byte & 0x80) == 0)
                return result;
        }
        throwMalformed();
    }

    inline uint8_t readByte (InputData& input)
    {
        if (input.start >= input.end)
            throwMalformed();
        return *input.start++;
    }

    inline std::string_view readNullTerminatedString (InputData& input)
    {
        auto start = reinterpret_cast<const char*> (input.start);
        auto available = static_cast<size_t> (input.end - input.start);
        // strnlen keeps the search inside the input, and finding no zero byte gives len ==
        // available. The returned text points into the input and leaves out the terminator, so a
        // caller that keeps it must copy it, as createObject() and addObjectMember() do.
        auto len = strnlen (start, available);
        if (len == available)
            throwMalformed();
        input.start += len + 1;
        return { start, len };
    }

    struct VectorWriter
    {
        // Refers to the caller's vector, so the writer must not outlive it.
        std::vector<uint8_t>& out;
        void write (const void* d, size_t n)  { auto p = static_cast<const uint8_t*> (d); out.insert (out.end(), p, p + n); }
    };

    // Limits how deeply the functions that walk nested types can recurse, and with that their
    // stack use. SizeInfo::add(), deserialiseWithDepth() and fromValueWithDepth() each apply it.
    constexpr int maxNestingDepth = 512;
}

//==============================================================================
// SimpleStringDictionary

inline std::string_view SimpleStringDictionary::textAt (uint32_t offset) const noexcept
{
    // The length search stops at the end of the block, because a block given to setRawData() may
    // lack a final zero byte. The offset has to lie within the block, which getStringForHandle()
    // checks before calling this.
    auto start = strings.data() + offset;
    return { start, strnlen (start, strings.size() - offset) };
}

inline StringDictionary::Handle SimpleStringDictionary::getHandleForString (std::string_view text)
{
    // The empty text gets the reserved handle and takes no space in the block.
    if (text.empty())
        return {};

    // A zero byte marks the end of a stored text, so a text with one in the middle would be read
    // back cut short at that point.
    if (text.find ('\0') != std::string_view::npos)
        throwError ("SimpleStringDictionary can't hold strings which contain a null character");

    auto hash = std::hash<std::string_view>() (text);
    auto found = findOffset (text, hash);

    // Adding 1 keeps 0 free for the empty text, since the first stored text starts at offset 0.
    if (found >= 0)
        return { static_cast<uint32_t> (found) + 1 };

    // Taken before the insertion, which moves the end of the block. The handle returned below is
    // this offset plus 1.
    auto newOffset = static_cast<uint32_t> (strings.size());
    strings.insert (strings.end(), text.begin(), text.end());
    strings.push_back (0);
    offsetsByHash.emplace (hash, newOffset);
    return { newOffset + 1 };
}

inline std::string_view SimpleStringDictionary::getStringForHandle (Handle handle) const
{
    if (handle.handle == 0)
        return {};

    // Handles run from 1 to strings.size(), so handle - 1 is the offset of an existing byte. The
    // test is on range alone: in the block a b 0, handle 2 reads as "b".
    if (handle.handle > strings.size())
        throwError ("Unknown string");

    return textAt (handle.handle - 1);
}

inline int64_t SimpleStringDictionary::findOffset (std::string_view text, size_t hash) const
{
    auto range = offsetsByHash.equal_range (hash);

    for (auto i = range.first; i != range.second; ++i)
        if (textAt (i->second) == text)
            return i->second;

    return -1;
}

inline void SimpleStringDictionary::clear()
{
    strings.clear();
    offsetsByHash.clear();
}

inline void SimpleStringDictionary::setRawData (const void* data, size_t size)
{
    auto p = static_cast<const char*> (data);
    strings.assign (p, p + size);
    // The index still describes the old texts, so it must be rebuilt before the next lookup. The
    // block itself is kept byte for byte, which is why handles that came with it keep their
    // meaning.
    rebuildIndex();
}

inline void SimpleStringDictionary::rebuildIndex()
{
    offsetsByHash.clear();

    // a block read from outside may repeat a text: the first copy is the one looked up
    for (size_t i = 0; i < strings.size();)
    {
        auto text = textAt (static_cast<uint32_t> (i));
        auto hash = std::hash<std::string_view>() (text);

        // Empty texts show up here as consecutive zero bytes and are left out of the index, as
        // handle 0 stands for them.
        if (! text.empty() && findOffset (text, hash) < 0)
            offsetsByHash.emplace (hash, static_cast<uint32_t> (i));

        // The extra 1 steps over the zero byte, so the loop advances even past an empty text. If
        // the last text has no terminator, i ends one past the size and the loop stops.
        i += text.size() + 1;
    }
}

//==============================================================================
// Type

/// Sizes of a compound type, kept as it is built, so that the offset of a
/// member and the size of a value cost the same however many members or
/// groups come before it, and however deeply the type is nested.
struct Type::SizeInfo
{
    size_t dataSize = 0;   // bytes of packed data
    int depth = 0;         // nesting below this type: 0 for one without sub-elements
    bool valid = true;     // false when the size overflows or the nesting is too deep
    bool strings = false;  // whether any element holds a string

    /// Accounts for `count` more elements of the given type.
    void add (const Type& elementType, uint64_t count) noexcept
    {
        // Callers must test valid before they use dataSize, which has no meaning after a failure.
        // Adding more elements does not make valid true again; Object::removeLast() can, by going
        // back to an earlier SizeInfo.
        size_t elementSize = 0, total = 0;
        int elementDepth = 0;

        // The builtins return true on overflow. The steps depend on each other: the element size
        // is needed for the product and the product for the sum, and a failure skips the rest.
        if (! elementType.getSizeAndDepth (elementSize, elementDepth)
             || __builtin_mul_overflow (elementSize, static_cast<size_t> (count), &total)
             || __builtin_add_overflow (dataSize, total, &dataSize))
            valid = false;

        // Numbers, strings, vectors and primitive arrays report 0, so an object of numbers has
        // depth 1 and an array of such objects has depth 2.
        depth = std::max (depth, elementDepth + 1);
        strings = strings || elementType.usesStrings();

        if (depth > detail::maxNestingDepth)
            valid = false;
    }
};

struct Type::ComplexArray
{
    struct Group
    {
        // May be 0, as for an array created with no elements of an object type, so code that walks
        // the groups has to step over such entries.
        uint32_t repetitions;
        Type elementType;
    };

    std::vector<Group> groups;
    // The sum of the groups' repetitions, kept so that getNumElements() need not walk the list.
    uint32_t totalElements = 0;
    SizeInfo size;

    // The size is read before elementType is moved into the list. Callers check the element limit
    // beforehand, so totalElements cannot wrap.
    void addGroup (uint32_t repetitions, Type elementType)
    {
        size.add (elementType, repetitions);
        groups.push_back ({ repetitions, std::move (elementType) });
        totalElements += repetitions;
    }

    // Needs at least one group. addArrayElements() uses it when the new elements have the last
    // group's type, so a run of equal types stays one group however often it is extended.
    void addToLastGroup (uint32_t repetitions)
    {
        size.add (groups.back().elementType, repetitions);
        groups.back().repetitions += repetitions;
        totalElements += repetitions;
    }
};

struct Type::Object
{
    std::string className;
    // A deque does not move its existing strings when one is added or removed at the end. The
    // views in members and indexByName point at these characters, and short strings usually keep
    // theirs inside the std::string itself, so reallocation in a vector would leave the views
    // dangling.
    std::deque<std::string> names;        // stable storage for the member names
    std::vector<MemberNameAndType> members;
    // The keys are views into names. It has entries from 16 members on and is empty below that.
    // find() picks its method by the member count, so add() and removeLast() have to keep to the
    // same threshold.
    std::unordered_map<std::string_view, uint32_t> indexByName;   // only filled for large objects
    std::vector<SizeInfo> sizeBefore;     // the sizes before each member was added (its offset is dataSize)
    SizeInfo size;

    static constexpr size_t minMembersForIndex = 16;

    Object() = default;
    // A default copy would leave the views in members pointing at the other object's names. Adding
    // each member again makes them point at this object's own strings and rebuilds the sizes and
    // the index along the way.
    Object (const Object& other) : className (other.className)
    {
        for (auto& m : other.members)
            add (m.name, m.type);
    }

    void add (std::string_view name, Type type)
    {
        names.emplace_back (name);
        // Saved before the new member is counted, so it serves both as that member's offset and as
        // the state removeLast() goes back to. For an int32 followed by a float64, the second
        // entry has dataSize 4.
        sizeBefore.push_back (size);
        size.add (type, 1);
        // The view is taken from names.back() rather than from the argument, because the caller's
        // text may not last.
        members.push_back ({ names.back(), std::move (type) });

        if (members.size() == minMembersForIndex)
        {
            // Reaching 16 members indexes the earlier ones too; from the 17th on, the branch below
            // adds just the new one.
            for (size_t i = 0; i < members.size(); ++i)
                indexByName.emplace (members[i].name, static_cast<uint32_t> (i));
        }
        else if (members.size() > minMembersForIndex)
        {
            indexByName.emplace (members.back().name, static_cast<uint32_t> (members.size() - 1));
        }
    }

    void removeLast()
    {
        // The key refers to text held in names, so it is erased while that text still exists.
        // Going from 16 to 15 members then empties the whole index, as find() returns to its
        // linear scan and add() refills the index on the next return to 16.
        if (members.size() >= minMembersForIndex)
            indexByName.erase (members.back().name);

        if (members.size() == minMembersForIndex)
            indexByName.clear();

        members.pop_back();
        names.pop_back();
        // Goes back to the saved totals. Subtracting the member would not do, because a maximum
        // depth or a flag cannot be undone that way.
        size = sizeBefore.back();
        sizeBefore.pop_back();
    }

    int find (std::string_view name) const
    {
        if (members.size() >= minMembersForIndex)
        {
            auto found = indexByName.find (name);
            return found != indexByName.end() ? static_cast<int> (found->second) : -1;
        }

        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].name == name)
                return static_cast<int> (i);

        return -1;
    }
};

inline Type::Type (const Type&) = default;
// A moved-from complex array or object keeps its mainType but loses its shared description, so it
// should be assigned or destroyed, not queried.
inline Type::Type (Type&&) noexcept = default;
inline Type& Type::operator= (const Type&) = default;
inline Type& Type::operator= (Type&&) noexcept = default;
inline Type::~Type() = default;

inline Type::ComplexArray& Type::getMutableComplexArray()
{
    // A count of 1 means that no other Type uses this description, so it can be changed in place.
    // Otherwise this Type switches to its own copy and the others keep the old one. Types nested
    // inside stay shared until they are changed themselves.
    if (complexArray.use_count() > 1)
        complexArray = std::make_shared<ComplexArray> (*complexArray);

    return *complexArray;
}

inline Type::Object& Type::getMutableObject()
{
    // A ValueView holds a Type of its own, which counts as a user here. After a member is added to
    // a Value, a view copied from it earlier still has the member list it was made with.
    if (object.use_count() > 1)
        object = std::make_shared<Object> (*object);

    return *object;
}

inline bool Type::isVoid() const noexcept          { return mainType == MainType::void_; }
inline bool Type::isInt32() const noexcept         { return mainType == MainType::int32; }
inline bool Type::isInt64() const noexcept         { return mainType == MainType::int64; }
inline bool Type::isInt() const noexcept           { return isInt32() || isInt64(); }
inline bool Type::isFloat32() const noexcept       { return mainType == MainType::float32; }
inline bool Type::isFloat64() const noexcept       { return mainType == MainType::float64; }
inline bool Type::isFloat() const noexcept         { return isFloat32() || isFloat64(); }
inline bool Type::isBool() const noexcept          { return mainType == MainType::boolean; }
inline bool Type::isPrimitive() const noexcept     { return mainType >= MainType::int32 && mainType <= MainType::boolean; }
inline bool Type::isObject() const noexcept        { return mainType == MainType::object; }
inline bool Type::isString() const noexcept        { return mainType == MainType::string; }
inline bool Type::isVector() const noexcept        { return mainType == MainType::vector; }
inline bool Type::isArray() const noexcept         { return mainType == MainType::primitiveArray || mainType == MainType::complexArray; }
inline bool Type::isArrayOfVectors() const noexcept { return mainType == MainType::primitiveArray && vectorSize != 0; }
inline bool Type::isVectorSize1() const noexcept   { return isVector() && numElements == 1; }

inline bool Type::isUniformArray() const noexcept
{
    return mainType == MainType::primitiveArray
            || (mainType == MainType::complexArray && complexArray->groups.size() == 1);
}

template <typename PrimitiveType> bool Type::isPrimitiveType() const noexcept
{
    if constexpr (std::is_same_v<PrimitiveType, int32_t>)      return isInt32();
    else if constexpr (std::is_same_v<PrimitiveType, int64_t>) return isInt64();
    else if constexpr (std::is_same_v<PrimitiveType, float>)   return isFloat32();
    else if constexpr (std::is_same_v<PrimitiveType, double>)  return isFloat64();
    else if constexpr (std::is_same_v<PrimitiveType, bool>)    return isBool();
    else return false;
}

inline size_t Type::getPrimitiveSize (MainType t) noexcept
{
    // A bool takes four bytes, and a string takes four for its handle. Void falls to the default,
    // so void members and elements occupy no data.
    switch (t)
    {
        case MainType::int32:
        case MainType::float32:
        case MainType::boolean:
        case MainType::string:   return 4;
        case MainType::int64:
        case MainType::float64:  return 8;
        default:                 return 0;
    }
}

inline const char* Type::getPrimitiveName (MainType t) noexcept
{
    switch (t)
    {
        case MainType::int32:    return "int32";
        case MainType::int64:    return "int64";
        case MainType::float32:  return "float32";
        case MainType::float64:  return "float64";
        case MainType::boolean:  return "bool";
        case MainType::string:   return "string";
        default:                 return "void";
    }
}

inline uint32_t Type::getNumElements() const
{
    switch (mainType)
    {
        // throwError() does not return, so this case does not run on into the next one.
        case MainType::void_:           throwError ("This type doesn't have sub-elements");
        case MainType::vector:
        case MainType::primitiveArray:  return numElements;
        case MainType::complexArray:    return complexArray->totalElements;
        case MainType::object:          return static_cast<uint32_t> (object->members.size());
        default:                        return 1;
    }
}

inline Type Type::getElementType() const
{
    if (mainType == MainType::vector)
        return Type (elementKind);

    if (mainType == MainType::primitiveArray)
    {
        // An array of vectors keeps the vector length beside the primitive kind, and the element
        // type is put together from the two on each call.
        if (vectorSize != 0)
            return createVector (Type (elementKind), vectorSize);

        return Type (elementKind);
    }

    if (mainType == MainType::complexArray)
    {
        // A number of groups other than one is an error, even when separate groups repeat a type,
        // as in int32, float32, int32.
        if (complexArray->groups.size() == 1)
            return complexArray->groups.front().elementType;

        throwError ("This array does not contain a single element type");
    }

    throwError ("This type is not an array or vector");
}

inline Type Type::getArrayElementType (uint32_t index) const
{
    return getElementTypeAndOffset (index).elementType;
}

inline std::string_view Type::getObjectClassName() const
{
    if (! isObject())
        throwError ("This type is not an object");

    return object->className;
}

inline bool Type::isObjectWithClassName (std::string_view name) const noexcept
{
    // The kind is tested first, because the object pointer is null for other types.
    return isObject() && object->className == name;
}

inline const MemberNameAndType& Type::getObjectMember (uint32_t index) const
{
    if (! isObject())
        throwError ("This type is not an object");

    if (index >= object->members.size())
        throwError ("Index out of range");

    return object->members[index];
}

inline int Type::getObjectMemberIndex (std::string_view name) const
{
    if (! isObject())
        throwError ("This type is not an object");

    return object->find (name);
}

template <typename PrimitiveType> Type Type::createPrimitive()
{
    if constexpr (std::is_same_v<PrimitiveType, int32_t>)      return createInt32();
    else if constexpr (std::is_same_v<PrimitiveType, int64_t>) return createInt64();
    else if constexpr (std::is_same_v<PrimitiveType, float>)   return createFloat32();
    else if constexpr (std::is_same_v<PrimitiveType, double>)  return createFloat64();
    else if constexpr (std::is_same_v<PrimitiveType, bool>)    return createBool();
    else static_assert (std::is_same_v<PrimitiveType, bool>, "Not a primitive type");
}

inline Type Type::createInt32() noexcept    { return Type (MainType::int32); }
inline Type Type::createInt64() noexcept    { return Type (MainType::int64); }
inline Type Type::createFloat32() noexcept  { return Type (MainType::float32); }
inline Type Type::createFloat64() noexcept  { return Type (MainType::float64); }
inline Type Type::createBool() noexcept     { return Type (MainType::boolean); }
inline Type Type::createString() noexcept   { return Type (MainType::string); }

template <typename PrimitiveType> Type Type::createVector (uint32_t n)
{
    return createVector (createPrimitive<PrimitiveType>(), n);
}

inline Type Type::createVector (const Type& elementType, uint32_t n)
{
    if (n > maxVectorSize)
        throwError ("Too many vector elements");

    // Strings are refused as well, since isPrimitive() leaves them out. Code that looks for string
    // handles can therefore skip a vector by its size.
    if (! elementType.isPrimitive())
        throwError ("Vectors can only contain primitive elements");

    Type t (MainType::vector);
    t.elementKind = elementType.mainType;
    t.numElements = n;
    return t;
}

inline Type Type::createEmptyArray() noexcept
{
    // The element kind stays void and the count 0, so the array has no element type yet.
    // addArrayElements() lets the first elements decide it.
    return Type (MainType::primitiveArray);
}

inline Type Type::createArray (const Type& elementType, uint32_t n)
{
    if (n >= maxArraySize)
        throwError ("Too many array elements");

    // No elements of void is the same as the untyped empty array. With a count above 0, void
    // elements go into a group further down, as void is neither primitive nor a vector.
    if (elementType.isVoid() && n == 0)
        return createEmptyArray();

    // These element types are described by the fields of Type itself, so no shared description is
    // allocated. A string is neither kind, so an array of strings takes the complex form with one
    // group.
    if (elementType.isPrimitive() || elementType.isVector())
    {
        Type t (MainType::primitiveArray);
        t.numElements = n;

        if (elementType.isVector())
        {
            t.elementKind = elementType.elementKind;
            t.vectorSize = elementType.numElements;
        }
        else
        {
            t.elementKind = elementType.mainType;
        }

        return t;
    }

    Type t (MainType::complexArray);
    t.complexArray = std::make_shared<ComplexArray>();
    // n may be 0 here, which keeps the element type of an empty array of objects or strings.
    t.complexArray->addGroup (n, elementType);
    return t;
}

template <typename PrimitiveType> Type Type::createArray (uint32_t n)
{
    return createArray (createPrimitive<PrimitiveType>(), n);
}

template <typename PrimitiveType> Type Type::createArrayOfVectors (uint32_t numArrayElements, uint32_t numVectorElements)
{
    return createArray (createVector<PrimitiveType> (numVectorElements), numArrayElements);
}

inline void Type::addArrayElements (const Type& elementType, uint32_t numToAdd)
{
    if (mainType == MainType::primitiveArray)
    {
        // An empty primitive array takes on whatever type arrives, even if it was made for another
        // one: a float32 array of 0 elements extended by two int32 becomes array 2 x int32.
        if (numElements == 0)
        {
            *this = createArray (elementType, numToAdd);
            return;
        }

        if (getElementType() == elementType)
        {
            // Adding in 64 bits keeps a large numToAdd from wrapping round and passing the test.
            if (static_cast<uint64_t> (numElements) + numToAdd >= maxArraySize)
                throwError ("Too many array elements");

            numElements += numToAdd;
            return;
        }

        // The primitive form cannot hold a second element type. The existing elements become the
        // first group, and control goes on to the complex branch below, which adds the new ones: 2
        // x int32 plus one float32 gives array (2 x int32, 1 x float32). Packed data need not
        // change, as both forms store elements end to end.
        auto oldElementType = getElementType();
        auto oldCount = numElements;
        Type t (MainType::complexArray);
        t.complexArray = std::make_shared<ComplexArray>();
        t.complexArray->addGroup (oldCount, std::move (oldElementType));
        *this = std::move (t);
    }

    if (mainType == MainType::complexArray)
    {
        if (static_cast<uint64_t> (getNumElements()) + numToAdd >= maxArraySize)
            throwError ("Too many array elements");

        // Fetched after the limit check, so a call that fails there does not clone the
        // description.
        auto& info = getMutableComplexArray();

        if (! info.groups.empty() && info.groups.back().elementType == elementType)
            info.addToLastGroup (numToAdd);
        else
            info.addGroup (numToAdd, elementType);

        return;
    }

    throwError ("Cannot add new elements to this type");
}

inline Type Type::createObject (std::string_view className)
{
    // A zero byte ends the name in the serialised form, so one inside the name would cut it short
    // and make the rest be read as something else.
    if (className.find ('\0') != std::string_view::npos)
        throwError ("Object names may not contain a null character");

    Type t (MainType::object);
    t.object = std::make_shared<Object>();
    t.object->className = std::string (className);
    return t;
}

inline void Type::addObjectMember (std::string_view memberName, Type memberType)
{
    if (! isObject())
        throwError ("This type is not an object");

    if (memberName.find ('\0') != std::string_view::npos)
        throwError ("Object names may not contain a null character");

    // Throws before anything is changed. Unique names are also what gives each member its own
    // entry in indexByName.
    if (getObjectMemberIndex (memberName) >= 0)
        throwError ("This object already contains a member with the given name");

    getMutableObject().add (memberName, std::move (memberType));
}

inline bool Type::getSizeAndDepth (size_t& size, int& depth) const noexcept
{
    // Takes the same time for each type: compound types report the totals kept in SizeInfo, and
    // the others multiply a few fields. False means that a compound type overflowed or is nested
    // too deeply, and size must then be ignored.
    depth = 0;

    switch (mainType)
    {
        case MainType::void_:          size = 0; return true;
        case MainType::vector:         size = getPrimitiveSize (elementKind) * numElements; return true;
        case MainType::primitiveArray:
            // A vector has at most 256 elements and an array fewer than 2^27, so with 8-byte
            // elements the product stays below 2^38 and needs no overflow check in a 64-bit
            // size_t.
            size = getPrimitiveSize (elementKind) * (vectorSize != 0 ? vectorSize : 1) * static_cast<size_t> (numElements);
            return true;

        case MainType::complexArray:   size = complexArray->size.dataSize; depth = complexArray->size.depth; return complexArray->size.valid;
        case MainType::object:         size = object->size.dataSize; depth = object->size.depth; return object->size.valid;

        default:
            size = getPrimitiveSize (mainType);
            return true;
    }
}

inline bool Type::checkedDataSize (size_t& result, int depth) const noexcept
{
    int nesting = 0;
    // depth is the nesting already above this type. A type nested 3 deep that sits at depth 510 is
    // refused, since 513 exceeds 512.
    return getSizeAndDepth (result, nesting) && depth + nesting <= detail::maxNestingDepth;
}

inline size_t Type::getValueDataSize() const
{
    size_t size = 0;

    if (! checkedDataSize (size, 0))
        throwError ("Type is too large");

    return size;
}

inline bool Type::usesStrings() const
{
    // Vectors and primitive arrays cannot hold strings, so they give false without a look at their
    // elements. Compound types answer from a flag that SizeInfo keeps, so the nested types are not
    // walked.
    switch (mainType)
    {
        case MainType::string:          return true;
        case MainType::complexArray:    return complexArray->size.strings;
        case MainType::object:          return object->size.strings;
        default:                        return false;
    }
}

template <typename Visitor>
void Type::visitStringHandles (size_t startOffset, const Visitor& visitor) const
{
    // The recursion takes this local by reference and moves it past each part, string or not, so
    // that the next part starts at the right byte.
    auto offset = startOffset;
    visitStringHandlesImpl (offset, visitor);
}

template <typename Visitor>
void Type::visitStringHandlesImpl (size_t& offset, const Visitor& visitor) const
{
    switch (mainType)
    {
        case MainType::string:
            visitor (offset);
            offset += 4;
            return;

        case MainType::complexArray:
            for (auto& g : complexArray->groups)
            {
                if (g.elementType.usesStrings())
                {
                    // Each repetition has handles of its own, so an element type with strings is
                    // walked once per repetition. The branch below passes over a group without
                    // strings in one step, whatever its count.
                    for (uint32_t i = 0; i < g.repetitions; ++i)
                        g.elementType.visitStringHandlesImpl (offset, visitor);
                }
                else
                {
                    offset += g.elementType.getValueDataSize() * g.repetitions;
                }
            }
            return;

        case MainType::object:
            for (auto& m : object->members)
            {
                if (m.type.usesStrings())
                    m.type.visitStringHandlesImpl (offset, visitor);
                else
                    offset += m.type.getValueDataSize();
            }
            return;

        default:
            offset += getValueDataSize();
            return;
    }
}

inline ElementTypeAndOffset Type::getElementTypeAndOffset (uint32_t index) const
{
    switch (mainType)
    {
        case MainType::vector:
            if (index >= numElements)  throwError ("Index out of range");
            return { Type (elementKind), getPrimitiveSize (elementKind) * index };

        case MainType::primitiveArray:
        {
            if (index >= numElements)  throwError ("Index out of range");
            auto elementType = getElementType();
            // For an array of vectors the step is the whole vector: element 3 of an array of
            // vector 2 x float32 starts at 3 * 8 = 24.
            return { elementType, elementType.getValueDataSize() * index };
        }

        case MainType::complexArray:
        {
            // Takes each group's count off the index until the index falls inside a group. With 3
            // x int32 and 2 x float64, index 4 leaves 1 after the first group, which spans 12
            // bytes, so the offset is 12 + 8 * 1 = 20. An index that outlasts the groups is out of
            // range.
            size_t offset = 0;

            for (auto& g : complexArray->groups)
            {
                auto elementSize = g.elementType.getValueDataSize();

                if (index < g.repetitions)
                    return { g.elementType, offset + elementSize * index };

                index -= g.repetitions;
                offset += elementSize * g.repetitions;
            }

            throwError ("Index out of range");
        }

        case MainType::object:
        {
            if (index >= object->members.size())
                throwError ("Index out of range");

            // The offset was stored when the member was added, so the sizes of earlier members
            // need not be summed.
            return { object->members[index].type, object->sizeBefore[index].dataSize };
        }

        case MainType::void_:
            throwError ("This type doesn't have sub-elements");

        // Numbers, bools and strings report one element from getNumElements() but cannot be
        // indexed.
        default:
            throwError ("Invalid type");
    }
}

inline ElementTypeAndOffset Type::getElementRangeInfo (uint32_t startIndex, uint32_t length) const
{
    if (! (isVector() || isArray()))
        throwError ("Illegal element range");

    auto total = getNumElements();

    // Written without adding the two numbers, as startIndex + length could wrap. A length of 0 is
    // allowed, even with startIndex at the very end.
    if (startIndex > total || length > total - startIndex)
        throwError ("Illegal element range");

    if (mainType == MainType::vector)
    {
        // Copying the type and changing just the count keeps the element kind, even for an empty
        // range.
        auto t = *this;
        t.numElements = length;
        return { std::move (t), getPrimitiveSize (elementKind) * startIndex };
    }

    if (mainType == MainType::primitiveArray)
    {
        auto t = *this;
        t.numElements = length;
        auto elementSize = getPrimitiveSize (elementKind) * (vectorSize != 0 ? vectorSize : 1);
        return { std::move (t), elementSize * startIndex };
    }

    // complex array: collect the groups that cover the range
    Type result = createEmptyArray();
    // Each group is cut to its overlap with the range and the pieces are added to the result. For
    // 3 x int32 and 2 x float64 with start 2 and length 2, one int32 and one float64 are taken and
    // startOffset is 8. A range within one group of numbers comes out as a primitive array.
    size_t offset = 0, startOffset = 0;
    uint32_t index = 0, end = startIndex + length;

    for (auto& g : complexArray->groups)
    {
        auto elementSize = g.elementType.getValueDataSize();
        auto groupStart = index, groupEnd = index + g.repetitions;

        // A group without elements fails this test, as its start equals its end, so the offset
        // comes from the group that really holds the first element.
        if (startIndex >= groupStart && startIndex < groupEnd)
            startOffset = offset + elementSize * (startIndex - groupStart);

        auto from = std::max (groupStart, startIndex), to = std::min (groupEnd, end);

        if (from < to)
            result.addArrayElements (g.elementType, to - from);

        offset += elementSize * g.repetitions;
        index = groupEnd;
    }

    // An empty range at the end lies in no group, so the offset behind the last group is used.
    if (startIndex == total)
        startOffset = offset;

    return { std::move (result), startOffset };
}

inline bool Type::operator== (const Type& other) const
{
    // The form counts too: a primitive array and a complex array are unequal even when they
    // describe the same elements. Equal tags also mean that the pointer used below is set on both
    // sides.
    if (mainType != other.mainType)
        return false;

    switch (mainType)
    {
        case MainType::vector:
            return elementKind == other.elementKind && numElements == other.numElements;

        case MainType::primitiveArray:
            return elementKind == other.elementKind && numElements == other.numElements
                    && vectorSize == other.vectorSize;

        case MainType::complexArray:
        {
            auto& a = complexArray->groups;
            auto& b = other.complexArray->groups;

            if (a.size() != b.size())
                return false;

            for (size_t i = 0; i < a.size(); ++i)
                if (a[i].repetitions != b[i].repetitions || a[i].elementType != b[i].elementType)
                    return false;

            return true;
        }

        case MainType::object:
        {
            // Member order matters in the loop below, because the same members in another order
            // have other offsets and so make a different type.
            if (object->className != other.object->className
                 || object->members.size() != other.object->members.size())
                return false;

            for (size_t i = 0; i < object->members.size(); ++i)
                if (object->members[i].name != other.object->members[i].name
                     || object->members[i].type != other.object->members[i].type)
                    return false;

            return true;
        }

        default:
            return true;
    }
}

inline bool Type::operator!= (const Type& other) const   { return ! operator== (other); }

template <typename OutputStream>
void Type::serialise (OutputStream& out) const
{
    auto writeByte = [&] (uint8_t b) { out.write (&b, 1); };

    // These codes are the stored format, and deserialiseWithDepth() has a case for each, so the
    // two must change together. Both array forms write 7, and reading picks the form from the
    // groups it finds.
    auto codeFor = [] (MainType t) -> uint8_t
    {
        switch (t)
        {
            case MainType::int32:           return 1;
            case MainType::int64:           return 2;
            case MainType::float32:         return 3;
            case MainType::float64:         return 4;
            case MainType::boolean:         return 5;
            case MainType::vector:          return 6;
            case MainType::primitiveArray:
            case MainType::complexArray:    return 7;
            case MainType::object:          return 8;
            case MainType::string:          return 9;
            default:                        return 0;
        }
    };

    writeByte (codeFor (mainType));

    switch (mainType)
    {
        case MainType::vector:
            // As an example, vector 2 x float32 becomes the bytes 6, 2, 3.
            detail::writePackedInt (out, numElements);
            writeByte (codeFor (elementKind));
            break;

        case MainType::primitiveArray:
            // No elements means no groups, and the element type is not written. An empty float32
            // array therefore reads back as the untyped empty array.
            if (numElements == 0)
            {
                detail::writePackedInt (out, 0);
            }
            else
            {
                // A primitive array is written as a single group, so the reader needs one path for
                // both forms. array 3 x vector 2 x float32 becomes 7, 1, 3, 6, 2, 3.
                detail::writePackedInt (out, 1);
                detail::writePackedInt (out, numElements);
                getElementType().serialise (out);
            }
            break;

        case MainType::complexArray:
            detail::writePackedInt (out, complexArray->groups.size());

            for (auto& g : complexArray->groups)
            {
                detail::writePackedInt (out, g.repetitions);
                g.elementType.serialise (out);
            }
            break;

        case MainType::object:
            // The member count comes before the class name, and each member's type comes before
            // its name. An object of class A with one int32 member b becomes 8, 1, 'A', 0, 1, 'b',
            // 0.
            detail::writePackedInt (out, object->members.size());
            out.write (object->className.data(), object->className.size());
            writeByte (0);

            for (auto& m : object->members)
            {
                m.type.serialise (out);
                out.write (m.name.data(), m.name.size());
                writeByte (0);
            }
            break;

        default:
            break;
    }
}

inline Type Type::deserialise (InputData& input)
{
    auto type = deserialiseWithDepth (input, 0);

    // Elements of zero size need no data, so nested arrays of them can claim
    // any number of elements (a million arrays of a million empty elements
    // fit in 11 bytes); reading or writing them would never end. Their total,
    // over every level, is bounded as one array's is.
    if (type.countUnbackedElements (maxUnbackedArraySize, 0) >= maxUnbackedArraySize)
        detail::throwMalformed();

    return type;
}

// The zero-size elements within a value of this type, each counted as often
// as it is repeated, at every level of nesting; any count above `limit`
// gives limit + 1.
inline uint64_t Type::countUnbackedElements (uint64_t limit, int depth) const noexcept
{
    const uint64_t tooMany = limit + 1;

    if (depth > detail::maxNestingDepth)
        return tooMany;

    auto countRepeated = [&] (const Type& element, uint64_t repetitions) -> uint64_t
    {
        size_t elementSize = 0;

        if (! element.checkedDataSize (elementSize, depth + 1))
            return tooMany;

        // An element of zero size counts itself plus what is inside it. For 1000 repetitions of an
        // array of 3 void elements, each is 1 + 3 = 4 and the result is 4000.
        auto each = std::min (tooMany, (elementSize == 0 ? 1u : 0u) + element.countUnbackedElements (limit, depth + 1));
        return std::min (tooMany, each * repetitions);   // below 2^20 x 2^27: no overflow
    };

    uint64_t total = 0;

    switch (mainType)
    {
        case MainType::primitiveArray:
            // Numbers and bools take 4 or 8 bytes each, so data backs them and they count as 0.
            return elementKind == MainType::void_ ? std::min<uint64_t> (tooMany, numElements) : 0;

        case MainType::complexArray:
            // The total is assigned and tested in one expression, so the walk ends as soon as the
            // cap is reached.
            for (auto& g : complexArray->groups)
                if ((total = std::min (tooMany, total + countRepeated (g.elementType, g.repetitions))) == tooMany)
                    break;

            return total;

        case MainType::object:
            for (auto& m : object->members)
                if ((total = std::min (tooMany, total + countRepeated (m.type, 1))) == tooMany)
                    break;

            return total;

        default:
            return 0;
    }
}

inline Type Type::deserialiseWithDepth (InputData& input, int depth)
{
    if (depth > detail::maxNestingDepth)
        detail::throwMalformed();

    switch (detail::readByte (input))
    {
        case 0:  return {};
        case 1:  return createInt32();
        case 2:  return createInt64();
        case 3:  return createFloat32();
        case 4:  return createFloat64();
        case 5:  return createBool();
        case 9:  return createString();

        case 6:
        {
            auto n = detail::readPackedInt (input);
            auto code = detail::readByte (input);

            // The length is tested before it is cut to 32 bits. Codes 1 to 5 are the numbers and
            // bool, so a vector of strings or of other vectors is refused here.
            if (n > maxVectorSize || code < 1 || code > 5)
                detail::throwMalformed();

            // The code byte has already been consumed, so it is read again as a tiny input of its
            // own, which lets the switch above turn it into a type.
            InputData elementInput { &code, &code + 1 };
            return createVector (deserialiseWithDepth (elementInput, depth + 1), static_cast<uint32_t> (n));
        }

        case 7:
        {
            // This count needs no limit of its own. Each group takes at least two bytes, one for
            // its repetitions and one for its type, so a false count ends when the input runs out.
            auto numGroups = detail::readPackedInt (input);
            auto result = createEmptyArray();
            uint64_t total = 0;

            for (uint64_t i = 0; i < numGroups; ++i)
            {
                auto repetitions = detail::readPackedInt (input);
                total += repetitions;

                // Both tests are needed. A huge repetitions could wrap total round to a small
                // number, and the first test catches that. Since total was below 2^27 before, a
                // repetitions that passes cannot make it wrap.
                if (repetitions >= maxArraySize || total >= maxArraySize)
                    detail::throwMalformed();

                auto elementType = deserialiseWithDepth (input, depth + 1);
                size_t elementSize = 0;

                // Catches an element type that is too large or too deep right away, so it is
                // reported as malformed input and not later as "Type is too large". For zero-size
                // elements, total includes the groups already read.
                if (! elementType.checkedDataSize (elementSize, depth + 1)
                     || (elementSize == 0 && total >= maxUnbackedArraySize))
                    detail::throwMalformed();

                // Neighbouring groups of one type merge here, and a lone group of numbers or
                // vectors gives the primitive form, so the form follows from the groups.
                result.addArrayElements (elementType, static_cast<uint32_t> (repetitions));
            }

            return result;
        }

        case 8:
        {
            auto numMembers = detail::readPackedInt (input);
            auto className = detail::readNullTerminatedString (input);
            auto result = createObject (className);

            for (uint64_t i = 0; i < numMembers; ++i)
            {
                auto memberType = deserialiseWithDepth (input, depth + 1);
                auto name = detail::readNullTerminatedString (input);

                // addObjectMember() would throw a text of its own for a repeated name. Testing
                // first keeps the error for bad input the same throughout.
                if (result.getObjectMemberIndex (name) >= 0)
                    detail::throwMalformed();

                result.addObjectMember (name, std::move (memberType));
            }

            return result;
        }

        default:
            detail::throwMalformed();
    }
}

inline std::string Type::getDescription() const
{
    switch (mainType)
    {
        case MainType::vector:
            return "vector " + std::to_string (numElements) + " x " + getPrimitiveName (elementKind);

        case MainType::primitiveArray:
            // The untyped empty array gives "array 0 x void".
            return "array " + std::to_string (numElements) + " x " + getElementType().getDescription();

        case MainType::complexArray:
        {
            std::string s = "array (";
            bool first = true;

            for (auto& g : complexArray->groups)
            {
                if (! first) s += ", ";
                first = false;
                s += std::to_string (g.repetitions) + " x " + g.elementType.getDescription();
            }

            return s + ")";
        }

        case MainType::object:
        {
            std::string s = "object ";

            // The quotes are left out with an empty class name, so an object with neither name nor
            // members gives "object {}".
            if (! object->className.empty())
                s += "\"" + object->className + "\" ";

            if (object->members.empty())
                return s + "{}";

            s += "{ ";
            bool first = true;

            for (auto& m : object->members)
            {
                if (! first) s += ", ";
                first = false;
                s += std::string (m.name) + ": " + m.type.getDescription();
            }

            return s + " }";
        }

        default:
            return getPrimitiveName (mainType);
    }
}

//==============================================================================
// ValueView

inline ValueView::ValueView (const Type& t, void* d, StringDictionary* dict)
    : type (t), data (static_cast<uint8_t*> (d)), stringDictionary (dict) {}

inline ValueView::ValueView (Type&& t, void* d, StringDictionary* dict) noexcept
    : type (std::move (t)), data (static_cast<uint8_t*> (d)), stringDictionary (dict) {}

// Checks neither the type nor the data pointer, so callers must have matched T to the type first.
// Bools are read as uint32_t, the width they are stored in.
template <typename T> T ValueView::readContent() const noexcept
{
    return detail::readUnaligned<T> (data);
}

inline int32_t ValueView::getInt32() const
{
    if (! isInt32()) throwError ("Value is not an int32");
    return readContent<int32_t>();
}

inline int64_t ValueView::getInt64() const
{
    if (! isInt64()) throwError ("Value is not an int64");
    return readContent<int64_t>();
}

inline float ValueView::getFloat32() const
{
    if (! isFloat32()) throwError ("Value is not a float32");
    return readContent<float>();
}

inline double ValueView::getFloat64() const
{
    if (! isFloat64()) throwError ("Value is not a float64");
    return readContent<double>();
}

inline bool ValueView::getBool() const
{
    if (! isBool()) throwError ("Value is not a bool");
    // A non-zero pattern counts as true, not just the 1 that set() stores, so data filled in by
    // other means reads sensibly too.
    return readContent<uint32_t>() != 0;
}

inline std::string_view ValueView::getString() const
{
    if (stringDictionary == nullptr) throwError ("No string dictionary supplied");
    if (! isString()) throwError ("Value is not a string");
    // The returned text belongs to the dictionary. For a view of a Value it can become invalid
    // when that Value stores another string.
    return stringDictionary->getStringForHandle (getStringHandle());
}

inline StringDictionary::Handle ValueView::getStringHandle() const
{
    if (! isString()) throwError ("Value is not a string");
    return { readContent<uint32_t>() };
}

template <typename T>
bool ValueView::readNumberFromString (T& result) const
{
    // getString() throws when there is no dictionary, as any read of a string's text does
    std::string text (getString());
    // The parse functions need a zero-terminated text, which a string_view does not promise, so
    // they work on the std::string copy. They leave end at start when they find no number.
    auto start = text.c_str();
    char* end = nullptr;

    if constexpr (std::is_same_v<T, bool>)
    {
        // The word is accepted as well as a number. Other texts are read as integers, with
        // non-zero meaning true.
        if (text == "true")  { result = true; return true; }
        auto n = detail::parseLong (start, &end);
        result = n != 0;
    }
    else if constexpr (std::is_same_v<T, float>)
    {
        result = detail::parseFloat (start, &end);
    }
    else if constexpr (std::is_floating_point_v<T>)
    {
        result = static_cast<T> (detail::parseDouble (start, &end));
    }
    else if constexpr (sizeof (T) <= 4)
    {
        auto n = detail::parseLong (start, &end);
        // Keeps the low 32 bits and reads them as signed before narrowing to T. Going through
        // uint32_t makes the first step well defined whatever the size of n.
        result = static_cast<T> (static_cast<std::make_signed_t<T>> (static_cast<int32_t> (static_cast<uint32_t> (n))));
    }
    else
    {
        auto n = detail::parseLongLong (start, &end);
        result = static_cast<T> (n);
    }

    // Text after the number is ignored, so "12 dB" gives 12. A text that does not begin with a
    // number gives false, and castToType() then uses its default or throws.
    return end != start;
}

template <typename TargetType>
TargetType ValueView::castToType (const TargetType* defaultValue) const
{
    // One exit for both kinds of caller: with a default the message is dropped, and without one it
    // is thrown.
    auto fail = [&] (const char* message) -> TargetType
    {
        if (defaultValue != nullptr)
            return *defaultValue;

        throwError (message);
    };

    if constexpr (detail::IsStringTarget<TargetType>::value)
    {
        // For std::string_view the result points into the dictionary and is not a copy. A string
        // value without a dictionary throws here even when a default was given.
        if (isString())
            return TargetType (getString());

        if (defaultValue != nullptr)
            return *defaultValue;

        return TargetType (getString());  // throws the string access error
    }
    else
    {
        static_assert (std::is_arithmetic_v<TargetType>, "Unsupported target type for a value conversion");

        // Unsigned targets are read as the signed type of the same width; negatives are out of range.
        if constexpr (std::is_unsigned_v<TargetType> && ! std::is_same_v<TargetType, bool>)
        {
            using SignedType = std::conditional_t<(sizeof (TargetType) <= 4), int32_t, int64_t>;
            // The inner call needs a default of the signed type. A default of 4294967295 turns
            // into -1 on the way, comes back negative and so reaches fail(), which returns the
            // caller's own default unchanged.
            SignedType signedDefault = defaultValue != nullptr ? static_cast<SignedType> (*defaultValue) : 0;
            auto n = castToType<SignedType> (defaultValue != nullptr ? &signedDefault : nullptr);

            // Covers a stored -5 as well as numbers that became negative in the signed type: a
            // float64 of 3e9 read as uint32_t arrives as -2147483648. Both give the default or
            // throw.
            if (n < 0)
                return fail ("Value out of range");

            return static_cast<TargetType> (n);
        }
        else
        {
            // The source and target types pick the conversion at compile time: bool tests for
            // non-zero, a float going to an integer is truncated, and the rest is a plain cast. A
            // stored 0.5 thus reads as true for bool but as 0 for int32_t.
            auto convertNumber = [] (auto n) -> TargetType
            {
                using SourceType = decltype (n);

                if constexpr (std::is_same_v<TargetType, bool>)
                    return n != 0;
                else if constexpr (std::is_floating_point_v<SourceType> && std::is_integral_v<TargetType>)
                {
                    // Targets of up to four bytes go through int32 first, so a float beyond the
                    // 32-bit range has a defined result before it is narrowed further.
                    if constexpr (sizeof (TargetType) <= 4)
                        return static_cast<TargetType> (detail::truncateFloat<int32_t> (n));
                    else
                        return static_cast<TargetType> (detail::truncateFloat<int64_t> (n));
                }
                else
                    return static_cast<TargetType> (n);
            };

            const ValueView* source = this;
            ValueView element;

            // A vector of one element is read as that element. The element view lives in a local
            // of the function, so source stays valid through the switch.
            if (isVector() && type.numElements == 1)
            {
                element = (*this)[0u];
                source = &element;
            }

            switch (source->type.mainType)
            {
                case Type::MainType::int32:    return convertNumber (source->readContent<int32_t>());
                case Type::MainType::int64:    return convertNumber (source->readContent<int64_t>());
                case Type::MainType::float32:  return convertNumber (source->readContent<float>());
                case Type::MainType::float64:  return convertNumber (source->readContent<double>());
                // The stored word is reduced to 0 or 1 first, so that another non-zero pattern
                // does not show up as a larger number.
                case Type::MainType::boolean:  return convertNumber (source->readContent<uint32_t>() != 0 ? 1 : 0);

                case Type::MainType::string:
                {
                    // An empty text counts as zero and not as a failure: get<int32_t>() returns 0
                    // for it, and getWithDefault() returns the default.
                    if (source->getString().empty())
                        return defaultValue != nullptr ? *defaultValue : TargetType();

                    TargetType result {};

                    if (source->readNumberFromString (result))
                        return result;

                    return fail ("Cannot convert this value to a numeric type");
                }

                // Void, objects, arrays and vectors of other lengths have no number to give. A
                // missing object member arrives here as a void view, which is how getWithDefault()
                // comes to return its default for one.
                default:
                    return fail ("Cannot convert this value to a numeric type");
            }
        }
    }
}

template <typename TargetType> TargetType ValueView::get() const
{
    return castToType<TargetType> (nullptr);
}

template <typename TargetType> TargetType ValueView::getWithDefault (TargetType defaultValue) const
{
    return castToType<TargetType> (std::addressof (defaultValue));
}

inline std::string ValueView::getWithDefault (const char* defaultValue) const
{
    // A null default is treated as the empty text, because building a std::string from a null
    // pointer is undefined.
    return getWithDefault<std::string> (defaultValue != nullptr ? defaultValue : "");
}

inline std::string ValueView::toString() const
{
    // A string value without a dictionary still throws, because castToType() asks for its text
    // before it considers the default.
    return getWithDefault<std::string> ({});
}

template <typename PrimitiveType> void ValueView::set (PrimitiveType v)
{
    using T = std::decay_t<PrimitiveType>;

    if constexpr (std::is_same_v<T, bool>)
    {
        if (! isBool()) throwError ("Value is not a bool");
        // Written as four bytes so that the whole slot is replaced; reading tests each of its 32
        // bits.
        detail::writeUnaligned<uint32_t> (data, v ? 1u : 0u);
    }
    else if constexpr (std::is_integral_v<T> && sizeof (T) <= 4)
    {
        // The width of the argument picks the type that is required: an int16_t needs an int32
        // value and an int64_t needs an int64 value, with no conversion between the two.
        if (! isInt32()) throwError ("Value is not an int32");
        detail::writeUnaligned<int32_t> (data, static_cast<int32_t> (v));
    }
    else if constexpr (std::is_integral_v<T>)
    {
        if (! isInt64()) throwError ("Value is not an int64");
        detail::writeUnaligned<int64_t> (data, static_cast<int64_t> (v));
    }
    else if constexpr (std::is_same_v<T, float>)
    {
        if (! isFloat32()) throwError ("Value is not a float32");
        detail::writeUnaligned<float> (data, v);
    }
    else if constexpr (std::is_same_v<T, double>)
    {
        if (! isFloat64()) throwError ("Value is not a float64");
        detail::writeUnaligned<double> (data, v);
    }
    else
    {
        static_assert (std::is_convertible_v<T, std::string_view>, "Unsupported type for ValueView::set");

        if (! isString()) throwError ("Value is not a string");
        if (stringDictionary == nullptr) throwError ("No string dictionary supplied");

        // For a view of a Value this may add a text to its dictionary and move the texts, but the
        // packed data stays where it is, so the write below still goes to the right place.
        auto handle = stringDictionary->getHandleForString (std::string_view (v));
        detail::writeUnaligned<uint32_t> (data, handle.handle);
    }
}

inline void ValueView::setToZero()
{
    // Zero bytes mean 0, false and, for strings, the empty text. The test covers views that have
    // no data.
    if (data != nullptr)
        std::memset (data, 0, type.getValueDataSize());
}

inline uint32_t ValueView::size() const
{
    return type.getNumElements();
}

template <typename IndexType, typename>
ValueView ValueView::operator[] (IndexType index) const
{
    // Rejected before the cast to unsigned, which would turn -1 into 4294967295. The errors are
    // the ones getElementTypeAndOffset() gives for the same kinds of value.
    if constexpr (std::is_signed_v<IndexType>)
        if (index < 0)
        {
            if (isVoid()) throwError ("This type doesn't have sub-elements");
            if (! (isVector() || isArray() || isObject())) throwError ("Invalid type");
            throwError ("Index out of range");
        }

    // A 64-bit index has to be tested at full width: 4294967296 would otherwise be cut to 0 and
    // read the first element.
    if (static_cast<uint64_t> (index) > std::numeric_limits<uint32_t>::max())
    {
        if (isVoid()) throwError ("This type doesn't have sub-elements");
        if (! (isVector() || isArray() || isObject())) throwError ("Invalid type");
        throwError ("Index out of range");
    }

    // info has its own copy of the element type, which can be moved into the new view. That view
    // keeps this one's dictionary, because the handles in the element belong to it.
    auto info = type.getElementTypeAndOffset (static_cast<uint32_t> (index));
    return ValueView (std::move (info.elementType), data + info.offset, stringDictionary);
}

inline ValueView ValueView::operator[] (std::string_view name) const
{
    if (! isObject())
        throwError ("This type is not an object");

    auto index = type.getObjectMemberIndex (name);

    // The result is a void view. A member that exists but is itself void has the same type, and
    // hasObjectMember() tells the two apart.
    if (index < 0)
        return {};

    return (*this)[static_cast<uint32_t> (index)];
}

inline ValueView ValueView::operator[] (const char* name) const          { return operator[] (std::string_view (name)); }
inline ValueView ValueView::operator[] (const std::string& name) const   { return operator[] (std::string_view (name)); }

inline ValueView ValueView::getElementRange (uint32_t startIndex, uint32_t length) const
{
    // No data is copied. The result covers the same bytes, so writes through it change the
    // original.
    auto info = type.getElementRangeInfo (startIndex, length);
    return ValueView (std::move (info.elementType), data + info.offset, stringDictionary);
}

inline std::string_view ValueView::getObjectClassName() const              { return type.getObjectClassName(); }
inline bool ValueView::isObjectWithClassName (std::string_view n) const noexcept { return type.isObjectWithClassName (n); }

inline MemberNameAndValue ValueView::getObjectMemberAt (uint32_t index) const
{
    // This call checks the kind and the index, and throws before the member's value is looked up.
    auto& member = type.getObjectMember (index);
    return { member.name, (*this)[index] };
}

inline bool ValueView::hasObjectMember (std::string_view name) const
{
    return type.getObjectMemberIndex (name) >= 0;
}

template <typename Visitor> void ValueView::visitObjectMembers (Visitor&& visitor) const
{
    if (! isObject())
        throwError ("This value is not an object");

    auto& members = type.object->members;
    // Packed members follow each other without gaps, so adding up their sizes gives each offset in
    // one pass. For an int32 and then a float64 the offsets are 0 and 4.
    size_t offset = 0;

    for (size_t i = 0; i < members.size(); ++i)
    {
        auto& m = members[i];
        ValueView member (m.type, data + offset, stringDictionary);
        offset += m.type.getValueDataSize();
        visitor (m.name, static_cast<const ValueView&> (member));
    }
}

inline ValueView::Iterator ValueView::begin() const
{
    // size() throws for void, so a void view cannot be iterated. A number or string has a size of
    // 1 but throws when the iterator is dereferenced.
    Iterator i { *this, 0, size() };

    // A group may have no elements, and starting in one would give the first element the wrong
    // type.
    if (type.mainType == Type::MainType::complexArray)
        while (i.group < type.complexArray->groups.size() && type.complexArray->groups[i.group].repetitions == 0)
            ++i.group;

    return i;
}

inline ValueView ValueView::Iterator::operator*() const
{
    auto& t = value.type;

    // Uses the position that operator++ keeps, so the groups need not be walked again for each
    // element. Vectors and primitive arrays are indexed directly below, as their offset is a plain
    // product.
    if (t.mainType == Type::MainType::complexArray)
        return ValueView (t.complexArray->groups[group].elementType, value.data + offset, value.stringDictionary);

    if (t.mainType == Type::MainType::object)
        return ValueView (t.object->members[index].type, value.data + offset, value.stringDictionary);

    return value[index];
}

inline ValueView::Iterator& ValueView::Iterator::operator++()
{
    auto& t = value.type;

    if (t.mainType == Type::MainType::complexArray)
    {
        auto& g = t.complexArray->groups[group];
        // Done before group moves on, because the offset has to skip the element just passed,
        // whose size comes from the group being left.
        offset += g.elementType.getValueDataSize();

        if (++indexInGroup >= g.repetitions)
        {
            indexInGroup = 0;
            ++group;

            while (group < t.complexArray->groups.size() && t.complexArray->groups[group].repetitions == 0)
                ++group;
        }
    }
    else if (t.mainType == Type::MainType::object)
    {
        // index still names the member being passed. Raising it first would add the size of the
        // next member instead.
        offset += t.object->members[index].type.getValueDataSize();
    }

    ++index;
    return *this;
}

inline bool ValueView::operator== (const ValueView& other) const
{
    if (type != other.type)
        return false;

    // The types are equal, so both sides have the same size and layout. Floats compare by their
    // bits: 0.0 and -0.0 differ, and a NaN equals an identical NaN.
    auto n = type.getValueDataSize();
    return n == 0 || std::memcmp (data, other.data, n) == 0;
}

inline bool ValueView::operator!= (const ValueView& other) const   { return ! operator== (other); }

template <typename OutputStream>
void ValueView::serialise (OutputStream& out) const
{
    type.serialise (out);

    auto dataSize = type.getValueDataSize();

    // Without data there are no handles, so no string block follows either.
    if (dataSize == 0)
        return;

    // Without a dictionary the handles cannot be turned into texts and are written as they stand.
    if (stringDictionary == nullptr || ! type.usesStrings())
    {
        out.write (data, dataSize);
        return;
    }

    // Copy the data, renumbering the referenced strings into a local block.
    std::vector<uint8_t> localData (data, data + dataSize);
    // Built in the layout SimpleStringDictionary uses, texts end to end with zero bytes between
    // them, so that Value::deserialise() can take it over as its dictionary block.
    std::vector<char> block;
    std::vector<std::pair<uint32_t, uint32_t>> remapped;   // old handle -> new handle

    type.visitStringHandles (0, [&] (size_t offset)
    {
        auto oldHandle = detail::readUnaligned<uint32_t> (localData.data() + offset);
        uint32_t newHandle = 0;

        if (oldHandle != 0)
        {
            // An old handle gets one new handle, so a text referred to ten times is written once.
            // The search runs over the distinct handles seen so far.
            auto found = std::find_if (remapped.begin(), remapped.end(), [&] (auto& p) { return p.first == oldHandle; });

            if (found != remapped.end())
            {
                newHandle = found->second;
            }
            else
            {
                auto text = stringDictionary->getStringForHandle ({ oldHandle });
                // Computed before the text is appended, as its offset plus 1. With "ab" first and
                // "c" second the new handles are 1 and 4, whatever the old ones were.
                newHandle = static_cast<uint32_t> (block.size() + 1);
                block.insert (block.end(), text.begin(), text.end());
                block.push_back (0);
                remapped.push_back ({ oldHandle, newHandle });
            }
        }

        detail::writeUnaligned<uint32_t> (localData.data() + offset, newHandle);
    });

    out.write (localData.data(), localData.size());

    // With no text referred to, the output ends after the data, which the reader takes to mean
    // that there is no block.
    if (! block.empty())
    {
        detail::writePackedInt (out, block.size());
        out.write (block.data(), block.size());
    }
}

inline SerialisedData ValueView::serialise() const
{
    SerialisedData result;
    serialise (result);
    return result;
}

template <typename Handler>
void ValueView::deserialise (InputData& input, Handler&& handler)
{
    auto v = Value::deserialise (input);
    // The view refers to the local Value, which is destroyed on return, so the handler must copy
    // what it wants to keep.
    handler (v.getView());
}

//==============================================================================
// Value

inline Value::Value() noexcept
{
    value.stringDictionary = &dictionary;
}

inline void Value::repointView() noexcept
{
    // Has to run after each change that may move packedData and after each copy or move of the
    // Value, because in-place bytes and the dictionary live at addresses inside the object.
    value.data = packedData.data();
    value.stringDictionary = &dictionary;
}

inline Value::Value (const Value& other)
    : packedData (other.packedData), dictionary (other.dictionary), value (other.value)
{
    // Until this runs, the copied view still points at the other Value's bytes and dictionary.
    repointView();
}

inline Value::Value (Value&& other) noexcept
    : packedData (std::move (other.packedData)), dictionary (std::move (other.dictionary)), value (std::move (other.value))
{
    repointView();
    other.packedData.clear();
    // A moved-from type of the object or complex array kind has lost its description, so it is
    // replaced by void. The other Value can then be used again as an empty one.
    other.value = ValueView();
    other.repointView();
}

inline Value& Value::operator= (const Value& other)
{
    if (this != &other)
    {
        // The copy is made in full first, so a failed allocation leaves this Value as it was. The
        // move that follows does not throw.
        Value copy (other);
        *this = std::move (copy);
    }
    return *this;
}

inline Value& Value::operator= (Value&& other) noexcept
{
    if (this != &other)
    {
        packedData = std::move (other.packedData);
        dictionary = std::move (other.dictionary);
        value = std::move (other.value);
        repointView();
        other.packedData.clear();
        other.value = ValueView();
        other.repointView();
    }
    return *this;
}

inline Value::Value (const Type& t)  : Value (Type (t)) {}

inline Value::Value (Type&& t)
    : packedData (t.getValueDataSize(), 0)
{
    // The initialiser has already taken the size, before the type is moved from, and a type that
    // is too large has thrown by then.
    value.type = std::move (t);
    repointView();
}

inline Value::Value (const ValueView& source)
    : packedData (source.getRawData(), source.getRawData() + source.getType().getValueDataSize())
{
    // The bytes arrive with the source's handles, which have no meaning in the new dictionary
    // until importStrings() translates them. The type tells that call where the handles are, so it
    // is set first.
    value.type = source.getType();
    repointView();
    importStrings (0, value.type, source.getDictionary());
}

inline Value& Value::operator= (const ValueView& source)
{
    Value copy (source);   // the source may point into this value
    return *this = std::move (copy);
}

// The delegated constructor makes zeroed storage of the right size, and the number is then written
// over it.
inline Value::Value (int32_t n)   : Value (Type::createInt32())   { detail::writeUnaligned (packedData.data(), n); }
inline Value::Value (int64_t n)   : Value (Type::createInt64())   { detail::writeUnaligned (packedData.data(), n); }
inline Value::Value (float n)     : Value (Type::createFloat32()) { detail::writeUnaligned (packedData.data(), n); }
inline Value::Value (double n)    : Value (Type::createFloat64()) { detail::writeUnaligned (packedData.data(), n); }
inline Value::Value (bool b)      : Value (Type::createBool())    { detail::writeUnaligned<uint32_t> (packedData.data(), b ? 1u : 0u); }

inline Value::Value (std::string_view s)  : Value (Type::createString())
{
    detail::writeUnaligned<uint32_t> (packedData.data(), dictionary.getHandleForString (s).handle);
}

// A null pointer gives the empty string, as building a string_view from null is undefined.
inline Value::Value (const char* s)         : Value (std::string_view (s != nullptr ? s : "")) {}
inline Value::Value (const std::string& s)  : Value (std::string_view (s)) {}

inline MemberNameAndValue Value::getObjectMemberAt (uint32_t index) const
{
    return value.getObjectMemberAt (index);
}

inline void Value::appendData (const void* source, size_t size)
{
    packedData.append (source, size);
    repointView();
}

inline void Value::importStrings (size_t startOffset, const Type& t, const StringDictionary* sourceDictionary)
{
    // Handles that already belong to this dictionary need no translation. With no source
    // dictionary there are no texts to fetch, and the handles stay as they are.
    if (sourceDictionary == nullptr || sourceDictionary == &dictionary || ! t.usesStrings())
        return;

    t.visitStringHandles (startOffset, [&] (size_t offset)
    {
        // The new bytes must already be in packedData with the source's handles, and a range may
        // be translated once: a second pass would take the new numbers for old ones. Storing a
        // text can throw with part of the range done, so appendMember() and addArrayElement()
        // discard the bytes when that happens.
        auto oldHandle = detail::readUnaligned<uint32_t> (packedData.data() + offset);
        auto newHandle = dictionary.getHandleForString (sourceDictionary->getStringForHandle ({ oldHandle }));
        detail::writeUnaligned<uint32_t> (packedData.data() + offset, newHandle.handle);
    });
}

inline void Value::appendValue (const ValueView& source)
{
    // Adds bytes and strings but leaves the type alone; the caller extends the type and undoes the
    // other half if one fails. The size and pointers are read first, because appendData() can move
    // the storage and repoints this Value's view.
    auto size = source.getType().getValueDataSize();
    auto start = packedData.size();
    auto sourceData = source.getRawData();

    if (size != 0 && sourceData >= packedData.data() && sourceData < packedData.data() + packedData.size())
    {
        // the source lies inside this value, which may move when it grows
        std::vector<uint8_t> copy (sourceData, sourceData + size);
        appendData (copy.data(), size);
    }
    else
    {
        appendData (sourceData, size);
    }

    // start is the size before the append, so just the new bytes are translated. The older ones
    // already use this dictionary's handles.
    importStrings (start, source.getType(), source.getDictionary());
}

inline void Value::appendMember (std::string_view name, const ValueView& source)
{
    // Throws for a repeated name before anything has changed, which is why it stands outside the
    // try block.
    value.type.addObjectMember (name, source.getType());

    try
    {
        appendValue (source);
    }
    catch (...)
    {
        // keep the type and the data consistent if the strings could not be imported
        value.type.getMutableObject().removeLast();
        // The type is back to its earlier members, so its size is the length to which the data has
        // to be cut.
        packedData.resize (value.type.getValueDataSize());
        repointView();
        throw;
    }
}

inline void Value::changeMember (uint32_t index, const ValueView& source)
{
    auto& members = value.type.object->members;
    // A full copy is taken first, as the source may be a view into this Value, whose bytes are
    // about to be overwritten or replaced. The copy also holds the new strings in a dictionary of
    // its own, from which they are imported below.
    auto sourceCopy = Value (source);

    if (members[index].type == sourceCopy.getType())
    {
        auto info = value.type.getElementTypeAndOffset (index);
        auto size = sourceCopy.getRawDataSize();
        // The types match, so the new bytes fit exactly over the old ones. Their handles belong to
        // sourceCopy until the import on the next line.
        std::memcpy (packedData.data() + info.offset, sourceCopy.getRawData(), size);
        importStrings (info.offset, sourceCopy.getType(), &sourceCopy.dictionary);
        return;
    }

    // rebuild the object with that member replaced, keeping its position
    auto newType = Type::createObject (value.type.getObjectClassName());
    std::vector<uint8_t> newData;
    size_t offset = 0, replacedOffset = 0;

    for (uint32_t i = 0; i < members.size(); ++i)
    {
        auto oldSize = members[i].type.getValueDataSize();

        if (i == index)
        {
            newType.addObjectMember (members[i].name, sourceCopy.getType());
            // Where the replaced member starts in the new data, needed to translate its handles
            // alone. Those of the other members already belong to this dictionary.
            replacedOffset = newData.size();
            newData.insert (newData.end(), sourceCopy.getRawData(), sourceCopy.getRawData() + sourceCopy.getRawDataSize());
        }
        else
        {
            newType.addObjectMember (members[i].name, members[i].type);
            // offset runs over the old layout while newData grows in the new one, so the two drift
            // apart once a member of another size is in place. In { a: int32, b: int32 },
            // replacing a by a float64 moves b from offset 4 to offset 8.
            newData.insert (newData.end(), packedData.data() + offset, packedData.data() + offset + oldSize);
        }

        offset += oldSize;
    }

    packedData = detail::PackedBytes (newData.data(), newData.data() + newData.size());
    // members refers into the old type, which this replaces, so it must not be used from here on.
    value.type = std::move (newType);
    repointView();
    importStrings (replacedOffset, sourceCopy.getType(), &sourceCopy.dictionary);
}

template <typename Element>
Value Value::toValue (Element&& e)
{
    using T = std::decay_t<Element>;

    // bool is tested before the integers, because it is an integral type too and would be stored
    // as int32. Unsigned types below 32 bits fit in int32, while uint32_t goes to int64 so that
    // 4000000000 keeps its value.
    if constexpr (std::is_same_v<T, Value>)
        return std::forward<Element> (e);
    else if constexpr (std::is_same_v<T, ValueView>)
        return Value (e);
    else if constexpr (std::is_same_v<T, bool>)
        return Value (e);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof (T) <= 4)
        return Value (static_cast<int32_t> (e));
    else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof (T) < 4)
        return Value (static_cast<int32_t> (e));
    else if constexpr (std::is_integral_v<T>)
        return Value (static_cast<int64_t> (e));
    else if constexpr (std::is_same_v<T, float>)
        return Value (e);
    else if constexpr (std::is_floating_point_v<T>)
        return Value (static_cast<double> (e));
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return Value (std::string_view (e));
    else
        static_assert (std::is_same_v<T, Value>, "This type cannot be turned into a value");
}

template <typename ElementType>
void Value::addArrayElement (ElementType&& element)
{
    // Objects, vectors and single values are refused here, before bytes are added.
    if (! isArray())
        throwError ("Cannot add new elements to this type");

    auto append = [this] (const ValueView& source)
    {
        // data first, then the type, so that a failure in either leaves the value as it was
        auto oldSize = packedData.size();

        try
        {
            appendValue (source);
            value.type.addArrayElements (source.getType(), 1);
        }
        catch (...)
        {
            // The dictionary is not rolled back, so texts imported before the failure stay in it
            // without being referred to.
            packedData.resize (oldSize);
            repointView();
            throw;
        }
    };

    if constexpr (std::is_same_v<std::decay_t<ElementType>, ValueView> || std::is_same_v<std::decay_t<ElementType>, Value>)
        append (static_cast<const ValueView&> (element));   // no intermediate copy of large elements
    else
        append (toValue (std::forward<ElementType> (element)).getView());
}

template <typename MemberType, typename... Others>
void Value::addMember (std::string_view name, MemberType&& memberValue, Others&&... others)
{
    static_assert ((sizeof... (others) & 1) == 0, "addMember takes pairs of names and values");

    if (! isObject())
        throwError ("This type is not an object");

    if constexpr (std::is_same_v<std::decay_t<MemberType>, ValueView> || std::is_same_v<std::decay_t<MemberType>, Value>)
        appendMember (name, static_cast<const ValueView&> (memberValue));   // no intermediate copy
    else
        appendMember (name, toValue (std::forward<MemberType> (memberValue)).getView());

    // Members are added from left to right, one at a time. If a later pair throws, for instance on
    // a repeated name, the earlier pairs stay in the object.
    if constexpr (sizeof... (others) != 0)
        addMember (std::forward<Others> (others)...);
}

template <typename MemberType>
void Value::setMember (std::string_view name, MemberType&& memberValue)
{
    if (! isObject())
        throwError ("setMember() can only be called on an object");

    // The conversion makes an independent Value, so the argument may be a view into this one.
    auto v = toValue (std::forward<MemberType> (memberValue));
    auto index = value.type.getObjectMemberIndex (name);

    if (index < 0)
        appendMember (name, v.getView());
    else
        changeMember (static_cast<uint32_t> (index), v.getView());
}

template <typename OutputStream>
void Value::serialise (OutputStream& out) const
{
    value.type.serialise (out);

    // The data goes out with its handles unchanged, since the dictionary block they refer to
    // follows. ValueView::serialise() has to renumber because it writes just the texts it uses.
    if (! packedData.empty())
        out.write (packedData.data(), packedData.size());

    // The block is preceded by its length. A value without stored texts ends after its data.
    if (dictionary.getRawDataSize() != 0)
    {
        detail::writePackedInt (out, dictionary.getRawDataSize());
        out.write (dictionary.getRawData(), dictionary.getRawDataSize());
    }
}

inline SerialisedData Value::serialise() const
{
    SerialisedData result;
    serialise (result);
    return result;
}

inline Value Value::deserialise (InputData& input)
{
    auto type = Type::deserialise (input);
    size_t dataSize = 0;

    // Checked before the Value is made, so that a type claiming more data than the input holds is
    // refused without allocating storage for it.
    if (! type.checkedDataSize (dataSize, 0)
         || dataSize > static_cast<size_t> (input.end - input.start))
        detail::throwMalformed();

    Value result (std::move (type));

    if (dataSize != 0)
        std::memcpy (result.packedData.data(), input.start, dataSize);

    input.start += dataSize;

    // Bytes left after the data are taken as a string block, so the input has to end where this
    // value ends.
    if (input.start < input.end)
    {
        auto blockSize = detail::readPackedInt (input);

        // Compared in 64 bits, before blockSize is converted to size_t, so that a huge length
        // cannot be cut to a small one.
        if (blockSize > static_cast<uint64_t> (input.end - input.start))
            detail::throwMalformed();

        // The handles in the data are offsets into this block plus 1, so they need no translation.
        // A handle outside the block is noticed when its text is read.
        result.dictionary.setRawData (input.start, static_cast<size_t> (blockSize));
        input.start += blockSize;
    }

    return result;
}

//==============================================================================
// SerialisedData

inline Value SerialisedData::deserialise() const
{
    InputData input { data.data(), data.data() + data.size() };
    // input is a local pair of pointers, so the stored bytes are left as they are and can be
    // deserialised again.
    return Value::deserialise (input);
}

inline SerialisedData::operator std::string_view() const
{
    return { reinterpret_cast<const char*> (data.data()), data.size() };
}

inline void SerialisedData::write (const void* bytes, size_t size)
{
    auto p = static_cast<const uint8_t*> (bytes);
    data.insert (data.end(), p, p + size);
}

//==============================================================================
// Makers

inline Value createInt32 (int32_t v)           { return Value (v); }
inline Value createInt64 (int64_t v)           { return Value (v); }
inline Value createFloat32 (float v)           { return Value (v); }
inline Value createFloat64 (double v)          { return Value (v); }
inline Value createBool (bool v)               { return Value (v); }
inline Value createString (std::string_view v) { return Value (v); }
inline Value createEmptyArray()                { return Value (Type::createEmptyArray()); }

namespace detail
{
    template <typename T>
    inline constexpr bool isPrimitiveElement = std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>
                                                || std::is_same_v<T, float> || std::is_same_v<T, double>
                                                || std::is_same_v<T, bool>;

    template <typename T> inline void writeElement (uint8_t* dest, T v)
    {
        // A bool has a 4-byte slot in packed data whatever its size in C++, so it is widened
        // before it is written.
        if constexpr (std::is_same_v<T, bool>)
            writeUnaligned<uint32_t> (dest, v ? 1u : 0u);
        else
            writeUnaligned<T> (dest, v);
    }

    template <typename T> inline T readElement (const uint8_t* source)
    {
        if constexpr (std::is_same_v<T, bool>)
            return readUnaligned<uint32_t> (source) != 0;
        else
            return readUnaligned<T> (source);
    }

    // The step between packed elements. It has to agree with Type::getPrimitiveSize(), or the
    // functions below would write outside the slots that the type laid out.
    template <typename T> constexpr size_t elementSize()  { return std::is_same_v<T, bool> ? 4 : sizeof (T); }
}

template <typename ElementType>
Value createVector (const ElementType* source, uint32_t n)
{
    static_assert (detail::isPrimitiveElement<ElementType>, "Vectors hold int32, int64, float, double or bool");
    Value v (Type::createVector<ElementType> (n));

    // source must hold n elements. v was made for ElementType, so the elements are written
    // straight into its bytes without the type check of set().
    for (uint32_t i = 0; i < n; ++i)
        detail::writeElement (v.getRawData() + i * detail::elementSize<ElementType>(), source[i]);

    return v;
}

template <typename GetElementValue>
Value createVector (uint32_t n, const GetElementValue& getValueForIndex)
{
    using ElementType = std::decay_t<decltype (getValueForIndex (0u))>;
    static_assert (detail::isPrimitiveElement<ElementType>, "Vectors hold int32, int64, float, double or bool");
    Value v (Type::createVector<ElementType> (n));

    // The function is called once per index in rising order, so one that keeps state gives
    // predictable results.
    for (uint32_t i = 0; i < n; ++i)
        detail::writeElement (v.getRawData() + i * detail::elementSize<ElementType>(), getValueForIndex (i));

    return v;
}

template <typename GetElementValue>
Value createArray (uint32_t n, const GetElementValue& getValueForIndex)
{
    using ElementType = std::decay_t<decltype (getValueForIndex (0u))>;

    if constexpr (detail::isPrimitiveElement<ElementType>)
    {
        Value v (Type::createArray<ElementType> (n));

        for (uint32_t i = 0; i < n; ++i)
            detail::writeElement (v.getRawData() + i * detail::elementSize<ElementType>(), getValueForIndex (i));

        return v;
    }
    else
    {
        // Starts untyped and takes its type from the first element. A function returning int16_t
        // ends with a primitive array of int32, since each result is converted before it is added.
        // With n of 0 the result stays the untyped empty array.
        auto v = createEmptyArray();

        for (uint32_t i = 0; i < n; ++i)
            v.addArrayElement (getValueForIndex (i));

        return v;
    }
}

template <typename GetElementValue>
Value createArray (uint32_t numArrayElements, uint32_t numVectorElements, const GetElementValue& getValueAt)
{
    using ElementType = std::decay_t<decltype (getValueAt (0u, 0u))>;
    static_assert (detail::isPrimitiveElement<ElementType>, "Vectors hold int32, int64, float, double or bool");
    Value v (Type::createArrayOfVectors<ElementType> (numArrayElements, numVectorElements));
    // One pointer runs through the whole block, as the rows follow each other without gaps. With
    // rows of 2 floats, element (3, 1) is number 7 and lands at byte 28.
    auto dest = v.getRawData();

    for (uint32_t i = 0; i < numArrayElements; ++i)
        for (uint32_t j = 0; j < numVectorElements; ++j)
        {
            detail::writeElement (dest, getValueAt (i, j));
            dest += detail::elementSize<ElementType>();
        }

    return v;
}

template <typename ElementType>
Value createArray (const ElementType* source, uint32_t n)
{
    return createArray (n, [source] (uint32_t i) { return source[i]; });
}

template <typename ElementType>
Value create2DArray (const ElementType* source, uint32_t numArrayElements, uint32_t numVectorElements)
{
    // The row offset is computed as size_t, since the product of two 32-bit numbers can exceed 32
    // bits. With rows of 16, element (2, 5) is source[37].
    return createArray (numArrayElements, numVectorElements,
                        [=] (uint32_t i, uint32_t j) { return source[static_cast<size_t> (i) * numVectorElements + j]; });
}

template <typename ElementType>
ValueView createArrayView (ElementType* targetData, uint32_t numElements)
{
    // Bool is refused because a packed bool takes four bytes, so a C++ bool array need not have
    // the layout that a view reads. A const element type is refused too, as a view can be written
    // through.
    static_assert (detail::isPrimitiveElement<ElementType> && ! std::is_same_v<ElementType, bool>,
                   "Array views need int32, int64, float or double elements");
    // targetData has to hold numElements elements in a row. Writes through the view change them
    // directly.
    return ValueView (Type::createArray<ElementType> (numElements), targetData, nullptr);
}

template <typename ElementType>
ValueView create2DArrayView (ElementType* targetData, uint32_t numArrayElements, uint32_t numVectorElements)
{
    static_assert (detail::isPrimitiveElement<ElementType> && ! std::is_same_v<ElementType, bool>,
                   "Array views need int32, int64, float or double elements");
    // The rows must be stored one after another without padding, as a row starts numVectorElements
    // elements after the one before it.
    return ValueView (Type::createArrayOfVectors<ElementType> (numArrayElements, numVectorElements), targetData, nullptr);
}

template <typename... Members>
Value createObject (std::string_view className, Members&&... members)
{
    static_assert ((sizeof... (members) & 1) == 0, "createObject takes a class name, then pairs of names and values");
    // The object starts without members and addMember() takes the pairs from there, so a repeated
    // name throws.
    Value v (Type::createObject (className));

    if constexpr (sizeof... (members) != 0)
        v.addMember (std::forward<Members> (members)...);

    return v;
}

//==============================================================================
// Type descriptions as values

inline Value Type::toValue() const
{
    // "type" names the kind, and the other members depend on it. fromValueWithDepth() looks for
    // these same names, so the two functions must change together.
    auto result = choc::value::createObject ({});

    switch (mainType)
    {
        case MainType::vector:
            // Vectors have at most 256 elements and arrays fewer than 2^27, so the casts to
            // int32_t here and below keep the value.
            result.addMember ("type", "vector", "element", Type (elementKind).toValue(), "size", static_cast<int32_t> (numElements));
            break;

        case MainType::primitiveArray:
            result.addMember ("type", "array", "element", getElementType().toValue(), "size", static_cast<int32_t> (numElements));
            break;

        case MainType::complexArray:
        {
            result.addMember ("type", "array");

            if (! complexArray->groups.empty())
            {
                auto groups = choc::value::createEmptyArray();

                // The groups keep their order, each as an object with an element type and a count:
                // 2 x int32 and then 1 x float32 gives two entries with sizes 2 and 1. The entries
                // may have different types themselves, which a complex array can hold.
                for (auto& g : complexArray->groups)
                    groups.addArrayElement (choc::value::createObject ({}, "type", g.elementType.toValue(),
                                                                       "size", static_cast<int32_t> (g.repetitions)));

                result.addMember ("types", std::move (groups));
            }
            break;
        }

        case MainType::object:
        {
            result.addMember ("type", "object");

            // Left out when empty. fromValueWithDepth() starts from an empty name, so the type
            // read back is the same.
            if (! object->className.empty())
                result.addMember ("class", std::string_view (object->className));

            if (! object->members.empty())
            {
                auto members = choc::value::createObject ({});

                // Member names carry over unchanged and in order, with the description of each
                // member's type as the value.
                for (auto& m : object->members)
                    members.addMember (m.name, m.type.toValue());

                result.addMember ("members", std::move (members));
            }
            break;
        }

        default:
            // Covers numbers, bool, string and void, for which the name is the whole description.
            result.addMember ("type", getPrimitiveName (mainType));
            break;
    }

    return result;
}

inline Type Type::fromValue (const ValueView& v)
{
    return fromValueWithDepth (v, 0);
}

inline Type Type::fromValueWithDepth (const ValueView& v, int depth)
{

    // An absent "element" reaches the nested call as a void view and fails the isObject() test, so
    // it gives this same format error.
    if (depth > detail::maxNestingDepth || ! v.isObject() || ! v.hasObjectMember ("type"))
        detail::throwTypeFormatMismatch();

    // Throws the string access error when the member is there but is not a string.
    auto typeName = v["type"].getString();

    if (typeName == "void")     return {};
    if (typeName == "int32")    return createInt32();
    if (typeName == "int64")    return createInt64();
    if (typeName == "float32")  return createFloat32();
    if (typeName == "float64")  return createFloat64();
    if (typeName == "bool")     return createBool();
    if (typeName == "string")   return createString();

    if (typeName == "vector")
    {
        auto elementType = fromValueWithDepth (v["element"], depth + 1);

        // createVector() makes the same test with the same text; here it comes before the size is
        // read, so a bad element type is reported first.
        if (! elementType.isPrimitive())
            throwError ("Vectors can only contain primitive elements");

        // get<uint32_t>() throws for a missing or negative size, and createVector() for one above
        // 256.
        return createVector (elementType, v["size"].get<uint32_t>());
    }

    if (typeName == "array")
    {
        // The two members mark the two forms: "element" goes with one size, and "types" is a list
        // of groups. "element" wins when both are present.
        if (v.hasObjectMember ("element"))
        {
            auto elementType = fromValueWithDepth (v["element"], depth + 1);
            return createArray (elementType, v["size"].get<uint32_t>());
        }

        if (v.hasObjectMember ("types"))
        {
            auto result = createEmptyArray();
            // Entering the complex form before groups are added keeps it complex even for a single
            // group of numbers, which addArrayElements() would otherwise turn into a primitive
            // array. Neighbouring groups of equal type still merge.
            result.mainType = MainType::complexArray;
            result.complexArray = std::make_shared<ComplexArray>();

            for (auto group : v["types"])
            {
                auto elementType = fromValueWithDepth (group["type"], depth + 1);
                // addArrayElements() applies the array limit to the running total, so many groups
                // that are each within it can still be refused together.
                result.addArrayElements (elementType, group["size"].get<uint32_t>());
            }

            return result;
        }

        detail::throwTypeFormatMismatch();
    }

    if (typeName == "object")
    {
        std::string className;

        // The text is copied because the view that getString() returns belongs to the
        // description's dictionary.
        if (v.hasObjectMember ("class"))
            className = std::string (v["class"].getString());

        auto result = createObject (className);

        // The members are visited in stored order, which fixes their offsets in the resulting
        // type. This throws when "members" is not an object.
        if (v.hasObjectMember ("members"))
            v["members"].visitObjectMembers ([&] (std::string_view name, const ValueView& memberType)
            {
                result.addObjectMember (name, fromValueWithDepth (memberType, depth + 1));
            });

        return result;
    }

    detail::throwTypeFormatMismatch();
}

} // namespace choc::value
