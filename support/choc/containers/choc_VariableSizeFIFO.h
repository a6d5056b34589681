// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::fifo::VariableSizeFIFO: a byte queue of variable-size items with any
// number of writers and one reader.
//
//  - Writers serialise themselves with a spin lock held only while an item
//    is copied in; a push that does not fit fails at once and changes
//    nothing. Pushing never allocates, so the audio thread may push.
//  - The reader takes no lock and never waits; it must be a single thread at
//    a time (or callers must serialise readers themselves).
//  - Each item is stored contiguously as a 4-byte size header (the number of
//    payload bytes that follow, machine byte order) and the payload. A header
//    of 0 is a wrap marker meaning "continue at the start of the buffer";
//    payloads are never split across the end and are not aligned.
//  - The FIFO owns its buffer; `reset` is the only call that allocates and
//    must not run while anyone pushes or pops.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "choc/threading/choc_SpinLock.h"

namespace choc::fifo
{

class VariableSizeFIFO
{
public:
    /// Makes a FIFO of the minimum capacity of 8 bytes.
    VariableSizeFIFO();
    ~VariableSizeFIFO() = default;

    VariableSizeFIFO (const VariableSizeFIFO&) = delete;
    VariableSizeFIFO& operator= (const VariableSizeFIFO&) = delete;

    /// Sets the capacity to max (numBytes, 8) and empties the FIFO.
    /// Not thread-safe: call only while nobody pushes or pops.
    void reset (uint32_t numBytes);

    /// Empties the FIFO, keeping its capacity. Not thread-safe, like reset().
    void reset();

    /// Copies an item of numBytes bytes in. Returns false, changing nothing,
    /// when numBytes is 0 or the item does not fit. [any thread]
    bool push (const void* data, uint32_t numBytes);

    /// Reserves numBytes bytes and calls writer (void* destination) to fill
    /// them in place, under the writers' lock; the writer must not push to
    /// the same FIFO. Returns false, without calling the writer, when
    /// numBytes is 0 or the item does not fit. [any thread]
    template <typename WriterFunction>
    bool push (uint32_t numBytes, WriterFunction&& writer);

    /// Calls handler (const void* data, uint32_t size) for the oldest item and
    /// then releases it. Returns false when the FIFO is empty. [reader thread]
    template <typename Handler>
    bool pop (Handler&& handler);

    /// Calls handler (const void* data, uint32_t size) for every item present
    /// when the call starts, in order, then releases them all at once. If the
    /// handler returns bool, returning false stops: that item and the ones
    /// after it stay in the FIFO. Returns the number of items released.
    /// [reader thread]
    template <typename Handler>
    uint32_t popAllAvailable (Handler&& handler);

    /// Bytes in use, headers and wrap padding included. [any thread; a snapshot]
    uint32_t getUsedSpace() const;

    /// Capacity minus used space. An item of this size is not guaranteed to
    /// fit (headers, wrap-around). [any thread; a snapshot]
    uint32_t getFreeSpace() const;

    /// The capacity in bytes.
    uint32_t getCapacity() const     { return capacity; }

    /// Pops several items whose space is released only when release() is
    /// called or the operation is destroyed, so their data stays valid until
    /// then. Only one batch (or other read) may be in progress at a time.
    /// [reader thread]
    struct BatchReadOperation
    {
        explicit BatchReadOperation (VariableSizeFIFO&);
        ~BatchReadOperation();

        BatchReadOperation (const BatchReadOperation&) = delete;
        BatchReadOperation& operator= (const BatchReadOperation&) = delete;

        /// Calls handler (const void* data, uint32_t size) for the next item
        /// not yet seen by this batch; false when there is none.
        template <typename Handler>
        bool pop (Handler&& handler);

        /// Releases the space of every item popped so far.
        void release();

    private:
        VariableSizeFIFO& fifo;
        uint32_t readPosition, writePosition;
    };

private:
    static constexpr uint32_t headerSize = 4;
    static constexpr uint32_t minimumCapacity = 8;

    std::vector<char> buffer;
    uint32_t capacity = 0;
    std::atomic<uint32_t> readPos { 0 }, writePos { 0 };
    threading::SpinLock writeLock;

