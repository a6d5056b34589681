#pragma once

// Hand-overs of "the latest value" from a thread that produces values faster
// than the message thread may take them: a newer value replaces one not yet
// taken, so what waits for the message thread stays the same size however
// fast the producer runs and however long the message thread is away.
// Neither side locks, waits or allocates.
//
//  - LatestValueSlot: one float and a pending flag in one atomic word. Any
//    number of writers (the last store wins), one taker.
//  - LatestReportBuffer: a fixed-size array of floats, triple-buffered. One
//    writer (the audio thread), one reader (the message thread).
//  - LatestItemsRing: the latest few items of a stream, oldest first; a new
//    item past its capacity replaces the oldest one not yet taken. Its slots
//    are made once and reused, so an item whose storage fits its slot costs
//    no allocation. Not synchronised: its owner guards it.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace orlo
{

struct LatestValueSlot
{
    /// Replaces any value not yet taken. [any thread]
    void store (float value) noexcept
    {
        uint32_t bits;
        std::memcpy (&bits, &value, 4);
        state.store (pendingBit | bits, std::memory_order_release);
    }

    /// The value stored since the last take, if any. [the taking thread]
    std::optional<float> take() noexcept
    {
        auto s = state.exchange (0, std::memory_order_acq_rel);

        if ((s & pendingBit) == 0)
            return {};

        auto bits = static_cast<uint32_t> (s);
        float value;
        std::memcpy (&value, &bits, 4);
        return value;
    }

    /// Forgets a value not yet taken. [the taking thread]
    void clear() noexcept               { state.store (0, std::memory_order_release); }

private:
    static constexpr uint64_t pendingBit = 1ull << 32;
    std::atomic<uint64_t> state { 0 };
};

/// Three buffers of `size` floats: the writer fills its own and publishes
/// it, the reader takes the most recently published one. Allocated once.
struct LatestReportBuffer
{
    /// [message thread]
    explicit LatestReportBuffer (size_t numFloats)  : size (numFloats), storage (3 * numFloats) {}

    LatestReportBuffer (const LatestReportBuffer&) = delete;
    LatestReportBuffer& operator= (const LatestReportBuffer&) = delete;

    /// The buffer to fill before publish(). [writer]
    float* writeBuffer() noexcept       { return storage.data() + size * writeIndex; }

    /// Publishes the filled buffer, replacing one that the reader has not
    /// taken yet. [writer]
    void publish() noexcept
    {
        writeIndex = middle.exchange (static_cast<uint8_t> (writeIndex | freshBit), std::memory_order_acq_rel) & indexMask;
    }

    /// The latest published buffer, or null when nothing was published since
    /// the last take. It stays valid until the next take. [reader]
    const float* take() noexcept
    {
        if ((middle.load (std::memory_order_acquire) & freshBit) == 0)
            return nullptr;

        readIndex = middle.exchange (readIndex, std::memory_order_acq_rel) & indexMask;
        return storage.data() + size * readIndex;
    }

    const size_t size;

private:
    static constexpr uint8_t freshBit = 4, indexMask = 3;
    std::vector<float> storage;
    uint8_t writeIndex = 0, readIndex = 1;
    std::atomic<uint8_t> middle { 2 };
};

/// A ring of `capacity` slots of T, made once. Items are written in place
/// into the slot that add() returns (the slot keeps whatever the item it
/// last held left in it, so a T that reuses its storage does not allocate),
/// and taken oldest first. When it is full, add() hands out the oldest
/// untaken slot: older items give way to newer ones.
template <typename T>
struct LatestItemsRing
{
    explicit LatestItemsRing (size_t capacity)  : slots (capacity == 0 ? 1 : capacity) {}

    size_t capacity() const noexcept        { return slots.size(); }
    size_t size() const noexcept            { return count; }
    bool empty() const noexcept             { return count == 0; }

    /// The slot to overwrite with the newest item; counted at once.
    T& add() noexcept
    {
        auto& slot = slots[(first + count) % slots.size()];

        if (count == slots.size())
            first = (first + 1) % slots.size();
        else
            ++count;

        return slot;
    }

    /// Calls fn (T&) on each untaken item, oldest first, and empties the ring.
    template <typename Fn>
    void takeAll (Fn&& fn)
    {
        for (size_t i = 0; i < count; ++i)
            fn (slots[(first + i) % slots.size()]);

        first = 0;
        count = 0;
    }

    void clear() noexcept                   { first = 0; count = 0; }

private:
    std::vector<T> slots;
    size_t first = 0, count = 0;
};

} // namespace orlo
