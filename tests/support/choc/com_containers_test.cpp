// Reference-counted objects and smart pointers; the small containers
// (SmallVector, span) and the allocation-free stable sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "choc/com/choc_COM.h"
#include "choc/containers/choc_SmallVector.h"
#include "choc/containers/choc_Sorting.h"
#include "choc/containers/choc_Span.h"

namespace
{
    // The interface that the tests hold through base pointers. It adds a virtual destructor of its
    // own because choc::com::Object has none.
    class Counter : public choc::com::Object
    {
    public:
        virtual int getValue() = 0;
        virtual ~Counter() = default;
    };

    // Counts destructor runs, so the tests can tell that an object was deleted exactly once.
    int destroyed = 0;

    // Passes both the interface and itself to the base template, which supplies the counting. A
    // new object starts with a count of 1, owned by whoever created it.
    class CounterImpl final : public choc::com::ObjectWithAtomicRefCount<Counter, CounterImpl>
    {
    public:
        explicit CounterImpl (int v) : value (v) {}
        ~CounterImpl() override { ++destroyed; }
        int getValue() override { return value; }
        int value;
    };
}

TEST (ChocCOM, ObjectHasOnlyTheThreeCountingVirtuals)
{
    // addRef, release and getReferenceCount are the only virtuals: one vtable pointer, no destructor slot
    struct Probe : choc::com::Object
    {
        int addRef() noexcept override { return 0; }
        int release() noexcept override { return 0; }
        int getReferenceCount() const noexcept override { return 0; }
    };
    // A size of one pointer shows that Object stores no count itself, so the implementing class
    // has to hold it.
    static_assert (sizeof (Probe) == sizeof (void*));
    static_assert (! std::has_virtual_destructor_v<choc::com::Object>);
}

TEST (ChocCOM, ReferenceCountingAndPtr)
{
    // Reset so that the totals below also hold when the test is repeated in one process.
    destroyed = 0;
    {
        auto p = choc::com::create<CounterImpl> (7);
        EXPECT_EQ (p->getReferenceCount(), 1);

        choc::com::Ptr<Counter> base = p;            // converting adds a reference
        EXPECT_EQ (p->getReferenceCount(), 2);

        auto copy = base;
        EXPECT_EQ (p->getReferenceCount(), 3);

        // Moving hands over the reference, so the source becomes empty and the count stays at 3.
        auto moved = std::move (copy);
        EXPECT_FALSE (copy);
        EXPECT_EQ (p->getReferenceCount(), 3);

        moved = base;                                 // self-target assignment keeps the count right
        EXPECT_EQ (p->getReferenceCount(), 3);
        moved.reset();
        EXPECT_EQ (p->getReferenceCount(), 2);

        // The caller now owns this extra reference and has to release it or give it to a Ptr.
        auto raw = base.getWithIncrementedRefCount();
        EXPECT_EQ (raw->getReferenceCount(), 3);
        // Because the constructor takes over a reference, a raw pointer without one of its own
        // would lead to one release too many.
        choc::com::Ptr<Counter> adopted (raw);        // adopts, does not add
        EXPECT_EQ (raw->getReferenceCount(), 3);
        EXPECT_TRUE (adopted == base);
        EXPECT_EQ (adopted->getValue(), 7);
        EXPECT_EQ (destroyed, 0);
    }
    // At the end of the block p, base and adopted each held one reference. The last release
    // deleted the object, once.
    EXPECT_EQ (destroyed, 1);

    auto* raw = new CounterImpl (1);
    EXPECT_EQ (raw->addRef(), 2);
    EXPECT_EQ (raw->release(), 1);
    // The release that returns 0 deletes the object, so raw must not be used after it.
    EXPECT_EQ (raw->release(), 0);
    EXPECT_EQ (destroyed, 2);

    choc::com::Ptr<Counter> empty;
    EXPECT_TRUE (empty == nullptr);
    empty = nullptr;
    // An empty pointer has nothing to count and simply gives null.
    EXPECT_EQ (empty.getWithIncrementedRefCount(), nullptr);
}

TEST (ChocCOM, Strings)
{
    // The raw string comes with one reference owned by the caller, which the release below gives
    // back.
    auto* raw = choc::com::createRawString ("hello");
    EXPECT_EQ (raw->getReferenceCount(), 1);
    EXPECT_EQ (std::string (raw->begin(), raw->end()), "hello");
    EXPECT_EQ (raw->get(), "hello");
    EXPECT_EQ (raw->release(), 0);

    // The explicit length carries the embedded zero byte into the string, and it must survive the
    // conversion back.
    auto s = choc::com::createString (std::string ("a\0b", 3));
    EXPECT_EQ (choc::com::toString (s), std::string_view ("a\0b", 3));
    EXPECT_EQ (choc::com::toString ({}), "");
}

