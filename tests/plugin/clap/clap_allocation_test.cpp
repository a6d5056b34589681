// The plug-in's process call allocates nothing, and what its activation
// allocates does not grow with the host's maximum block size: this executable
// replaces the global operator new and malloc, and the module loaded with
// dlopen resolves its allocations to them (the executable exports its
// symbols), so every allocation made on a counting thread (the audio thread
// inside process, the main thread inside activate) is counted, with its bytes.
// Sanitizer builds bring their own allocator: there the same work runs
// without being counted.

#include "clap_test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define PENTAMOR_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  #define PENTAMOR_COUNTS_ALLOCATIONS 0
 #endif
#endif

#ifndef PENTAMOR_COUNTS_ALLOCATIONS
 #define PENTAMOR_COUNTS_ALLOCATIONS 1
#endif

namespace
{
    thread_local bool countingOnThisThread = false;
    std::atomic<uint64_t> allocationsCounted { 0 }, bytesCounted { 0 };

    inline void noteAllocation (size_t bytes) noexcept
    {
        if (countingOnThisThread)
        {
            allocationsCounted.fetch_add (1, std::memory_order_relaxed);
            bytesCounted.fetch_add (bytes, std::memory_order_relaxed);
        }
    }

    /// Counts the allocations of the calling thread while it lives.
    struct CountAllocations
    {
        CountAllocations() noexcept     { countingOnThisThread = true; }
        ~CountAllocations()             { countingOnThisThread = false; }
    };
}

#if PENTAMOR_COUNTS_ALLOCATIONS
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);

    void* malloc (size_t size)                  { noteAllocation (size); return __libc_malloc (size); }
    void* calloc (size_t n, size_t size)        { noteAllocation (n * size); return __libc_calloc (n, size); }
    void* realloc (void* p, size_t size)        { noteAllocation (size); return __libc_realloc (p, size); }
    void* memalign (size_t a, size_t size)      { noteAllocation (size); return __libc_memalign (a, size); }
    void* aligned_alloc (size_t a, size_t size) { noteAllocation (size); return __libc_memalign (a, size); }
    void free (void* p)                         { __libc_free (p); }

    int posix_memalign (void** result, size_t a, size_t size)
    {
        noteAllocation (size);
        *result = __libc_memalign (a, size);
        return *result != nullptr ? 0 : ENOMEM;
    }
}

