// FLAC, Ogg-Vorbis and MP3 files are made at test time with Debian's
// command-line encoders from a WAV file written by the test.
#include "audio_test_files.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat_FLAC.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_MP3.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_Ogg.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <unistd.h>

using namespace test_audio;
namespace fs = std::filesystem;

namespace
{
    choc::audio::AudioFileFormatList makeFormatList()
    {
        choc::audio::AudioFileFormatList list;
        list.addFormat<choc::audio::OggAudioFileFormat<false>>();
        list.addFormat<choc::audio::MP3AudioFileFormat>();
        list.addFormat<choc::audio::FLACAudioFileFormat<false>>();
        list.addFormat<choc::audio::WAVAudioFileFormat<true>>();
        return list;
    }

    bool haveProgram (const std::string& name)
    {
        return std::system (("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
    }

    std::string readFile (const fs::path& p)
    {
        std::ifstream in (p, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    struct EncodedFiles : public ::testing::Test
    {
        static constexpr uint32_t numFrames = 44100, sampleRate = 44100;
        fs::path folder;
        std::vector<std::vector<double>> samples;

        void SetUp() override
        {
            folder = fs::temp_directory_path() / ("choc_codec_test_" + std::to_string (getpid()) + "_"
                                                  + ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::create_directories (folder);

            WAVLayout layout;
            layout.numChannels = 2;
            layout.sampleRate = sampleRate;
            samples = makeSine (2, numFrames, 440.0 / sampleRate, 0.5);
            std::ofstream (folder / "source.wav", std::ios::binary) << makeWAV (layout, samples);
        }

        void TearDown() override
        {
            std::error_code ignored;
            fs::remove_all (folder, ignored);
        }

        // Runs an encoder; returns the file it made, or an empty path when the
        // encoder is not installed.
        fs::path encode (const std::string& program, const std::string& arguments, const std::string& outputName)
        {
            if (! haveProgram (program))
                return {};

            auto command = "cd '" + folder.string() + "' && " + program + " " + arguments + " > /dev/null 2>&1";
            EXPECT_EQ (std::system (command.c_str()), 0) << command;
            return folder / outputName;
        }

        // Writes `samples` as <name>.wav and encodes it as <name>.ogg; empty when
        // oggenc is not installed.
        fs::path encodeOgg (const std::string& name, uint32_t rate, const std::vector<std::vector<double>>& source)
        {
            WAVLayout layout;
            layout.numChannels = static_cast<uint32_t> (source.size());
            layout.sampleRate = rate;
            std::ofstream (folder / (name + ".wav"), std::ios::binary) << makeWAV (layout, source);
            return encode ("oggenc", "-Q -q 6 -o " + name + ".ogg " + name + ".wav", name + ".ogg");
        }

        // The decoded signal against the source: the largest difference, leaving
        // out `margin` frames at each end, where lossy codecs smear the abrupt
        // start and end of the test tone.
        double maxDifference (const choc::audio::AudioFileData& data, uint32_t margin = 0)
        {
            double maxDiff = 0;

            for (uint32_t c = 0; c < 2; ++c)
                for (uint32_t f = margin; f + margin < numFrames && f < data.frames.getNumFrames(); ++f)
                    maxDiff = std::max (maxDiff, std::abs (data.frames.getSample (c, f) - samples[c][f]));

            return maxDiff;
        }

        // Truncated and bit-damaged copies must load or fail with a documented error.
        void checkDamagedCopiesFailCleanly (const std::string& bytes)
        {
            const std::string allowed[] = { "Cannot open file", "Failed to read from file", "File is too long",
                                            "File contains too many channels" };
            std::mt19937 random (99);
            auto formats = makeFormatList();

            for (int i = 0; i < 60; ++i)
            {
                auto damaged = bytes;

                if (i % 2 == 0)
                    damaged.resize (random() % damaged.size());
                else
                    for (int n = 0; n < 8; ++n)
                        damaged[random() % damaged.size()] ^= static_cast<char> (1 << (random() % 8));

                try
                {
                    auto data = formats.loadFileContent (toStream (damaged));
                    EXPECT_LE (data.frames.getNumChannels(), 2u);
                }
                catch (const std::runtime_error& e)
                {
                    EXPECT_NE (std::find (std::begin (allowed), std::end (allowed), std::string (e.what())), std::end (allowed)) << e.what();
                }
            }
        }
    };
}

TEST_F (EncodedFiles, FLACDecodesLosslessly)
{
    auto file = encode ("flac", "-s -f -o out.flac source.wav", "out.flac");

    if (file.empty())
        GTEST_SKIP() << "flac is not installed";

    auto bytes = readFile (file);
    auto reader = makeFormatList().createReader (toStream (bytes));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getProperties().formatName, "FLAC");
    EXPECT_EQ (reader->getProperties().numChannels, 2u);
    EXPECT_EQ (reader->getProperties().numFrames, numFrames);
    EXPECT_EQ (reader->getProperties().sampleRate, sampleRate);
    EXPECT_EQ (reader->getProperties().bitDepth, choc::audio::BitDepth::int16);

    auto data = reader->loadFileContent();
    ASSERT_EQ (data.frames.getNumFrames(), numFrames);
    EXPECT_LT (maxDifference (data), 1.0 / 32767);

    // Reading out of order seeks and gives the same samples as a whole read.
    choc::buffer::ChannelArrayBuffer<float> part (2, 100);
    for (uint64_t start : { 30000ull, 100ull, 44050ull })
    {
        ASSERT_TRUE (reader->readFrames (start, part.getView()));
        for (uint32_t f = 0; f < 100 && start + f < numFrames; ++f)
            ASSERT_EQ (part.getSample (1, f), data.frames.getSample (1, static_cast<uint32_t> (start + f))) << start + f;
    }

    EXPECT_EQ (part.getSample (0, 99), 0.0f);   // past the end

    // The stream info promises more frames than a truncated file holds.
    try
    {
        makeFormatList().loadFileContent (toStream (bytes.substr (0, bytes.size() / 2)));
        ADD_FAILURE() << "a truncated FLAC file loaded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Failed to read from file");
    }

    checkDamagedCopiesFailCleanly (bytes);
}

TEST_F (EncodedFiles, OggVorbisDecodes)
{
    auto file = encode ("oggenc", "-Q -q 6 -o out.ogg source.wav", "out.ogg");

    if (file.empty())
        GTEST_SKIP() << "oggenc is not installed";

    auto bytes = readFile (file);
    auto reader = makeFormatList().createReader (toStream (bytes));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getProperties().formatName, "Ogg-Vorbis");
    EXPECT_EQ (reader->getProperties().numChannels, 2u);
    EXPECT_EQ (reader->getProperties().numFrames, numFrames);
    EXPECT_EQ (reader->getProperties().sampleRate, sampleRate);

    auto data = reader->loadFileContent();
    ASSERT_EQ (data.frames.getNumFrames(), numFrames);
    EXPECT_LT (maxDifference (data, 1024), 0.02);   // lossy but in time: one frame off gives about 0.036

    choc::buffer::ChannelArrayBuffer<float> part (2, 64);
    ASSERT_TRUE (reader->readFrames (20000, part.getView()));
    EXPECT_NEAR (part.getSample (0, 10), data.frames.getSample (0, 20010), 1e-6);

    checkDamagedCopiesFailCleanly (bytes);
}

// A caller may hand over a stream whose Ogg data starts part-way in (the
// format list rewinds to wherever the stream was): every read must see the
// same samples as when the data starts at 0.
TEST_F (EncodedFiles, OggVorbisReadsFromBehindOtherData)
{
    struct Case { std::string name; uint32_t rate; std::vector<std::vector<double>> source; };

    const Case cases[] = { { "stereo", sampleRate, samples },
                           { "shortmono", 22050, makeSine (1, 11025, 440.0 / 22050, 0.5) } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto file = encodeOgg (c.name, c.rate, c.source);

        if (file.empty())
            GTEST_SKIP() << "oggenc is not installed";

        auto bytes = readFile (file);
        auto formats = makeFormatList();
        auto expected = formats.loadFileContent (toStream (bytes));
        const auto numChannels = static_cast<uint32_t> (c.source.size());
        const auto length = static_cast<uint32_t> (c.source[0].size());
        ASSERT_EQ (expected.frames.getNumFrames(), length);

        auto stream = std::make_shared<std::istringstream> (std::string ("junk1234") + bytes);
        stream->seekg (8);
        auto reader = formats.createReader (stream);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->getProperties().formatName, "Ogg-Vorbis");
        EXPECT_EQ (reader->getProperties().numChannels, numChannels);
        EXPECT_EQ (reader->getProperties().numFrames, length);
        EXPECT_EQ (reader->getProperties().sampleRate, c.rate);

        // Forward, backward, far forward, straddling the end.
        choc::buffer::ChannelArrayBuffer<float> part (numChannels, 100);

        for (uint32_t start : { 0u, 5000u, 100u, length / 2, length - 50 })
        {
            ASSERT_TRUE (reader->readFrames (start, part.getView())) << start;

            for (uint32_t ch = 0; ch < numChannels; ++ch)
                for (uint32_t f = 0; f < 100; ++f)
                    ASSERT_NEAR (part.getSample (ch, f), start + f < length ? expected.frames.getSample (ch, start + f) : 0.0f, 1e-6)
                        << "channel " << ch << ", frame " << start + f;
        }

        auto whole = reader->loadFileContent();
        ASSERT_EQ (whole.frames.getNumFrames(), length);
        EXPECT_NEAR (whole.frames.getSample (0, length / 3), expected.frames.getSample (0, length / 3), 1e-6);
    }
}

// A cut-off Ogg file gives the frames of its complete pages, like a cut-off
// WAV file; one cut before any complete audio page has nothing to give and
// must say so rather than pass as an empty file. A file that really holds no
// frames still loads as empty.
TEST_F (EncodedFiles, TruncatedOggVorbis)
{
    // Noise fills many pages; a one-second sine tone fits in one audio page.
    std::mt19937 random (7);
    std::uniform_real_distribution<double> noise (-0.4, 0.4);
    std::vector<std::vector<double>> noisy (2, std::vector<double> (numFrames));

    for (auto& channel : noisy)
        for (auto& s : channel)
            s = noise (random);

    auto noiseFile = encodeOgg ("noise", sampleRate, noisy);

    if (noiseFile.empty())
        GTEST_SKIP() << "oggenc is not installed";

    auto formats = makeFormatList();

    {
        auto bytes = readFile (noiseFile);
        auto full = formats.loadFileContent (toStream (bytes));
        ASSERT_EQ (full.frames.getNumFrames(), numFrames);

        auto cut = formats.loadFileContent (toStream (bytes.substr (0, bytes.size() / 2)));
        ASSERT_EQ (cut.frames.getNumChannels(), 2u);
        EXPECT_GT (cut.frames.getNumFrames(), numFrames / 4);
        EXPECT_LT (cut.frames.getNumFrames(), numFrames);
        EXPECT_EQ (cut.sampleRate, sampleRate);

        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < cut.frames.getNumFrames(); ++f)
                ASSERT_NEAR (cut.frames.getSample (c, f), full.frames.getSample (c, f), 1e-6) << "channel " << c << ", frame " << f;
    }