// Checks the move from built-in storage to the heap by counting allocations, then checks that
// elements survive growing, editing, copying and moving.
TEST (ChocSmallVector, StaysInPlaceUpToItsRoomThenGrows)
{
    choc::SmallVector<int, 3> ints;
    // Only the difference from this reading matters, since the counter already includes earlier
    // allocations. Integers are used because they allocate nothing themselves.
    auto before = heapAllocations.load();
    ints.push_back (1);
    ints.push_back (2);
    ints.push_back (3);
    EXPECT_EQ (heapAllocations.load(), before);
    ints.push_back (4);
    EXPECT_EQ (heapAllocations.load(), before + 1);
    EXPECT_EQ (ints[3], 4);

    choc::SmallVector<std::string, 2> v;
    v.push_back ("a");
    v.emplace_back ("b");
    EXPECT_FALSE (v.isUsingHeap());
    // The argument refers to storage that growing replaces, so its value has to be taken before
    // the old elements go away.
    v.push_back (v[0]);                  // an element of the vector itself, while it grows
    EXPECT_TRUE (v.isUsingHeap());
    EXPECT_EQ (v.size(), 3u);
    EXPECT_EQ (v.back(), "a");

    // From a, b, a the insertion gives a, x, b, a, and erasing the first element leaves x, b, a.
    v.insert (v.begin() + 1, "x");
    v.erase (v.begin());
    EXPECT_EQ (std::vector<std::string> (v.begin(), v.end()), (std::vector<std::string> { "x", "b", "a" }));

    auto copy = v;
    auto moved = std::move (v);
    EXPECT_EQ (copy, moved);
    EXPECT_TRUE (v.empty());

    // These two elements sit inside the object, so there is no heap block to hand over as there
    // was for v.
    choc::SmallVector<std::string, 4> small { "p", "q" };
    auto movedSmall = std::move (small);
    EXPECT_EQ (movedSmall.size(), 2u);
    EXPECT_EQ (movedSmall[1], "q");

    // Growing to 5 exceeds the built-in room of 4, and the added strings are empty.
    movedSmall.resize (5);
    EXPECT_EQ (movedSmall.size(), 5u);
    EXPECT_EQ (movedSmall[4], "");
    movedSmall.resize (1);
    movedSmall.pop_back();
    EXPECT_TRUE (movedSmall.empty());
}

TEST (ChocSpan, ViewsOverContainers)
{
    std::vector<int> numbers { 1, 2, 3 };
    // The span refers to the vector's own elements, as the write through s[1] shows, so the vector
    // must not reallocate while it is in use.
    choc::span<int> s (numbers);
    EXPECT_EQ (s.size(), 3u);
    EXPECT_EQ (s.front(), 1);
    EXPECT_EQ (s.back(), 3);
    s[1] = 5;
    EXPECT_EQ (numbers[1], 5);

    int array[] = { 4, 5 };
    choc::span<const int> fromArray (array);
    EXPECT_EQ (fromArray.size(), 2u);
    EXPECT_EQ (choc::span<int> (array, 1).size(), 1u);
    // tail() drops the first element, leaving only 5.
    EXPECT_EQ (choc::span<int> (array, array + 2).tail().front(), 5);
    EXPECT_TRUE (choc::span<int>().empty());
    EXPECT_TRUE (fromArray == (std::vector<int> { 4, 5 }));

    choc::SmallVector<int, 2> small { 9 };
    choc::span<int> fromSmall (small);
    EXPECT_EQ (fromSmall[0], 9);
}

// Compares the result with std::stable_sort on the same input and checks that the sort allocates
// nothing.
TEST (ChocSorting, StableSortMatchesTheStandardStableSort)
{
    std::mt19937 random (5);

    // Includes empty and single-element input and the lengths on both sides of 32.
    for (size_t length : { 0u, 1u, 2u, 31u, 32u, 33u, 100u, 1000u, 4099u })
    {
        // pairs compared by key only, so equal keys must keep their original order
        std::vector<std::pair<int, int>> items;
        // With 17 possible keys, 18 or more items must contain duplicates. The second number
        // records the original position, which the comparison ignores.
        for (size_t i = 0; i < length; ++i)
            items.push_back ({ static_cast<int> (random() % 17), static_cast<int> (i) });

        auto expected = items;
        auto byKey = [] (const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort (expected.begin(), expected.end(), byKey);
        // Read after std::stable_sort has run, because that one may allocate a buffer.
        auto before = heapAllocations.load();
        choc::sorting::stable_sort (items.begin(), items.end(), byKey);
        EXPECT_EQ (heapAllocations.load(), before);
        // Compares whole pairs, so equal keys in the wrong order fail even though the keys are
        // sorted.
        EXPECT_EQ (items, expected) << length;
    }

    std::vector<int> plain { 5, 3, 9, 1 };
    choc::sorting::stable_sort (plain.begin(), plain.end());
    EXPECT_EQ (plain, (std::vector<int> { 1, 3, 5, 9 }));
}
