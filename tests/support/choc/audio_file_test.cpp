/*
 * Feeds in-memory WAV files to the audio readers and checks the decoded samples, the reported
 * properties and the exact error texts, then checks resampling on its own and as part of loading.
 * Each WAV is built from a layout description, wrapped in a string stream and passed to a format
 * list, which either hands back a reader or loads the whole content in one call. Failures inside
 * loading arrive as std::runtime_error, which loadError turns into a plain string for the
 * table-driven cases. The fuzz test at the end reuses the same path with damaged copies of valid
 * files.
 */
#include "audio_test_files.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat_FLAC.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_MP3.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_Ogg.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"
#include "choc/audio/choc_SincInterpolator.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace test_audio;
using choc::audio::AudioFileData;
using choc::audio::AudioFileFormatList;

namespace
{
    // The formats in the order the plug-in adds them.
    AudioFileFormatList makeFormatList()
    {
        // The order matters because the list tries its formats one after another. WAV comes last,
        // so a WAV file reaches its reader only after the three codec formats have refused it.
        AudioFileFormatList list;
        list.addFormat<choc::audio::OggAudioFileFormat<false>>();
        list.addFormat<choc::audio::MP3AudioFileFormat>();
        list.addFormat<choc::audio::FLACAudioFileFormat<false>>();
        list.addFormat<choc::audio::WAVAudioFileFormat<true>>();
        return list;
    }

    // Gives the text of the error a load throws, or an empty string when it succeeds. Only
    // std::runtime_error is caught, so another exception type escapes and fails the calling test.
    // A rate of 0 asks for no resampling, and the default frame limit equals 100 seconds at 48000
    // Hz.
    std::string loadError (const std::string& bytes, double rate = 0, uint32_t maxFrames = 4800000, uint32_t maxChannels = 16)
    {
        try
        {
            makeFormatList().loadFileContent (toStream (bytes), rate, maxFrames, maxChannels);
            return "";
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
    }
}

// Sends one signal through each sample encoding and compares the decoded values with the
// originals. The extensible rows repeat two of the encodings with the real format code moved into
// the sub-format field, so the reader has to look there to report the right depth.
TEST (WAVReading, SampleFormatsDecodeWithTheirScaling)
{
    // The tolerance is about one quantisation step of the encoding. Rounding to the nearest step
    // costs at most half of that, so a wrong scale such as 32768 in place of 32767 can still fit
    // within it; the exact scale is pinned by the next test.
    struct Case { const char* name; uint16_t code, bits; bool extensible; double tolerance; choc::audio::BitDepth depth; };

    const Case cases[] =
    {
        { "pcm8",          1,  8, false, 1.0 / 127,       choc::audio::BitDepth::int8 },
        { "pcm16",         1, 16, false, 1.0 / 32767,     choc::audio::BitDepth::int16 },
        { "pcm24",         1, 24, false, 1.0 / 8388607,   choc::audio::BitDepth::int24 },
        { "pcm32",         1, 32, false, 1e-7,            choc::audio::BitDepth::int32 },
        { "float32",       3, 32, false, 1e-7,            choc::audio::BitDepth::float32 },
        { "float64",       3, 64, false, 1e-7,            choc::audio::BitDepth::float64 },
        { "extensible24",  1, 24, true,  1.0 / 8388607,   choc::audio::BitDepth::int24 },
        { "extensibleF32", 3, 32, true,  1e-7,            choc::audio::BitDepth::float32 },
    };

    // makeSine shifts the phase from channel to channel, so swapped or duplicated channels would
    // show up in the comparison.
    auto samples = makeSine (2, 300, 0.01, 0.9);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WAVLayout layout;
        layout.formatCode = c.code;
        layout.bitsPerSample = c.bits;
        layout.extensible = c.extensible;
        layout.numChannels = 2;
        layout.sampleRate = 44100;

        // The format list is a temporary that is gone after this statement, while the reader is
        // used further down. A reader therefore has to work without the list that made it.
        auto reader = makeFormatList().createReader (toStream (makeWAV (layout, samples)));
        ASSERT_NE (reader, nullptr);
        auto& props = reader->getProperties();
        EXPECT_EQ (props.formatName, "WAV");
        EXPECT_EQ (props.sampleRate, 44100.0);
        EXPECT_EQ (props.numChannels, 2u);
        EXPECT_EQ (props.numFrames, 300u);
        EXPECT_EQ (props.bitDepth, c.depth);

        auto data = reader->loadFileContent();
        ASSERT_EQ (data.frames.getNumFrames(), 300u);

        // The extra 1e-7 leaves room for storing the result as a float, whose neighbouring values
        // near 0.9 are about 6e-8 apart.
        for (uint32_t ch = 0; ch < 2; ++ch)
            for (uint32_t f = 0; f < 300; ++f)
                ASSERT_NEAR (data.frames.getSample (ch, f), samples[ch][f], c.tolerance + 1e-7) << ch << "/" << f;
    }
}