    {
        auto bytes = readFile (encode ("oggenc", "-Q -q 6 -o out.ogg source.wav", "out.ogg"));

        for (auto fraction : { 0.6, 0.9, 0.999 })
        {
            try
            {
                auto data = formats.loadFileContent (toStream (bytes.substr (0, static_cast<size_t> (bytes.size() * fraction))));
                ADD_FAILURE() << "a file cut at " << fraction << " loaded " << data.frames.getNumFrames() << " frames";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ (e.what(), "Cannot open file") << fraction;
            }
        }
    }

    {
        auto empty = formats.loadFileContent (toStream (readFile (encodeOgg ("empty", sampleRate, { {} }))));
        EXPECT_EQ (empty.frames.getNumChannels(), 0u);
        EXPECT_EQ (empty.frames.getNumFrames(), 0u);
        EXPECT_EQ (empty.sampleRate, 0.0);
    }
}

TEST_F (EncodedFiles, MP3Decodes)
{
    auto file = encode ("lame", "--quiet -b 192 source.wav out.mp3", "out.mp3");

    if (file.empty())
        GTEST_SKIP() << "lame is not installed";

    auto bytes = readFile (file);
    auto reader = makeFormatList().createReader (toStream (bytes));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getProperties().formatName, "MP3");
    EXPECT_EQ (reader->getProperties().numChannels, 2u);
    EXPECT_EQ (reader->getProperties().sampleRate, sampleRate);

    // With the encoder's gapless information the length is exact.
    EXPECT_EQ (reader->getProperties().numFrames, numFrames);

    auto data = reader->loadFileContent();
    ASSERT_EQ (data.frames.getNumFrames(), reader->getProperties().numFrames);
    EXPECT_LT (maxDifference (data, 1024), 0.025);   // in time: one frame off gives about 0.034

    checkDamagedCopiesFailCleanly (bytes);
}

TEST_F (EncodedFiles, ResamplingAnEncodedFile)
{
    auto file = encode ("flac", "-s -f -o out.flac source.wav", "out.flac");

    if (file.empty())
        GTEST_SKIP() << "flac is not installed";

    auto data = makeFormatList().loadFileContent (file.string(), 48000);
    EXPECT_EQ (data.sampleRate, 48000.0);
    EXPECT_EQ (data.frames.getNumFrames(), 48000u);
    EXPECT_EQ (data.frames.getNumChannels(), 2u);
}
