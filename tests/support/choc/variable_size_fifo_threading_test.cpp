/*
 * Runs the FIFO with four writer threads and one reader, in single-pop and batch mode. Each item
 * carries its writer and serial number, and its size and bytes are computed from those two, so the
 * reader can recompute what it should hold without sharing data with the writers. The reader alone
 * keeps the expected serials and the error count, so they need no locking.
 */
#include "choc/containers/choc_VariableSizeFIFO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
    struct ItemHeader
    {
        uint32_t writer, serial;
    };

    // Sizes run from 8 to 207 bytes; writer 1 with serial 2 gives 8 + (31 + 34) % 200 = 73.
    uint32_t itemSizeFor (uint32_t writer, uint32_t serial)    { return static_cast<uint32_t> (sizeof (ItemHeader)) + (writer * 31 + serial * 17) % 200; }
    uint8_t patternByte (uint32_t writer, uint32_t serial, uint32_t i)  { return static_cast<uint8_t> (writer * 13 + serial * 5 + i); }
}

// Several writers push items of varying sizes into a small FIFO (so that it is
// often full and wraps constantly) while one reader drains it. Every item must
// arrive exactly once, intact, and in each writer's order.
TEST (VariableSizeFIFOThreading, ManyWritersOneReaderLoseAndCorruptNothing)
{
    constexpr uint32_t numWriters = 4, itemsPerWriter = 20000;

    for (bool useBatchReads : { false, true })
    {
        SCOPED_TRACE (useBatchReads ? "popAllAvailable" : "pop");
        choc::fifo::VariableSizeFIFO fifo;
        fifo.reset (1000);

        std::atomic<uint32_t> refusedPushes { 0 };
        std::vector<std::thread> writers;

        for (uint32_t w = 0; w < numWriters; ++w)
        {
            // w is copied because the loop changes it while the thread runs; the rest may be
            // captured by reference since the threads are joined before it goes out of scope.
            writers.emplace_back ([&, w]
            {
                for (uint32_t serial = 0; serial < itemsPerWriter; ++serial)
                {
                    auto size = itemSizeFor (w, serial);

                    auto write = [&] (void* dest)
                    {
                        auto* bytes = static_cast<uint8_t*> (dest);
                        ItemHeader header { w, serial };
                        std::memcpy (bytes, &header, sizeof (header));

                        for (uint32_t i = sizeof (header); i < size; ++i)
                            bytes[i] = patternByte (w, serial, i);
                    };

                    // The same item is retried until it fits, which keeps the writer's serials in
                    // order.
                    while (! fifo.push (size, write))
                    {
                        refusedPushes.fetch_add (1, std::memory_order_relaxed);
                        std::this_thread::yield();
                    }
                }
            });
        }

        std::vector<uint32_t> nextSerial (numWriters, 0);
        uint32_t received = 0, errors = 0;

        auto check = [&] (const void* data, uint32_t size)
        {
            ItemHeader header;

            if (size < sizeof (header)) { ++errors; return; }

            std::memcpy (&header, data, sizeof (header));

            // The range test has to come first, as the writer number indexes nextSerial. A lost or
            // repeated item shows up as an unexpected serial.
            if (header.writer >= numWriters || header.serial != nextSerial[header.writer]
                 || size != itemSizeFor (header.writer, header.serial))
            {
                ++errors;
                return;
            }

            auto* bytes = static_cast<const uint8_t*> (data);

            for (uint32_t i = sizeof (header); i < size; ++i)
                if (bytes[i] != patternByte (header.writer, header.serial, i))
                {
                    ++errors;
                    return;
                }

            ++nextSerial[header.writer];
            ++received;
        };

        while (received < numWriters * itemsPerWriter && errors == 0)
        {
            if (useBatchReads)
                fifo.popAllAvailable (check);
            else if (! fifo.pop (check))
                std::this_thread::yield();
        }

        for (auto& t : writers)
            t.join();

        EXPECT_EQ (errors, 0u);
        EXPECT_EQ (received, numWriters * itemsPerWriter);
        // With all writers joined, nothing can be added, so a failed pop proves that no surplus
        // item is left.
        EXPECT_FALSE (fifo.pop ([] (const void*, uint32_t) {}));
        EXPECT_EQ (fifo.getUsedSpace(), 0u);
    }
}