// Pins the divisor to the largest positive value, 32767 for 16 bits and 127 for 8 bits. Full
// positive scale then gives exactly 1, and the lowest code falls slightly below -1 and must not be
// clipped.
TEST (WAVReading, IntegerExtremesUseTheSymmetricScale)
{
    WAVLayout layout;
    std::string bytes;
    appendLE (bytes, 0x8000, 2);   // -32768
    appendLE (bytes, 0x7fff, 2);   // 32767
    // The explicit length of 2 is needed because the first byte is zero, which would otherwise end
    // the string at once.
    bytes += std::string ("\x00\xff", 2);   // (8-bit would differ; this is 16-bit 0xff00 = -256)

    auto data = makeFormatList().loadFileContent (toStream (makeWAVFromBytes (layout, bytes)));
    ASSERT_EQ (data.frames.getNumFrames(), 3u);
    // -32768 / 32767 is -1.0000305.
    EXPECT_FLOAT_EQ (data.frames.getSample (0, 0), -1.0000305f);
    EXPECT_EQ (data.frames.getSample (0, 1), 1.0f);
    EXPECT_FLOAT_EQ (data.frames.getSample (0, 2), -256.0f / 32767.0f);

    WAVLayout eightBit;
    eightBit.bitsPerSample = 8;
    // 8-bit WAV samples are unsigned with 128 as the midpoint: 0 gives (0 - 128) / 127, 0x80 gives
    // 0 and 0xff gives 127 / 127.
    auto eight = makeFormatList().loadFileContent (toStream (makeWAVFromBytes (eightBit, std::string ("\x00\x80\xff", 3))));
    EXPECT_FLOAT_EQ (eight.frames.getSample (0, 0), -128.0f / 127.0f);
    EXPECT_EQ (eight.frames.getSample (0, 1), 0.0f);
    EXPECT_EQ (eight.frames.getSample (0, 2), 1.0f);
}

// Each variant switches on a single layout feature, so a failure points at that feature. The
// samples must come out the same whatever the chunk arrangement.
TEST (WAVReading, ChunkLayoutsAndRF64)
{
    auto samples = makeSine (1, 50, 0.05);

    for (int variant = 0; variant < 3; ++variant)
    {
        SCOPED_TRACE (variant);
        WAVLayout layout;
        // The extra chunk holds 3 bytes plus a pad byte. A reader that skipped only the stated 3
        // would look for the next chunk one byte too early.
        layout.extraChunkFirst = variant == 0;
        layout.dataBeforeFormat = variant == 1;
        // In this form the data chunk's own size field holds 0xffffffff, so the true length has to
        // come from the ds64 chunk.
        layout.rf64 = variant == 2;

        auto data = makeFormatList().loadFileContent (toStream (makeWAV (layout, samples)));
        ASSERT_EQ (data.frames.getNumFrames(), 50u);
        EXPECT_EQ (data.sampleRate, 48000.0);
        // The files are 16-bit, where rounding costs at most about 1.5e-5, well inside this
        // tolerance.
        EXPECT_NEAR (data.frames.getSample (0, 10), samples[0][10], 1e-4);
    }
}

