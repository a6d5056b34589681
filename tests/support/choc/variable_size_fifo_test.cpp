/*
 * Exercises choc's VariableSizeFIFO from a single thread. The helpers move strings in and out, and
 * the tests compare what comes out, and how many bytes are in use, with hand-worked figures or
 * with a deque that mirrors the queue. An item takes its own bytes plus a 4-byte header, and a
 * push succeeds only if it leaves the write position distinct from the read position.
 */
#include "choc/containers/choc_VariableSizeFIFO.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace
{
    using choc::fifo::VariableSizeFIFO;

    bool pushString (VariableSizeFIFO& fifo, const std::string& s)
    {
        return fifo.push (s.data(), static_cast<uint32_t> (s.size()));
    }

    // The marker text survives when pop never runs the callback, so it stands for an empty queue;
    // a test item must not have that text itself.
    std::string popString (VariableSizeFIFO& fifo)
    {
        std::string result = "<empty>";
        fifo.pop ([&] (const void* data, uint32_t size) { result.assign (static_cast<const char*> (data), size); });
        return result;
    }

    // The first letter moves by 7 for each serial and later letters follow the alphabet, so
    // neighbouring items differ: serial 1 starts at h, serial 2 at o, and serials 26 apart repeat.
    std::string makeItem (uint32_t size, uint32_t serial)
    {
        std::string s (size, '\0');

        for (uint32_t i = 0; i < size; ++i)
            s[i] = static_cast<char> ('a' + (serial * 7 + i) % 26);

        return s;
    }
}

TEST (VariableSizeFIFO, ItemsComeOutInOrderWithTheirSizes)
{
    VariableSizeFIFO fifo;
    fifo.reset (64);

    EXPECT_TRUE (pushString (fifo, "one"));
    EXPECT_TRUE (pushString (fifo, "second item"));
    EXPECT_TRUE (pushString (fifo, "x"));
    EXPECT_EQ (fifo.getUsedSpace(), 3u + 11u + 1u + 3u * 4u);

    EXPECT_EQ (popString (fifo), "one");
    EXPECT_EQ (popString (fifo), "second item");
    EXPECT_EQ (popString (fifo), "x");
    EXPECT_EQ (popString (fifo), "<empty>");
    EXPECT_EQ (fifo.getUsedSpace(), 0u);
    EXPECT_EQ (fifo.getFreeSpace(), 64u);
}

TEST (VariableSizeFIFO, RefusedPushesChangeNothing)
{
    VariableSizeFIFO fifo;
    fifo.reset (32);

    EXPECT_FALSE (fifo.push ("", 0));
    bool writerCalled = false;
    EXPECT_FALSE (fifo.push (0, [&] (void*) { writerCalled = true; }));
    // A size above the capacity of 32 is refused before the callback runs, so no writer is handed
    // memory too small for it.
    EXPECT_FALSE (fifo.push (40, [&] (void*) { writerCalled = true; }));
    EXPECT_FALSE (writerCalled);

    EXPECT_TRUE (pushString (fifo, std::string (20, 'a')));   // 24 of 32 bytes
    EXPECT_FALSE (pushString (fifo, "abcd"));                   // would need 8 more and end exactly on a reader at 0
    // With its header this needs 9 bytes, and only 8 are left behind the first item.
    EXPECT_FALSE (pushString (fifo, "abcde"));
    EXPECT_EQ (fifo.getUsedSpace(), 24u);
    EXPECT_EQ (popString (fifo), std::string (20, 'a'));
    EXPECT_EQ (popString (fifo), "<empty>");
}

// An item that ends exactly at the end of the buffer while the reader is at
// the start would wrap the write position onto the read position, making the
// FIFO look empty and losing the item; such a push must be refused instead.
TEST (VariableSizeFIFO, ExactFitAtTheEndIsRefusedWhenTheReaderIsAtTheStart)
{
    // accepted holds exactly when itemSize + 4 is below capacity: for 8 bytes, 3 + 4 = 7 fits and
    // 4 + 4 = 8 does not.
    struct Case { uint32_t capacity, itemSize; bool accepted; };

    const Case cases[] =
    {
        { 8, 1, true }, { 8, 3, true }, { 8, 4, false }, { 8, 5, false },
        { 65536, 65531, true }, { 65536, 65532, false }, { 65536, 65533, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.capacity) + " / " + std::to_string (c.itemSize));
        VariableSizeFIFO fifo;
        fifo.reset (c.capacity);
        auto item = makeItem (c.itemSize, 1);
        EXPECT_EQ (pushString (fifo, item), c.accepted);
        EXPECT_EQ (popString (fifo), c.accepted ? item : "<empty>");
    }

    // With the reader further on, the same exact fit is fine.
    VariableSizeFIFO fifo;
    fifo.reset (32);
    // Popping this moves the reader to 12. The next item takes 16 + 4 = 20 bytes and ends at 32,
    // so the write position wraps to 0, still distinct from 12; the last one then uses bytes 0 to
    // 6.
    EXPECT_TRUE (pushString (fifo, "12345678"));        // 12 bytes
    EXPECT_EQ (popString (fifo), "12345678");
    EXPECT_TRUE (pushString (fifo, makeItem (16, 2)));  // ends exactly at 32
    EXPECT_TRUE (pushString (fifo, "abc"));             // goes to the start
    EXPECT_EQ (popString (fifo), makeItem (16, 2));
    EXPECT_EQ (popString (fifo), "abc");
}

