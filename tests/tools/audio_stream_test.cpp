// The command-line host's streaming input and output: a file read and
// resampled block by block gives what the whole-file path gives, and the WAV
// writer's blocks read back as one file, RIFF or RF64.

#include "tools/AudioInput.h"
#include "tools/WavWriter.h"

#include "audio_test_files.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>

namespace
{
using namespace pentamor::tools;
using namespace test_audio;

// Parses the bytes as WAV only. The list of formats is local, so the reader returned must work
// without it.
std::unique_ptr<choc::audio::AudioFileReader> readerOf (const std::string& bytes)
{
    choc::audio::AudioFileFormatList formats;
    formats.addFormat<choc::audio::WAVAudioFileFormat<false>>();
    return formats.createReader (toStream (bytes));
}

/// Reads the whole input in blocks whose sizes cycle through `sizes`.
std::vector<std::vector<float>> readInBlocks (InputSignal& input, std::vector<size_t> sizes)
{
    // Two channels are filled whatever the source has, because read takes a left and a right
    // pointer.
    std::vector<std::vector<float>> out (2, std::vector<float> (input.frames()));

    // The last block is cut to what is left: 150000 frames with sizes 1, 4093, 70000 and 512 take
    // two full cycles of 74606, then 1, then 787. The list must not be empty, and needs a non-zero
    // entry for the loop to end.
    for (size_t done = 0, i = 0; done < input.frames(); ++i)
    {
        auto n = std::min<size_t> (sizes[i % sizes.size()], input.frames() - done);
        input.read (out[0].data() + done, out[1].data() + done, n);
        done += n;
    }

    return out;
}

TEST (AudioFileInput, StreamedResamplingGivesTheFramesOfTheWholeFile)
{
    // A targetRate of 0 keeps the file's own rate.
    struct Case { const char* name; uint32_t channels, frames, fileRate; double targetRate; };

    const Case cases[] =
    {
        { "same rate",        2, 150000, 48000, 0 },
        { "up 44.1 to 48",    2, 100000, 44100, 48000 },
        { "up 64x",           1,   3000,  8000, 512000 },
        { "down 48 to 44.1",  2, 150000, 48000, 44100 },
        { "down 64x",         1, 400000, 512000, 8000 },
        { "down, short",      1,     25, 48000, 8000 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WAVLayout layout;
        // Format code 3 is IEEE float in WAV, so the samples are not rounded to integers on the
        // way.
        layout.formatCode = 3;
        layout.bitsPerSample = 32;
        layout.numChannels = c.channels;
        layout.sampleRate = c.fileRate;
        auto samples = makeSine (c.channels, c.frames, 0.0123, 0.8);

        for (uint32_t f = 0; f < c.frames; f += 997)
            samples[0][f] = -0.9;   // clicks, so that every region of the kernel matters

        auto bytes = makeWAV (layout, samples);
        auto whole = readerOf (bytes)->loadFileContent (c.targetRate, 0xffffffffu);

        AudioFileInput input (readerOf (bytes), c.targetRate);
        ASSERT_EQ (input.frames(), whole.frames.getNumFrames());
        EXPECT_EQ (input.sampleRate(), whole.sampleRate);

        auto streamed = readInBlocks (input, { 1, 4093, 70000, 512 });

        // Exact equality is meant: where a block ends must not change any sample. A mono file is
        // expected in both outputs, hence the std::min.
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t f = 0; f < input.frames(); ++f)
                ASSERT_EQ (streamed[ch][f], whole.frames.getSample (std::min (ch, c.channels - 1), f)) << ch << "/" << f;

        // Again from the start, and zeros past the end.
        input.rewind();
        // Other block sizes after the rewind must give the same frames, so nothing of the first
        // pass may linger.
        auto again = readInBlocks (input, { 65536 });
        EXPECT_EQ (again, streamed);

        // The ones show that read writes the zeros itself and does not just leave the buffers
        // alone.
        float left[3] = { 1, 1, 1 }, right[3] = { 1, 1, 1 };
        input.read (left, right, 3);
        EXPECT_EQ (left[2], 0.0f);
        EXPECT_EQ (right[0], 0.0f);
    }

    WAVLayout layout;
    // The cases above go up to a factor of 64; a target of 65 times 48000 must be refused by the
    // constructor.
    EXPECT_THROW (AudioFileInput (readerOf (makeWAV (layout, makeSine (1, 100, 0.01))), 48000 * 65.0), std::runtime_error);
}

TEST (AudioFileInput, AFileCutShortEndsWhereItsDataEnds)
{
    WAVLayout layout;
    layout.dataSizeOverride = 2 * 100000;   // claims 100000 frames
    auto bytes = makeWAVFromBytes (layout, std::string (2 * 1000, '\0'));
    auto reader = readerOf (bytes);
    ASSERT_NE (reader, nullptr);

    // The reader trusts the stream's length: what is there reads, and the
    // input ends there.
    AudioFileInput input (std::move (reader), 0);
    EXPECT_EQ (input.frames(), 1000u);
}

TEST (TestSignalInput, BlocksGiveTheWholeSignal)
{
    // 10007 is no multiple of the 4430 frames in one cycle of sizes, so the last block is a
    // partial one of 813.
    TestSignalInput input (10007, 44100);
    auto whole = makeTestSignal (10007, 44100);
    EXPECT_EQ (readInBlocks (input, { 1, 333, 4096 }), whole);
}

//==============================================================================
struct TempFile
{
    std::string path;
    // mkstemp fills in the X characters in place, so name has to be a writable array. It also
    // creates and opens the file; the descriptor is closed because the tests use only the path.
    TempFile()      { char name[] = "/tmp/pentamor-wav-XXXXXX"; int fd = mkstemp (name); close (fd); path = name; }
    ~TempFile()     { std::remove (path.c_str()); }