// Reads across the end of a 10-frame file. The call still succeeds, and the part of the
// destination beyond the last frame is filled with silence.
TEST (WAVReading, ReadFramesAtAnyPositionZeroFillsPastTheEnd)
{
    WAVLayout layout;
    layout.numChannels = 2;
    std::vector<std::vector<double>> samples (2, std::vector<double> (10));

    for (int f = 0; f < 10; ++f)
    {
        // Each frame has its own value and the channels have opposite signs, so a wrong position
        // or channel gives a visibly different number.
        samples[0][f] = f / 16.0;
        samples[1][f] = -f / 16.0;
    }

    auto reader = makeFormatList().createReader (toStream (makeWAV (layout, samples)));
    ASSERT_NE (reader, nullptr);

    choc::buffer::ChannelArrayBuffer<double> out (2, 6);
    out.getView().getChannel (0).clear();
    // Six frames from position 7 cover file frames 7, 8 and 9 in output frames 0 to 2. Output
    // frames 3 to 5 lie past the end and must read as zero.
    ASSERT_TRUE (reader->readFrames (7, out.getView()));
    EXPECT_NEAR (out.getSample (0, 0), 7 / 16.0, 1e-4);
    EXPECT_NEAR (out.getSample (1, 2), -9 / 16.0, 1e-4);
    EXPECT_EQ (out.getSample (0, 3), 0.0);
    EXPECT_EQ (out.getSample (1, 5), 0.0);

    // The destination must have as many channels as the file. A mismatch is reported by the return
    // value, with no attempt to mix or drop channels.
    choc::buffer::ChannelArrayBuffer<float> wrongChannels (1, 4);
    EXPECT_FALSE (reader->readFrames (0, wrongChannels.getView()));
}

// A data chunk whose stated size runs past the end of the file keeps the
// frames that are there, and a trailing partial frame is dropped.
TEST (WAVReading, TruncatedDataKeepsTheWholeFramesPresent)
{
    WAVLayout layout;
    layout.numChannels = 2;
    auto bytes = makeWAV (layout, makeSine (2, 100, 0.01));
    // A frame is 4 bytes, so the 400 data bytes shrink by 161 to 239. That is 59 whole frames and
    // 3 bytes of a sixtieth, while the header still claims 400.
    bytes.resize (bytes.size() - 2 * 2 * 40 - 1);   // 40 frames and one byte short

    auto data = makeFormatList().loadFileContent (toStream (bytes));
    EXPECT_EQ (data.frames.getNumFrames(), 59u);
    EXPECT_EQ (data.frames.getNumChannels(), 2u);
}

// Covers streams that are not audio, cut headers and format fields the reader refuses. These share
// one message, since to the caller a file that no format accepts simply cannot be opened.
TEST (AudioFileLoading, ErrorsHaveTheDocumentedTexts)
{
    WAVLayout layout;
    auto good = makeWAV (layout, makeSine (1, 8, 0.1));

    WAVLayout zeroRate;
    zeroRate.sampleRate = 0;

    WAVLayout adpcm;
    adpcm.formatCode = 2;

    // This layout needs ready-made bytes, because encodeSamples writes a 64-bit value for any
    // float size other than 32.
    WAVLayout oddFloat;
    oddFloat.formatCode = 3;
    oddFloat.bitsPerSample = 24;

    // PCM sizes other than whole bytes, plain and extensible.
    auto oddPCM = [] (uint16_t bits, bool extensible)
    {
        // The block align written for these files is rounded down to whole bytes, giving 0 for 7
        // bits, 1 for 12 and 2 for 20. The 7-bit case shows that a block align of 0 does not
        // rescue an unusable sample size.
        WAVLayout layout;
        layout.bitsPerSample = bits;
        layout.extensible = extensible;
        return makeWAVFromBytes (layout, std::string (16, '\x40'));
    };

    // The block-align field sits at byte 32 of a plain file.
    auto withBlockAlign = [&] (uint16_t value)
    {
        // Offset 32 is the 12-byte file header, the 8-byte chunk header and the 12 bytes of format
        // code, channel count, rate and byte rate. The valid value here is 2, one 16-bit sample.
        auto bytes = good;
        bytes[32] = static_cast<char> (value & 0xff);
        bytes[33] = static_cast<char> (value >> 8);
        return bytes;
    };

    // An empty error text means that the file must load.
    struct Case { const char* name; std::string bytes; const char* error; };

    // Length 12 leaves only the file header, and length 30 stops 10 bytes into the 16-byte fmt
    // content. A block align of 1 cannot hold a 16-bit sample and is refused, while 0 is accepted
    // and the frames are taken as packed.
    const Case cases[] =
    {
        { "empty stream",         "",                                     "Cannot open file" },
        { "not audio",            "this is just some text, not audio",   "Cannot open file" },
        { "header only",          good.substr (0, 12),                    "Cannot open file" },
        { "cut inside fmt",       good.substr (0, 30),                    "Cannot open file" },
        { "sample rate 0",        makeWAV (zeroRate, makeSine (1, 8, 0.1)), "Cannot open file" },
        { "compressed format",    makeWAV (adpcm, makeSine (1, 8, 0.1)),  "Cannot open file" },
        { "24-bit float",         makeWAVFromBytes (oddFloat, std::string (12, '\0')), "Cannot open file" },
        { "7-bit PCM",            oddPCM (7, false),                      "Cannot open file" },
        { "12-bit PCM",           oddPCM (12, false),                     "Cannot open file" },
        { "20-bit PCM",           oddPCM (20, false),                     "Cannot open file" },
        { "40-bit PCM",           oddPCM (40, false),                     "Cannot open file" },
        { "7-bit extensible",     oddPCM (7, true),                       "Cannot open file" },
        { "magic only",           "fLaC",                                 "Cannot open file" },
        { "ogg magic only",       "OggS and nothing valid after it",      "Cannot open file" },
        { "block align too small", withBlockAlign (1),                    "Cannot open file" },
        { "block align 0: packed", withBlockAlign (0),                    "" },
        { "valid",                good,                                   "" },
    };

    for (auto& c : cases)
        EXPECT_EQ (loadError (c.bytes), c.error) << c.name;

    // A null stream is an error when loading but only a null result when asking for a reader. A
    // path that cannot be opened gives a null reader too.
    EXPECT_THROW (makeFormatList().loadFileContent (std::shared_ptr<std::istream>()), std::runtime_error);
    EXPECT_EQ (makeFormatList().createReader (std::shared_ptr<std::istream>()), nullptr);
    EXPECT_EQ (makeFormatList().createReader (std::string ("/nonexistent/file.wav")), nullptr);
}

