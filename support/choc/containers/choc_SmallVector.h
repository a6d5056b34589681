// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: choc::SmallVector, a vector that keeps up to
// numPreallocatedElements items in place and uses the heap only beyond that.
// Growing past the in-place room allocates (and may throw std::bad_alloc).

#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace choc
{

// Stores a growable sequence in a byte buffer inside the object and moves it to a heap block once
// the in-place room is exceeded. The pointer items refers to whichever storage is current, so
// element access is the same in both cases. Additions go through emplace_back, which calls reserve
// when full; reserve is what allocates a block, and freeHeap is what returns one. Elements are
// constructed and destroyed by hand, so slots below numActive hold live objects and the rest are
// raw memory. Storage must therefore be emptied with clear before freeHeap gives it up.
template <typename ElementType, size_t numPreallocatedElements>
struct SmallVector
{
    // A zero capacity could not grow by doubling, since 0 * 2 is still 0.
    static_assert (numPreallocatedElements > 0);

    using value_type = ElementType;
    using iterator = ElementType*;
    using const_iterator = const ElementType*;

    SmallVector() noexcept = default;
    SmallVector (const SmallVector& other)                 { reserve (other.size()); for (auto& e : other) push_back (e); }
    // Taking over a heap block cannot throw, but in-place items are moved one at a time, so
    // noexcept follows the element's move constructor.
    SmallVector (SmallVector&& other) noexcept (std::is_nothrow_move_constructible_v<ElementType>)  { takeFrom (std::move (other)); }
    SmallVector (std::initializer_list<ElementType> list)  { reserve (list.size()); for (auto& e : list) push_back (e); }
    // Does not reserve, because the distance is not computed; single-pass iterators work too.
    template <typename Iterator> SmallVector (Iterator first, Iterator last)   { for (; first != last; ++first) push_back (*first); }
    ~SmallVector()                                         { clear(); freeHeap(); }

    SmallVector& operator= (const SmallVector& other)
    {
        if (this != &other)
        {
            // The copy is completed before this object changes, so an exception while copying
            // leaves the old contents intact.
            SmallVector copy (other);
            *this = std::move (copy);
        }
        return *this;
    }

    SmallVector& operator= (SmallVector&& other) noexcept (std::is_nothrow_move_constructible_v<ElementType>)
    {
        if (this != &other)
        {
            // takeFrom expects an empty target that points at its in-place buffer, which these two
            // calls establish in this order.
            clear();
            freeHeap();
            takeFrom (std::move (other));
        }
        return *this;
    }

    SmallVector& operator= (std::initializer_list<ElementType> list)
    {
        clear();
        reserve (list.size());
        for (auto& e : list) push_back (e);
        return *this;
    }

    ElementType& operator[] (size_t index) noexcept               { return items[index]; }
    const ElementType& operator[] (size_t index) const noexcept   { return items[index]; }

    ElementType* data() noexcept                   { return items; }
    const ElementType* data() const noexcept       { return items; }
    iterator begin() noexcept                      { return items; }
    iterator end() noexcept                        { return items + numActive; }
    const_iterator begin() const noexcept          { return items; }
    const_iterator end() const noexcept            { return items + numActive; }
    ElementType& front() noexcept                  { return items[0]; }
    const ElementType& front() const noexcept      { return items[0]; }
    // The vector must not be empty: with numActive at 0 the index would wrap around.
    ElementType& back() noexcept                   { return items[numActive - 1]; }
    const ElementType& back() const noexcept       { return items[numActive - 1]; }

    size_t size() const noexcept                   { return numActive; }
    size_t length() const noexcept                 { return numActive; }
    bool empty() const noexcept                    { return numActive == 0; }
    size_t capacity() const noexcept               { return numAllocated; }
    // No separate flag is kept; comparing the pointer with the buffer's address decides it.
    bool isUsingHeap() const noexcept              { return items != inPlace(); }

    bool operator== (const SmallVector& other) const   { return std::equal (begin(), end(), other.begin(), other.end()); }
    bool operator!= (const SmallVector& other) const   { return ! operator== (other); }

    void push_back (const ElementType& item)       { emplace_back (item); }
    void push_back (ElementType&& item)            { emplace_back (std::move (item)); }

    template <typename... Args>
    ElementType& emplace_back (Args&&... args)
    {
        if (numActive == numAllocated)
        {
            // build first: the arguments may refer to an element that is about to move
            ElementType item (std::forward<Args> (args)...);
            reserve (numAllocated * 2);
            new (items + numActive) ElementType (std::move (item));
        }
        else
        {
            new (items + numActive) ElementType (std::forward<Args> (args)...);
        }

        // The count rises only after construction has succeeded, so a throwing constructor adds no
        // element.
        return items[numActive++];
    }

    void pop_back()
    {
        if (numActive != 0)
            items[--numActive].~ElementType();
    }

    iterator insert (const_iterator position, ElementType item)
    {
        // Taken as an index because push_back may reallocate and invalidate position.
        auto index = static_cast<size_t> (position - begin());
        push_back (std::move (item));
        // Brings the appended item to its place: inserting x at index 1 of a b c gives a b c x,
        // then a x b c.
        std::rotate (begin() + index, end() - 1, end());
        return begin() + index;
    }

    iterator erase (const_iterator position)           { return erase (position, position + 1); }

    iterator erase (const_iterator first, const_iterator last)
    {
        auto start = const_cast<iterator> (first);
        auto count = static_cast<size_t> (last - first);

        // With an empty range, the move below would assign each later element to itself.
        if (count != 0)
        {
            std::move (const_cast<iterator> (last), end(), start);

            // The tail has been shifted down, leaving count surplus objects at the end. Erasing
            // indices 1 and 2 of five items moves items 3 and 4 to 1 and 2, then pops two, leaving
            // three.
            for (size_t i = 0; i < count; ++i)
                pop_back();
        }

        return start;
    }

    // Keeps the current storage, so a heap block stays available for reuse.
    void clear() noexcept
    {
        for (size_t i = 0; i < numActive; ++i)
            items[i].~ElementType();

        numActive = 0;
    }

    void resize (size_t newSize)
    {
        if (newSize < numActive)
        {
            while (numActive > newSize)
                pop_back();
        }
        else
        {
            reserve (newSize);

            while (numActive < newSize)
                emplace_back();
        }
    }

    void reserve (size_t requiredCapacity)
    {
        if (requiredCapacity <= numAllocated)
            return;

        // At least doubles, so repeated appends rarely reallocate: from a capacity of 4, a request
        // for 5 gives 8 and a request for 20 gives 20.
        auto newCapacity = std::max (requiredCapacity, numAllocated * 2);
        auto newItems = std::allocator<ElementType>().allocate (newCapacity);

        size_t moved = 0;

        try
        {
            for (; moved < numActive; ++moved)
                new (newItems + moved) ElementType (std::move_if_noexcept (items[moved]));
        }
        catch (...)
        {
            // a throwing copy leaves the old items untouched
            for (size_t i = 0; i < moved; ++i)
                newItems[i].~ElementType();

            std::allocator<ElementType>().deallocate (newItems, newCapacity);
            throw;
        }

        for (size_t i = 0; i < numActive; ++i)
            items[i].~ElementType();

        // Must come before items and numAllocated are overwritten, as it needs both to release the
        // old block.
        freeHeap();
        items = newItems;
        numAllocated = newCapacity;
    }

private:
    alignas (ElementType) unsigned char space[sizeof (ElementType) * numPreallocatedElements];
    // May point into this very object, so a bytewise copy would refer to the source's buffer;
    // hence the hand-written copy and move operations.
    ElementType* items = inPlace();
    size_t numActive = 0, numAllocated = numPreallocatedElements;

    ElementType* inPlace() noexcept                { return std::launder (reinterpret_cast<ElementType*> (space)); }
    const ElementType* inPlace() const noexcept    { return std::launder (reinterpret_cast<const ElementType*> (space)); }

    void freeHeap() noexcept
    {
        if (isUsingHeap())
        {
            std::allocator<ElementType>().deallocate (items, numAllocated);
            items = inPlace();
            numAllocated = numPreallocatedElements;
        }
    }

    void takeFrom (SmallVector&& other)
    {
        // The block changes hands without touching its elements, so pointers to them stay valid.
        // The source is reset to its empty in-place state so that it won't free the block.
        if (other.isUsingHeap())
        {
            items = other.items;
            numActive = other.numActive;
            numAllocated = other.numAllocated;
            other.items = other.inPlace();
            other.numActive = 0;
            other.numAllocated = numPreallocatedElements;
            return;
        }

        // In-place items cannot be handed over by pointer. They always fit, since both objects
        // have the same in-place capacity.
        for (size_t i = 0; i < other.numActive; ++i)
            new (items + i) ElementType (std::move (other.items[i]));

        numActive = other.numActive;
        other.clear();
    }
};

} // namespace choc