    std::string bytes() const
    {
        std::ifstream f (path, std::ios::binary);
        return std::string (std::istreambuf_iterator<char> (f), {});
    }
};

TEST (WavFileWriter, BlocksReadBackAsOneFileInEitherContainer)
{
    const uint32_t frames = 3001;
    std::vector<float> interleaved (frames * 2);

    for (size_t i = 0; i < interleaved.size(); ++i)
        interleaved[i] = static_cast<float> (std::sin (0.01 * static_cast<double> (i)) * 0.9);

    for (auto format : { WavFormat::float32, WavFormat::pcm24 })
    {
        for (bool rf64 : { false, true })
        {
            // Expecting more frames than come: the sizes are patched at the close.
            for (uint32_t expected : { frames, frames + 500 })
            {
                SCOPED_TRACE (std::to_string (int (format)) + (rf64 ? " RF64 " : " RIFF ") + std::to_string (expected));
                // Declared before the writer, so the writer is destroyed first and the file is
                // removed after it.
                TempFile file;
                WavFileWriter writer;

                // RF64 is meant for sizes beyond 32 bits; forcing it reaches that path with a few
                // kilobytes.
                if (rf64)
                    writer.forceRF64();

                // open, write and close return an error text, empty on success.
                ASSERT_EQ (writer.open (file.path, 2, 44100, format, expected), "");

                for (uint32_t done = 0; done < frames; done += 1000)
                    ASSERT_EQ (writer.write (interleaved.data() + done * 2, std::min (1000u, frames - done)), "");

                // Closing has to come before reading back, since it writes the final sizes.
                ASSERT_EQ (writer.close(), "");
                EXPECT_EQ (writer.isRF64(), rf64);

                auto bytes = file.bytes();
                EXPECT_EQ (bytes.substr (0, 4), rf64 ? "RF64" : "RIFF");
                EXPECT_EQ (bytes.size() % 2, 0u);
                auto reader = readerOf (bytes);
                ASSERT_NE (reader, nullptr);
                EXPECT_EQ (reader->getProperties().numFrames, frames);
                EXPECT_EQ (reader->getProperties().sampleRate, 44100.0);

                auto data = reader->loadFileContent();
                // Float samples come back exactly; 24-bit ones may be off by one step.
                const float tolerance = format == WavFormat::float32 ? 0.0f : 1.0f / 8388607;

                for (uint32_t f = 0; f < frames; ++f)
                    for (uint32_t c = 0; c < 2; ++c)
                        ASSERT_NEAR (data.frames.getSample (c, f), interleaved[f * 2 + c], tolerance) << f;
            }
        }
    }

    // The whole-file form keeps its layout: 58 bytes of header for float.
    TempFile file;
    ASSERT_EQ (writeWavFile (file.path, interleaved, 2, 48000, WavFormat::float32), "");
    // 24066 bytes: 3001 frames of two 4-byte samples after the header.
    EXPECT_EQ (file.bytes().size(), 58u + frames * 8);
    EXPECT_NE (writeWavFile ("/nonexistent-folder/x.wav", interleaved, 2, 48000, WavFormat::float32), "");
}

} // namespace