// Both limits are inclusive: a file exactly at the limit loads, and one more channel or frame is
// refused.
TEST (AudioFileLoading, ChannelAndFrameLimits)
{
    auto silentWAV = [] (uint32_t channels, uint32_t frames)
    {
        WAVLayout layout;
        layout.bitsPerSample = 8;
        layout.numChannels = channels;
        // With 8-bit samples one byte is one sample, so the data size is channels times frames,
        // and 0x80 is silence. Widening before the multiplication keeps it out of 32-bit
        // arithmetic.
        return makeWAVFromBytes (layout, std::string (static_cast<size_t> (channels) * frames, '\x80'));
    };

    EXPECT_EQ (loadError (silentWAV (16, 10)), "");
    EXPECT_EQ (loadError (silentWAV (17, 10)), "File contains too many channels");
    EXPECT_EQ (loadError (silentWAV (3, 10), 0, 100, 2), "File contains too many channels");

    EXPECT_EQ (loadError (silentWAV (1, 4800000)), "");
    EXPECT_EQ (loadError (silentWAV (1, 4800001)), "File is too long");
    // This file breaks both limits, so the message shows which one is tested first.
    EXPECT_EQ (loadError (silentWAV (17, 101), 0, 100), "File is too long");   // length is checked first

    auto data = makeFormatList().loadFileContent (toStream (silentWAV (16, 10)));
    EXPECT_EQ (data.frames.getNumChannels(), 16u);
    EXPECT_EQ (data.frames.getNumFrames(), 10u);
    EXPECT_EQ (data.sampleRate, 48000.0);
}

// A valid header with no audio is not an error. The result stays empty with a rate of 0, even
// though a target rate was given.
TEST (AudioFileLoading, AFileWithoutFramesGivesAnEmptyResult)
{
    WAVLayout layout;
    layout.numChannels = 2;
    auto data = makeFormatList().loadFileContent (toStream (makeWAVFromBytes (layout, "")), 44100);
    EXPECT_EQ (data.frames.getNumChannels(), 0u);
    EXPECT_EQ (data.frames.getNumFrames(), 0u);
    EXPECT_EQ (data.sampleRate, 0.0);
}

