// What loading an audio file asks of the heap: a header that claims far more
// frames than the stream holds must not make the reader allocate for them.
// This executable replaces the global allocation functions to see the
// largest single request.

#include "audio_test_files.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat_FLAC.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{
    std::atomic<size_t> largestAllocation { 0 };

    void* allocate (size_t size)
    {
        auto largest = largestAllocation.load();

        while (size > largest && ! largestAllocation.compare_exchange_weak (largest, size)) {}

        return std::malloc (size == 0 ? 1 : size);
    }
}

void* operator new (size_t size)                                    { if (auto p = allocate (size)) return p; throw std::bad_alloc(); }
void* operator new[] (size_t size)                                  { return operator new (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept    { return allocate (size); }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept  { return allocate (size); }
void operator delete (void* p) noexcept                             { std::free (p); }
void operator delete (void* p, size_t) noexcept                     { std::free (p); }
void operator delete[] (void* p) noexcept                           { std::free (p); }
void operator delete[] (void* p, size_t) noexcept                   { std::free (p); }

namespace
{

// "fLaC", one STREAMINFO block claiming `totalFrames` frames of 8 channels of
// 16-bit samples at 44.1 kHz, then bytes that hold no audio frame.
std::string flacHeaderWithoutFrames (uint64_t totalFrames, size_t fileSize)
{
    std::string bytes = "fLaC";
    bytes += char (0x80);                      // last metadata block, type STREAMINFO
    bytes += std::string ("\x00\x00\x22", 3);  // 34 bytes follow
    bytes += std::string ("\x10\x00\x10\x00", 4);        // block sizes 4096
    bytes += std::string (6, '\0');                      // frame sizes unknown

    uint64_t packed = (uint64_t (44100) << 44) | (uint64_t (8 - 1) << 41) | (uint64_t (16 - 1) << 36) | totalFrames;

    for (int shift = 56; shift >= 0; shift -= 8)
        bytes += char ((packed >> shift) & 0xff);

    bytes += std::string (16, '\0');          // MD5

    while (bytes.size() < fileSize)
        bytes += char (0x5a);

    return bytes;
}

TEST (AudioFileMemory, AHeaderAloneDoesNotSizeTheBuffer)
{
    choc::audio::AudioFileFormatList list;
    list.addFormat<choc::audio::FLACAudioFileFormat<false>>();

    // 3,700,000 frames of 8 channels would be 118 MB of float samples.
    auto file = flacHeaderWithoutFrames (3700000, 113);
    ASSERT_EQ (file.size(), 113u);

    auto reader = list.createReader (test_audio::toStream (file));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getProperties().numFrames, 3700000u);
    reader.reset();

    largestAllocation = 0;
    std::string error;

    try
    {
        list.loadFileContent (test_audio::toStream (file), 0, 4800000, 16);
    }
    catch (const std::runtime_error& e)
    {
        error = e.what();
    }

    EXPECT_EQ (error, "Failed to read from file");
    EXPECT_LT (largestAllocation.load(), size_t (8 << 20));

    // The limits still hold before anything is decoded.
    try
    {
        list.loadFileContent (test_audio::toStream (flacHeaderWithoutFrames (4800001, 113)), 0, 4800000, 16);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "File is too long");
    }
}

TEST (AudioFileMemory, LongFilesStillLoadWhole)
{
    // A WAV file longer than one growth step loads every frame.
    const uint32_t frames = 200000;
    test_audio::WAVLayout layout;
    layout.formatCode = 3;
    layout.bitsPerSample = 32;
    layout.numChannels = 2;
    auto samples = test_audio::makeSine (2, frames, 0.001);
    choc::audio::AudioFileFormatList list;
    list.addFormat<choc::audio::WAVAudioFileFormat<true>>();

    auto data = list.loadFileContent (test_audio::toStream (test_audio::makeWAV (layout, samples)), 0, 4800000, 16);
    ASSERT_EQ (data.frames.getNumFrames(), frames);

    for (uint32_t f : { 0u, 65535u, 65536u, 131072u, frames - 1 })
        for (uint32_t c = 0; c < 2; ++c)
            EXPECT_EQ (data.frames.getSample (c, f), float (samples[c][f])) << f;
}

} // namespace
