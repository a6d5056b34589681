// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: reference-counted interfaces (choc::com).
//
// Object is an abstract base with exactly three virtual functions, in this
// order: addRef, release, getReferenceCount. It has no virtual destructor, so
// these are the first slots of every interface derived from it. An object
// starts with one reference, which belongs to whoever receives it; the last
// release deletes it as its implementing class.
//
// Threads: counts are atomic, so references may be added and released on any
// thread; what the object does on destruction is up to the implementation.

#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace choc::com
{

class Object
{
public:
    /// Adds a reference and returns the new count.
    virtual int addRef() noexcept = 0;
    /// Drops a reference; the last one destroys the object. Returns the new count (0 when destroyed).
    virtual int release() noexcept = 0;
    virtual int getReferenceCount() const noexcept = 0;

protected:
    Object() = default;
    ~Object() = default;
};

/// Implements Object's counting for an interface: the count starts at 1, and
/// the last release deletes the object as ImplementationType.
template <typename InterfaceType, typename ImplementationType>
class ObjectWithAtomicRefCount : public InterfaceType
{
public:
    ObjectWithAtomicRefCount() = default;
    ObjectWithAtomicRefCount (const ObjectWithAtomicRefCount&) = delete;
    ObjectWithAtomicRefCount (ObjectWithAtomicRefCount&&) = delete;
    ObjectWithAtomicRefCount& operator= (const ObjectWithAtomicRefCount&) = delete;
    ObjectWithAtomicRefCount& operator= (ObjectWithAtomicRefCount&&) = delete;

    int addRef() noexcept override         { return ++refCount; }

    int release() noexcept override
    {
        auto newCount = --refCount;

        if (newCount > 0)
            return newCount;

        delete static_cast<ImplementationType*> (this);
        return 0;
    }

    int getReferenceCount() const noexcept override    { return refCount.load(); }

protected:
    ~ObjectWithAtomicRefCount() = default;

private:
    std::atomic<int> refCount { 1 };
};

/// A smart pointer to a reference-counted object. Constructing it from a raw
/// pointer adopts that pointer's reference (it does not add one); copies add
/// a reference, destruction and reset() release one.
template <typename ObjectType>
class Ptr
{
public:
    Ptr() noexcept = default;
    Ptr (std::nullptr_t) noexcept {}
    /// Adopts one reference of the object.
    Ptr (ObjectType* objectToAdopt) noexcept : pointer (objectToAdopt) {}
    Ptr (const Ptr& other) noexcept : pointer (other.pointer)    { if (pointer != nullptr) pointer->addRef(); }
    Ptr (Ptr&& other) noexcept : pointer (other.pointer)         { other.pointer = nullptr; }

    template <typename OtherType, typename = std::enable_if_t<std::is_convertible_v<OtherType*, ObjectType*>>>
    Ptr (const Ptr<OtherType>& other) noexcept : pointer (other.get())  { if (pointer != nullptr) pointer->addRef(); }

    ~Ptr()                                  { reset(); }

    Ptr& operator= (const Ptr& other) noexcept
    {
        auto newPointer = other.pointer;

        if (newPointer != nullptr)
            newPointer->addRef();

        auto old = pointer;
        pointer = newPointer;

        if (old != nullptr)
            old->release();

        return *this;
    }

    Ptr& operator= (Ptr&& other) noexcept
    {
        if (this != &other)
        {
            auto old = pointer;
            pointer = other.pointer;
            other.pointer = nullptr;

            if (old != nullptr)
                old->release();
        }

        return *this;
    }

    Ptr& operator= (std::nullptr_t) noexcept       { reset(); return *this; }

    void reset() noexcept
    {
        auto old = pointer;
        pointer = nullptr;

        if (old != nullptr)
            old->release();
    }

    ObjectType* get() const noexcept               { return pointer; }
    ObjectType* operator->() const noexcept        { return pointer; }
    ObjectType& operator*() const noexcept         { return *pointer; }
    explicit operator bool() const noexcept        { return pointer != nullptr; }

    /// Adds a reference and returns the raw pointer, which then owns that reference.
    ObjectType* getWithIncrementedRefCount() const noexcept
    {
        if (pointer != nullptr)
            pointer->addRef();

        return pointer;
    }

    bool operator== (std::nullptr_t) const noexcept            { return pointer == nullptr; }
    bool operator!= (std::nullptr_t) const noexcept            { return pointer != nullptr; }
    bool operator== (const ObjectType* other) const noexcept   { return pointer == other; }
    bool operator!= (const ObjectType* other) const noexcept   { return pointer != other; }
    template <typename O> bool operator== (const Ptr<O>& other) const noexcept  { return pointer == other.get(); }
    template <typename O> bool operator!= (const Ptr<O>& other) const noexcept  { return pointer != other.get(); }
    template <typename O> bool operator<  (const Ptr<O>& other) const noexcept  { return pointer <  other.get(); }

private:
    ObjectType* pointer = nullptr;
};

/// new ObjectType (args...) in a Ptr that adopts its initial reference (count 1).
template <typename ObjectType, typename... Args>
Ptr<ObjectType> create (Args&&... args)
{
    return Ptr<ObjectType> (new ObjectType (std::forward<Args> (args)...));
}

/// A reference-counted text.
class String : public Object
{
public:
    virtual const char* begin() const noexcept = 0;
    virtual const char* end() const noexcept = 0;

    std::string_view get() const noexcept      { return { begin(), static_cast<size_t> (end() - begin()) }; }

protected:
    ~String() = default;
};

using StringPtr = Ptr<String>;

/// A new String holding a copy of the text, with a count of 1; the caller owns that reference.
String* createRawString (std::string text);
StringPtr createString (std::string text);
/// The text of a String, or an empty view for null.
std::string_view toString (const StringPtr& s) noexcept;

//==============================================================================
//        Implementation details follow
//==============================================================================

namespace detail
{
    class StringImpl final : public ObjectWithAtomicRefCount<String, StringImpl>
    {
    public:
        explicit StringImpl (std::string s) : text (std::move (s)) {}
        ~StringImpl() = default;

        const char* begin() const noexcept override  { return text.data(); }
        const char* end() const noexcept override    { return text.data() + text.size(); }

    private:
        std::string text;
    };
}

inline String* createRawString (std::string text)    { return new detail::StringImpl (std::move (text)); }
inline StringPtr createString (std::string text)     { return StringPtr (createRawString (std::move (text))); }

inline std::string_view toString (const StringPtr& s) noexcept
{
    return s ? s->get() : std::string_view();
}

} // namespace choc::com