TEST (AudioFileLoading, FormatListTriesFormatsInOrderAndRewinds)
{
    struct Refusing : public choc::audio::AudioFileFormat
    {
        // The list takes ownership of the format, so the count lives in the test and is reached
        // through this pointer. The integer has to outlive the calls made through the list.
        int* calls;
        bool throws;
        Refusing (int* c, bool t) : calls (c), throws (t) {}
        std::string getFormatName() override { return "X"; }
        std::string getFileSuffixes() override { return "x"; }
        uint32_t getMaximumNumChannels() override { return 1; }
        bool canWrite() override { return false; }

        std::unique_ptr<choc::audio::AudioFileReader> createReader (std::shared_ptr<std::istream> s) override
        {
            ++*calls;
            char junk[7];
            s->read (junk, sizeof (junk));   // moves the stream on before refusing
            if (throws) throw std::runtime_error ("x");
            return {};
        }
    };

    auto wav = makeWAV (WAVLayout(), makeSine (1, 20, 0.1));
    int calls = 0;

    AudioFileFormatList list;
    list.addFormat (std::make_unique<Refusing> (&calls, false));
    list.addFormat<choc::audio::WAVAudioFileFormat<false>>();

    // The stream need not start at 0: the reader starts where the stream is.
    auto stream = std::make_shared<std::istringstream> ("prefix" + wav);
    // Position 6 is the first byte after the prefix. The refusing format leaves the stream at 13,
    // so the WAV reader succeeds only if the list goes back to 6, not to 0.
    stream->seekg (6);
    auto reader = list.createReader (stream);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getProperties().numFrames, 20u);
    EXPECT_EQ (calls, 1);

    // A format that throws ends the search with no reader.
    AudioFileFormatList throwing;
    throwing.addFormat (std::make_unique<Refusing> (&calls, true));
    throwing.addFormat<choc::audio::WAVAudioFileFormat<false>>();
    // The WAV format behind the throwing one would accept this stream, so a null result proves
    // that the search stopped. The exception itself does not reach the caller.
    EXPECT_EQ (throwing.createReader (toStream (wav)), nullptr);

    // The codec readers refuse a WAV file, so the full list finds the WAV reader.
    EXPECT_EQ (makeFormatList().createReader (toStream (wav))->getProperties().formatName, "WAV");
}

//==============================================================================
TEST (Resampling, FrameCountRateAndLimits)
{
    // Only the length and rate matter in this test, so no samples are written into the buffer.
    auto make = [] (uint32_t frames, double rate)
    {
        AudioFileData d;
        d.frames = choc::buffer::ChannelArrayBuffer<float> (1, frames);
        d.sampleRate = rate;
        return d;
    };

    auto d = make (1000, 48000);
    d.resample (44100);
    // 1000 * 44100 / 48000 is 918.75, which rounds to 919.
    EXPECT_EQ (d.frames.getNumFrames(), 919u);
    EXPECT_EQ (d.sampleRate, 44100.0);

    // A maxFrames of 0 means no limit. For rows with an error, expectedFrames is the original
    // count, because a refused resample must leave the data as it was.
    struct Case { double from, to; uint32_t frames, maxFrames; const char* error; uint32_t expectedFrames; };

    // Doubling 100 frames gives 200, so a limit of 199 fails and 200 passes. Three frames at 48000
    // / 44100 come to 3.27 and round to 3, and 10 frames at 1 / 64 come to 0.16, where the minimum
    // of one frame applies.
    const Case cases[] =
    {
        { 1000, 64000,   10, 0, "", 640 },                                   // exactly 64x
        { 64000, 1000, 6400, 0, "", 100 },                                   // exactly 1/64
        { 1000, 64001,   10, 0, "Resampling ratio is out-of-range", 10 },
        { 64000, 999,  6400, 0, "Resampling ratio is out-of-range", 6400 },
        { 44100, 88200, 100, 199, "File too long", 100 },
        { 44100, 88200, 100, 200, "", 200 },
        { 44100, 48000,   3, 0, "", 3 },           // the count rounds back to 3; the rate still changes
        { 44100, 44100.5, 10, 0, "", 10 },         // within 1 Hz: the rate still becomes the target
        { 64000, 1000,   10, 0, "", 1 },           // rounds to 0 frames: one is kept
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.from) + " -> " + std::to_string (c.to));
        auto data = make (c.frames, c.from);
        std::string error;

        try { data.resample (c.to, c.maxFrames); }
        catch (const std::runtime_error& e) { error = e.what(); }

        EXPECT_EQ (error, c.error);
        EXPECT_EQ (data.frames.getNumFrames(), c.expectedFrames);
        // After success the rate is exactly the requested one, even when the frame count did not
        // change. After a failure it is still the source rate.
        EXPECT_EQ (data.sampleRate, error.empty() ? c.to : c.from);
    }

    // A zero, negative or equal target rate leaves the data alone and raises no error.
    auto unchanged = make (10, 44100);
    unchanged.resample (0);
    unchanged.resample (-5);
    unchanged.resample (44100);
    EXPECT_EQ (unchanged.sampleRate, 44100.0);
    EXPECT_EQ (unchanged.frames.getNumFrames(), 10u);
}