    uint32_t readHeader (uint32_t position) const;
    void writeHeader (uint32_t position, uint32_t value);
    bool findItem (uint32_t& position, uint32_t writePosition, uint32_t& size) const;
};

//==============================================================================
// Implementation details follow.

inline VariableSizeFIFO::VariableSizeFIFO()    { reset (minimumCapacity); }

inline void VariableSizeFIFO::reset (uint32_t numBytes)
{
    capacity = numBytes < minimumCapacity ? minimumCapacity : numBytes;
    buffer.assign (capacity, 0);
    reset();
}

inline void VariableSizeFIFO::reset()
{
    readPos.store (0, std::memory_order_relaxed);
    writePos.store (0, std::memory_order_release);
}

inline uint32_t VariableSizeFIFO::readHeader (uint32_t position) const
{
    uint32_t value;
    std::memcpy (&value, buffer.data() + position, headerSize);
    return value;
}

inline void VariableSizeFIFO::writeHeader (uint32_t position, uint32_t value)
{
    std::memcpy (buffer.data() + position, &value, headerSize);
}

inline bool VariableSizeFIFO::push (const void* data, uint32_t numBytes)
{
    return push (numBytes, [data, numBytes] (void* dest) { std::memcpy (dest, data, numBytes); });
}

template <typename WriterFunction>
bool VariableSizeFIFO::push (uint32_t numBytes, WriterFunction&& writer)
{
    if (numBytes == 0 || numBytes >= capacity)
        return false;

    const uint32_t itemSize = numBytes + headerSize;

    std::lock_guard<threading::SpinLock> lock (writeLock);

    const auto read = readPos.load (std::memory_order_acquire);
    const auto write = writePos.load (std::memory_order_relaxed);
    uint32_t itemStart = write;

    if (write >= read)
    {
        if (itemSize > capacity - write)
        {
            // Not enough room before the end: the item goes to the start,
            // which must leave a gap before the reader.
            if (itemSize >= read)
                return false;

            if (capacity - write >= headerSize)
                writeHeader (write, 0);   // wrap marker; a shorter tail is skipped implicitly

            itemStart = 0;
        }
        else if (itemSize == capacity - write && read == 0)
        {
            // Ending exactly at the end would wrap the write position onto a
            // reader at 0, making a full FIFO look empty and losing the item.
            return false;
        }
    }
    else if (itemSize >= read - write)
    {
        return false;
    }

    writeHeader (itemStart, numBytes);
    writer (static_cast<void*> (buffer.data() + itemStart + headerSize));

    auto newWrite = itemStart + itemSize;
    writePos.store (newWrite == capacity ? 0 : newWrite, std::memory_order_release);
    return true;
}

// Moves position past any wrap marker (or a tail too short for a header) and
// reports the size of the item found there; false when position reaches the
// writer's position.
inline bool VariableSizeFIFO::findItem (uint32_t& position, uint32_t writePosition, uint32_t& size) const
{
    if (position == writePosition)
        return false;

    if (capacity - position < headerSize || (size = readHeader (position)) == 0)
    {
        position = 0;

        if (position == writePosition)
            return false;

        size = readHeader (0);
    }

    return true;
}

template <typename Handler>
bool VariableSizeFIFO::pop (Handler&& handler)
{
    auto read = readPos.load (std::memory_order_relaxed);
    const auto write = writePos.load (std::memory_order_acquire);
    uint32_t size = 0;

    if (! findItem (read, write, size))
        return false;

    handler (static_cast<const void*> (buffer.data() + read + headerSize), size);

    read += headerSize + size;
    readPos.store (read == capacity ? 0 : read, std::memory_order_release);
    return true;
}

template <typename Handler>
uint32_t VariableSizeFIFO::popAllAvailable (Handler&& handler)
{
    auto read = readPos.load (std::memory_order_relaxed);
    const auto write = writePos.load (std::memory_order_acquire);
    uint32_t size = 0, count = 0;

    while (findItem (read, write, size))
    {
        auto data = static_cast<const void*> (buffer.data() + read + headerSize);

        if constexpr (std::is_same_v<decltype (handler (data, size)), bool>)
        {
            if (! handler (data, size))
                break;
        }
        else
        {
            handler (data, size);
        }

        read += headerSize + size;

        if (read == capacity)
            read = 0;

        ++count;
    }

    readPos.store (read, std::memory_order_release);
    return count;
}

inline uint32_t VariableSizeFIFO::getUsedSpace() const
{
    const auto read = readPos.load (std::memory_order_acquire);
    const auto write = writePos.load (std::memory_order_acquire);
    return write >= read ? write - read : capacity - (read - write);
}

inline uint32_t VariableSizeFIFO::getFreeSpace() const
{
    return capacity - getUsedSpace();
}

inline VariableSizeFIFO::BatchReadOperation::BatchReadOperation (VariableSizeFIFO& f)
    : fifo (f),
      readPosition (f.readPos.load (std::memory_order_relaxed)),
      writePosition (f.writePos.load (std::memory_order_acquire))
{
}

inline VariableSizeFIFO::BatchReadOperation::~BatchReadOperation()
{
    release();
}

template <typename Handler>
bool VariableSizeFIFO::BatchReadOperation::pop (Handler&& handler)
{
    uint32_t size = 0;

    if (! fifo.findItem (readPosition, writePosition, size))
        return false;

    handler (static_cast<const void*> (fifo.buffer.data() + readPosition + headerSize), size);
    readPosition += headerSize + size;

    if (readPosition == fifo.capacity)
        readPosition = 0;

    return true;
}

inline void VariableSizeFIFO::BatchReadOperation::release()
{
    fifo.readPos.store (readPosition, std::memory_order_release);
}

} // namespace choc::fifo