TEST (VariableSizeFIFO, DefaultCapacityIsTheMinimumOfEightBytes)
{
    VariableSizeFIFO fifo;
    EXPECT_EQ (fifo.getCapacity(), 8u);
    fifo.reset (3);
    EXPECT_EQ (fifo.getCapacity(), 8u);
}

// A model check: random pushes and pops of random sizes against a deque,
// through many wrap-arounds, including the short tails that cannot hold a
// header.
TEST (VariableSizeFIFO, MatchesAQueueModelThroughManyWrapArounds)
{
    for (uint32_t capacity : { 8u, 13u, 64u, 100u, 1000u })
    {
        SCOPED_TRACE (capacity);
        VariableSizeFIFO fifo;
        fifo.reset (capacity);
        std::deque<std::string> model;
        // Seeding with the capacity gives the same sequence on every run, so a failure can be
        // repeated.
        std::mt19937 random (capacity);
        uint32_t serial = 0;

        for (int step = 0; step < 20000; ++step)
        {
            if (random() % 3 != 0)
            {
                // Sizes run from 1 to capacity / 2 + 1. For capacity 8 that is 1 to 5, of which 4
                // and 5 never fit with their header.
                auto size = 1 + random() % (capacity / 2 + 1);
                auto item = makeItem (size, serial++);
                auto usedBefore = fifo.getUsedSpace();

                if (pushString (fifo, item))
                {
                    // An accepted item always leaves a gap before the reader.
                    ASSERT_GT (capacity - usedBefore, size + 4);
                    model.push_back (item);
                }
                else
                {
                    ASSERT_EQ (fifo.getUsedSpace(), usedBefore);
                }
            }
            else
            {
                auto popped = popString (fifo);

                if (model.empty())
                {
                    ASSERT_EQ (popped, "<empty>");
                }
                else
                {
                    ASSERT_EQ (popped, model.front());
                    model.pop_front();
                }
            }

            if (model.empty())
            {
                // Checked after every step, this catches bytes skipped at the end of the buffer
                // that were never given back.
                ASSERT_EQ (fifo.getUsedSpace(), 0u);
            }
        }

        while (! model.empty())
        {
            ASSERT_EQ (popString (fifo), model.front());
            model.pop_front();
        }

        ASSERT_EQ (popString (fifo), "<empty>");
    }
}

TEST (VariableSizeFIFO, PopAllAvailableHandlesEveryItemAndCanStopEarly)
{
    VariableSizeFIFO fifo;
    fifo.reset (128);

    for (auto s : { "a", "bb", "ccc", "dddd" })
        ASSERT_TRUE (pushString (fifo, s));

    std::vector<std::string> seen;
    // Returning false leaves the current item queued and ends the run. The callback sees a and bb,
    // but only a is removed, so the count is 1 and bb comes first next time.
    auto count = fifo.popAllAvailable ([&] (const void* d, uint32_t n) -> bool
    {
        seen.emplace_back (static_cast<const char*> (d), n);
        return seen.size() < 2;   // keep the second item and everything after it
    });

    EXPECT_EQ (count, 1u);
    EXPECT_EQ (seen, (std::vector<std::string> { "a", "bb" }));

    seen.clear();
    count = fifo.popAllAvailable ([&] (const void* d, uint32_t n) { seen.emplace_back (static_cast<const char*> (d), n); });
    EXPECT_EQ (count, 3u);
    EXPECT_EQ (seen, (std::vector<std::string> { "bb", "ccc", "dddd" }));
    EXPECT_EQ (fifo.getUsedSpace(), 0u);
}

TEST (VariableSizeFIFO, BatchReadReleasesSpaceOnlyAtTheEnd)
{
    VariableSizeFIFO fifo;
    fifo.reset (24);
    ASSERT_TRUE (pushString (fifo, "12345"));   // 9 bytes
    ASSERT_TRUE (pushString (fifo, "abcde"));   // 18 bytes

    {
        // Its lifetime is the point of the inner block: pops advance the batch, and the space goes
        // back to the FIFO when it is destroyed.
        VariableSizeFIFO::BatchReadOperation batch (fifo);
        std::string first, second;
        EXPECT_TRUE (batch.pop ([&] (const void* d, uint32_t n) { first.assign (static_cast<const char*> (d), n); }));
        EXPECT_TRUE (batch.pop ([&] (const void* d, uint32_t n) { second.assign (static_cast<const char*> (d), n); }));
        EXPECT_FALSE (batch.pop ([] (const void*, uint32_t) {}));
        EXPECT_EQ (first + second, "12345abcde");

        // The space is still taken, so the popped data stays intact.
        EXPECT_FALSE (pushString (fifo, "xyz"));
        EXPECT_EQ (fifo.getUsedSpace(), 18u);
    }

    EXPECT_EQ (fifo.getUsedSpace(), 0u);
    // The same 7 bytes were refused above, where 18 + 7 = 25 exceeded the capacity of 24; with
    // both items released they fit.
    EXPECT_TRUE (pushString (fifo, "xyz"));
}

TEST (VariableSizeFIFO, ResetEmptiesTheQueue)
{
    VariableSizeFIFO fifo;
    fifo.reset (64);
    ASSERT_TRUE (pushString (fifo, "abc"));
    fifo.reset (128);
    EXPECT_EQ (fifo.getCapacity(), 128u);
    EXPECT_EQ (popString (fifo), "<empty>");
    ASSERT_TRUE (pushString (fifo, "abc"));
    // The form without a size also drops what is queued.
    fifo.reset();
    EXPECT_EQ (popString (fifo), "<empty>");
}