TEST (Resampling, LoadFileContentResamplesToTheTargetRate)
{
    WAVLayout layout;   // one channel at 48000
    auto data = makeFormatList().loadFileContent (toStream (makeWAV (layout, makeSine (1, 4800, 1000.0 / 48000))), 44100);
    EXPECT_EQ (data.sampleRate, 44100.0);
    // 4800 * 44100 / 48000 is exactly 4410.
    EXPECT_EQ (data.frames.getNumFrames(), 4410u);

    // The resampled data keeps within the frame limit.
    EXPECT_EQ (loadError (makeWAV (layout, makeSine (1, 100, 0.01)), 96000, 150), "File too long");
    // The ratio of 65 is just beyond the limit of 64, and the resampler's own message passes
    // through loading unchanged.
    EXPECT_EQ (loadError (makeWAV (layout, makeSine (1, 100, 0.01)), 48000 * 65.0), "Resampling ratio is out-of-range");
}

// A tone well inside both bands survives resampling up and down; a tone above
// the new Nyquist frequency is removed when shrinking.
TEST (Resampling, SincInterpolationKeepsInBandTonesAndRemovesAliases)
{
    // Resamples a sine of amplitude 0.5 and returns the largest difference from the ideal sine at
    // the new length. The highest output level goes to peakOut, which is what counts when the tone
    // should vanish.
    auto toneError = [] (uint32_t sourceFrames, uint32_t destFrames, double cyclesPerSourceFrame, double& peakOut)
    {
        choc::buffer::ChannelArrayBuffer<float> source (1, sourceFrames), dest (1, destFrames);
        const double pi = 3.141592653589793;

        for (uint32_t i = 0; i < sourceFrames; ++i)
            source.getSample (0, i) = static_cast<float> (0.5 * std::sin (2 * pi * cyclesPerSourceFrame * i));

        choc::interpolation::sincInterpolate<choc::buffer::ChannelArrayView<float>, choc::buffer::ChannelArrayView<float>, 10>
            (dest.getView(), source.getView());

        double maxError = 0;
        peakOut = 0;
        // The tone keeps its total number of cycles while the frame count changes: 0.02 over 4410
        // frames becomes 0.018375 over 4800.
        const double cyclesPerDestFrame = cyclesPerSourceFrame * sourceFrames / destFrames;

        // Near the ends the interpolator has no source frames on one side, so an eighth is skipped
        // at each end. For 4800 frames, 600 to 4199 are compared.
        for (uint32_t i = destFrames / 8; i < destFrames - destFrames / 8; ++i)   // away from the edges
        {
            double expected = 0.5 * std::sin (2 * pi * cyclesPerDestFrame * i);
            maxError = std::max (maxError, std::abs (dest.getSample (0, i) - expected));
            peakOut = std::max (peakOut, static_cast<double> (std::abs (dest.getSample (0, i))));
        }

        return maxError;
    };

    double peak = 0;
    EXPECT_LT (toneError (4410, 4800, 0.02, peak), 0.01);   // up
    EXPECT_LT (toneError (4800, 4410, 0.02, peak), 0.01);   // down
    // With equal lengths the result must match to float precision, far tighter than the filtered
    // cases.
    EXPECT_LT (toneError (1000, 1000, 0.02, peak), 1e-7);   // copy

    // 0.4 cycles per source frame is above the Nyquist limit of a half-length result.
    toneError (2000, 1000, 0.4, peak);
    // Halving the length turns 0.4 cycles per frame into 0.8, above the limit of 0.5. Without
    // filtering it would fold back as a tone near the original level of 0.5, so the peak must stay
    // below a tenth of that.
    EXPECT_LT (peak, 0.05);

    // Extra destination channels are cleared.
    choc::buffer::ChannelArrayBuffer<float> src (1, 10), dst (2, 20);
    // A non-zero marker in a channel the source lacks, so that the later zero can only come from
    // clearing.
    dst.getSample (1, 3) = 5.0f;
    choc::interpolation::sincInterpolate (dst.getView(), src.getView());
    EXPECT_EQ (dst.getSample (1, 3), 0.0f);
}