namespace
{
    void* allocate (size_t size)
    {
        noteAllocation (size);

        if (auto* p = __libc_malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    void* allocateAligned (size_t size, std::align_val_t alignment)
    {
        noteAllocation (size);

        if (auto* p = __libc_memalign (static_cast<size_t> (alignment), size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }
}

void* operator new (size_t size)                                            { return allocate (size); }
void* operator new[] (size_t size)                                          { return allocate (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept            { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept          { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new (size_t size, std::align_val_t a)                        { return allocateAligned (size, a); }
void* operator new[] (size_t size, std::align_val_t a)                      { return allocateAligned (size, a); }
void* operator new (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept    { try { return allocateAligned (size, a); } catch (...) { return nullptr; } }
void* operator new[] (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept  { try { return allocateAligned (size, a); } catch (...) { return nullptr; } }
void operator delete (void* p) noexcept                                     { __libc_free (p); }
void operator delete[] (void* p) noexcept                                   { __libc_free (p); }
void operator delete (void* p, size_t) noexcept                             { __libc_free (p); }
void operator delete[] (void* p, size_t) noexcept                           { __libc_free (p); }
void operator delete (void* p, std::align_val_t) noexcept                   { __libc_free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept                 { __libc_free (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept           { __libc_free (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept         { __libc_free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept              { __libc_free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept            { __libc_free (p); }
#endif

namespace
{
using namespace clap_test;

TEST (ClapAllocation, TheCounterSeesAllocationsOfTheModuleAndOfThisProgram)
{
   #if ! PENTAMOR_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "a sanitizer build replaces the allocator";
   #else
    auto before = allocationsCounted.load();

    {
        CountAllocations counting;
        auto* p = new int (1);
        delete p;
        std::free (std::malloc (16));
    }

    EXPECT_EQ (allocationsCounted.load() - before, 2u);

    before = bytesCounted.load();

    {
        CountAllocations counting;
        delete[] new char[1000];
        std::free (std::malloc (24));
    }

    EXPECT_EQ (bytesCounted.load() - before, 1024u);

    // The module's own allocations (creating an instance allocates) resolve
    // to this program's operator new as well.
    Module module (builtModulePath());
    Host host;
    before = allocationsCounted.load();

    {
        CountAllocations counting;
        Instance plugin (module, host);
    }

    EXPECT_GT (allocationsCounted.load() - before, 10u);
   #endif
}

/// Thousands of blocks of varied sizes with parameter events at varied
/// frames, on an audio thread of their own; between rounds of blocks, the
/// main thread loads a state (which changes every parameter, oversampling
/// included), saves one, reads values and runs the plug-in's timers. Only the
/// audio thread's time inside process is counted.
/// Sanitizer builds run the same work without counting.
TEST (ClapAllocation, ProcessAllocatesNothing)
{
    Module module (builtModulePath());
    Host host;
    Instance plugin (module, host);
    ASSERT_TRUE (plugin.activate (48000.0, 1, 512));

    StereoBlock block (512);

    for (uint32_t i = 0; i < block.maxFrames; ++i)
    {
        block.inL[i] = 0.9f * std::sin (0.05f * static_cast<float> (i));
        block.inR[i] = 0.7f * std::sin (0.031f * static_cast<float> (i));
    }

    const std::string states[] = {
        R"({"parameters":[{"name":"oversampling","value":1},{"name":"kneeParam","value":-6}],"values":{}})",
        R"({"parameters":[{"name":"oversampling","value":8},{"name":"diff","value":1},{"name":"inputGainParam","value":12}],"values":{"k":"v"}})",
        R"({"parameters":[{"name":"oversampling","value":16},{"name":"gainCompensation","value":1},{"name":"bypass","value":1}],"values":{}})",
        R"({"parameters":[],"values":{}})",
    };

    const uint32_t sizes[] = { 512, 64, 1, 333, 32, 500, 7, 256 };
    constexpr int rounds = 12, blocksPerRound = 400;

    std::mutex lock;
    std::condition_variable changed;
    int roundToRun = -1, roundsDone = 0;
    uint64_t counted = 0;
    int errors = 0;

    std::thread audio ([&]
    {
        if (! plugin.startProcessing())
            ++errors;

        uint32_t counter = 0;

        for (int round = 0; round < rounds; ++round)
        {
            {
                std::unique_lock<std::mutex> l (lock);
                changed.wait (l, [&] { return roundToRun >= round; });
            }

            for (int b = 0; b < blocksPerRound; ++b, ++counter)
            {
                auto frames = sizes[counter % std::size (sizes)];
                block.inEvents.clear();
                block.outEvents.clear();

                // Events at the start, inside and at the last frame; values
                // spread over and beyond the ranges.
                block.inEvents.addParamValue (0, 2, -24.0 + (counter % 49));
                block.inEvents.addParamValue (frames / 2, 3, -(counter % 17) * 1.0);
                block.inEvents.addParamValue (frames / 2, 4, (counter % 7) - 3.0);
                block.inEvents.addParamValue (frames - 1, 7, (counter / 50) % 2);
                block.inEvents.addParamValue (frames - 1, 99, 1.0);   // no such parameter

                auto before = allocationsCounted.load();
                clap_process_status status;

                {
                    CountAllocations counting;
                    status = plugin.process (block, frames);
                }

                counted += allocationsCounted.load() - before;

                if (status == CLAP_PROCESS_ERROR)
                    ++errors;
            }

            std::lock_guard<std::mutex> l (lock);
            ++roundsDone;
            changed.notify_all();
        }

        plugin.stopProcessing();
    });

    for (int round = 0; round < rounds; ++round)
    {
        if (round > 0)
        {
            EXPECT_TRUE (plugin.loadStateText (states[round % std::size (states)], 5));
            EXPECT_FALSE (plugin.saveStateText().empty());

            for (clap_id id : { 2u, 3u, 4u, 7u })
                EXPECT_TRUE (plugin.paramValue (id).has_value());
        }

        {
            std::lock_guard<std::mutex> l (lock);
            roundToRun = round;
            changed.notify_all();
        }

        // The plug-in's timers and callbacks run while the audio thread works.
        host.pumpUntil ([&]
        {
            std::lock_guard<std::mutex> l (lock);
            return roundsDone > round;
        }, std::chrono::seconds (120));
    }

    audio.join();
    host.pumpFor (std::chrono::milliseconds (50));

    EXPECT_EQ (errors, 0);
    EXPECT_EQ (counted, 0u) << "allocations made inside process over " << rounds * blocksPerRound << " blocks";
    EXPECT_EQ (host.wrongThreadCalls.load(), 0u);
}

/// CLAP allows a maximum block of up to INT32_MAX frames, and hosts pass
/// such values for offline rendering: what activation allocates must not
/// grow with it. Each instance is activated, then processes a block with a
/// missing output channel (rendered over the plug-in's stand-in buffers).
/// Sanitizer builds activate and process the same without counting.
TEST (ClapAllocation, ActivationMemoryDoesNotGrowWithTheMaximumBlockSize)
{
    Module module (builtModulePath());

    auto bytesToActivate = [&] (uint32_t maxFrames) -> uint64_t
    {
        Host host;
        Instance plugin (module, host);
        auto before = bytesCounted.load();
        bool activated;

        {
            CountAllocations counting;
            activated = plugin.activate (48000.0, 1, maxFrames);
        }

        auto bytes = bytesCounted.load() - before;
        EXPECT_TRUE (activated) << maxFrames;

        if (! activated)
            return bytes;

        EXPECT_TRUE (plugin.startProcessing());
        StereoBlock block (2048);
        std::fill (block.inL.begin(), block.inL.end(), 0.5f);
        auto process = *block.prepare (2048);
        clap_audio_buffer_t mono = block.output;
        mono.channel_count = 1;
        process.audio_outputs = &mono;
        EXPECT_EQ (plugin.plugin()->process (plugin.plugin(), &process), CLAP_PROCESS_CONTINUE);
        EXPECT_TRUE (std::isfinite (block.outL[2047]) && block.outL[2047] != 1234.0f);
        EXPECT_EQ (block.outR[0], 1234.0f);
        return bytes;
    };

    [[maybe_unused]] const auto atTypicalSize = bytesToActivate (4096);

    for (uint32_t maxFrames : { 1u << 26, static_cast<uint32_t> (INT32_MAX) })
    {
        [[maybe_unused]] auto bytes = bytesToActivate (maxFrames);

       #if PENTAMOR_COUNTS_ALLOCATIONS
        std::printf ("activation at %u frames allocated %llu bytes (%llu at 4096 frames)\n", maxFrames,
                     static_cast<unsigned long long> (bytes), static_cast<unsigned long long> (atTypicalSize));

        // The same, give or take what varies between activations (texts of
        // the settings, containers' growth).
        EXPECT_LT (bytes, atTypicalSize + 64 * 1024) << maxFrames << " frames";
       #endif
    }
}

} // namespace