//==============================================================================
// Random mutations of valid WAV files must give data or a documented error,
// never a crash, a hang or an unexpected exception. Bounded by iterations.
TEST (WAVReading, FuzzedFilesFailCleanly)
{
    // The seeds cover four PCM sizes and an RF64 file with an extensible header, so mutations
    // start from several paths through the parser.
    std::vector<std::string> seeds;

    for (auto bits : { 8, 16, 24, 32 })
    {
        WAVLayout layout;
        layout.bitsPerSample = static_cast<uint16_t> (bits);
        layout.numChannels = 2;
        seeds.push_back (makeWAV (layout, makeSine (2, 64, 0.02)));
    }

    WAVLayout rf64;
    rf64.rf64 = true;
    rf64.extensible = true;
    seeds.push_back (makeWAV (rf64, makeSine (1, 64, 0.02)));

    // With a target rate of 0 no resampling takes place, so its messages are left out and would
    // fail the test.
    const std::string allowed[] = { "Cannot open file", "File is too long", "File contains too many channels",
                                    "Failed to read from file" };
    // The fixed seed makes each run produce the same files, so a failure can be repeated.
    std::mt19937 random (12345);
    auto formats = makeFormatList();
    int loaded = 0, refused = 0;

    for (int iteration = 0; iteration < 40000; ++iteration)
    {
        auto bytes = seeds[random() % seeds.size()];
        auto mutations = 1 + random() % 4;

        for (uint32_t m = 0; m < mutations; ++m)
        {
            switch (random() % 5)
            {
                case 0:  bytes[random() % bytes.size()] ^= static_cast<char> (1 << (random() % 8)); break;
                case 1:  bytes[random() % bytes.size()] = static_cast<char> (random()); break;
                // The new length is below the current one and may be 0.
                case 2:  bytes.resize (random() % bytes.size()); break;
                case 3:  // corrupt a header field (the first 48 bytes hold every size and format field)
                {
                    // An earlier mutation may have left fewer than 48 bytes, so both the start and
                    // the four-byte run are held within the string.
                    auto pos = random() % std::min<size_t> (48, bytes.size());
                    for (int i = 0; i < 4 && pos + i < bytes.size(); ++i)
                        bytes[pos + i] = static_cast<char> (random() % 2 ? 0xff : random());
                    break;
                }
                // Inserting 1 to 9 bytes shifts everything behind them, which puts later chunk
                // headers at unexpected offsets.
                default: bytes.insert (random() % bytes.size(), std::string (1 + random() % 9, static_cast<char> (random()))); break;
            }

            // The next mutation takes a remainder by the size, which would divide by zero on an
            // empty string.
            if (bytes.empty())
                bytes = "R";
        }

        try
        {
            // The limits bound what a corrupt size field can make the loader return, and the
            // assertions below check that they hold.
            auto data = formats.loadFileContent (toStream (bytes), 0, 100000, 16);
            ASSERT_LE (data.frames.getNumChannels(), 16u);
            ASSERT_LE (data.frames.getNumFrames(), 100000u);
            ++loaded;
        }
        catch (const std::runtime_error& e)
        {
            // Comparing as std::string matches the text itself, not the pointer returned by
            // what().
            ASSERT_NE (std::find (std::begin (allowed), std::end (allowed), std::string (e.what())), std::end (allowed)) << e.what();
            ++refused;
        }
    }

    // Both outcomes must occur, otherwise the loop would have exercised only one side of the
    // reader.
    EXPECT_GT (loaded, 0);
    EXPECT_GT (refused, 0);
}
