/*
 * Checks when a string in a patch manifest's externals turns into an audio value and when it stays
 * a string. The test signal comes from a formula: it is written out as WAV bytes, and the decoded
 * floats are compared with the same formula. Fixture puts the files and a manifest in a temporary
 * folder and resolves externals by name, as a patch would. errorFor skips the manifest and decodes
 * from memory, because the resolver hands back the original string on failure and so hides the
 * error text.
 */
#include "patch/orlo_AudioFileValues.h"
#include "test_files.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

using orlo::ExternalVariable;
using orlo::PatchManifest;

namespace
{
    // The 16-bit sample that the test files hold for channel c of frame f.
    int16_t testSample (uint32_t channel, uint32_t frame)
    {
        // Each channel has its own frequency and offset, so a swapped or dropped channel shows: at
        // frame 0, channel 0 gives 0 and channel 1 gives 100. The peak for channel 16, the highest
        // used here, is 21600, which still fits 16 bits.
        return static_cast<int16_t> (std::lround (20000.0 * std::sin (0.01 * frame * (channel + 1)) + 100.0 * channel));
    }

    // Builds a PCM WAV in memory, with a header of exactly 44 bytes followed by interleaved
    // frames. The tests that cut the string short depend on that layout.
    std::string makeWAV (uint32_t numChannels, uint32_t sampleRate, uint32_t numFrames)
    {
        std::string data;
        // Shifting writes the low byte first whatever the machine's byte order, as RIFF requires:
        // 44100 (0xAC44) becomes 44 AC 00 00.
        auto put32 = [&data] (uint32_t v) { for (int i = 0; i < 4; ++i) data += static_cast<char> ((v >> (8 * i)) & 0xff); };
        auto put16 = [&data] (uint32_t v) { for (int i = 0; i < 2; ++i) data += static_cast<char> ((v >> (8 * i)) & 0xff); };

        const uint32_t dataSize = numChannels * numFrames * 2;
        // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8
        // for the data chunk's header make 36.
        data += "RIFF"; put32 (36 + dataSize); data += "WAVE";
        data += "fmt "; put32 (16); put16 (1); put16 (numChannels); put32 (sampleRate);
        put32 (sampleRate * numChannels * 2); put16 (numChannels * 2); put16 (16);
        data += "data"; put32 (dataSize);

        for (uint32_t f = 0; f < numFrames; ++f)
            for (uint32_t c = 0; c < numChannels; ++c)
                put16 (static_cast<uint16_t> (testSample (c, f)));

        return data;
    }

    bool run (const std::string& command)
    {
        // The shell also returns non-zero when the program is not installed, so a missing encoder
        // and a failed one both give false.
        return std::system ((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    struct Fixture
    {
        Fixture()
        {
            folder.write ("mono.wav", makeWAV (1, 48000, 1000));
            stereo = folder.write ("stereo.wav", makeWAV (2, 44100, 4410));
            folder.write ("notes.txt", "this is not audio");

            folder.write ("p.orlopatch", R"({
                "OrloVersion": 1, "ID": "com.example.audio", "name": "Audio", "version": "1",
                "externals": {
                    "mono": "mono.wav",
                    "stereo": "stereo.wav",
                    "flac": "stereo.flac",
                    "ogg": "stereo.ogg",
                    "mp3": "stereo.mp3",
                    "text": "notes.txt",
                    "missing": "missing.wav",
                    "list": ["mono.wav", ["stereo.wav"], 3],
                    "object": { "a": "missing.wav", "b": "mono.wav", "n": true, "v": null },
                    "number": 42,
                    "outside": "../mono.wav"
                }
            })");

            // The reader functions must come before reload(), which is given no path and has to
            // fetch the manifest through them.
            manifest.createFileReaderFunctions (folder.path / "p.orlopatch");
            manifest.reload();
        }

        // Looks the name up as a patch's external variable would be. Without annotationJSON the
        // variable keeps its default annotation.
        choc::value::Value resolve (const char* name, const char* annotationJSON = nullptr)
        {
            ExternalVariable v;
            v.name = name;
            if (annotationJSON != nullptr)
                v.annotation = choc::json::parse (annotationJSON);

            return manifest.createExternalResolverFunction() (v);
        }

        // Members are destroyed in reverse order, so the manifest goes before the folder that its
        // reader functions use.
        TempFolder folder;
        std::filesystem::path stereo;
        PatchManifest manifest;
    };

    // Checks the shape of the value, not its samples. A failed ASSERT here leaves just this
    // helper, so the calling test still runs on. An empty file fails too, since frames[0] is
    // needed to see the frame type.
    void expectAudioFile (const choc::value::ValueView& v, uint32_t numChannels, double sampleRate)
    {
        ASSERT_TRUE (v.isObjectWithClassName ("AudioFile"));
        EXPECT_EQ (v.getObjectMemberAt (0).name, "frames");
        EXPECT_EQ (v.getObjectMemberAt (1).name, "sampleRate");
        EXPECT_TRUE (v["sampleRate"].isFloat64());
        EXPECT_EQ (v["sampleRate"].getFloat64(), sampleRate);

        auto frames = v["frames"];
        ASSERT_TRUE (frames.isArray());
        ASSERT_GT (frames.size(), 0u);
        EXPECT_TRUE (frames[0].isVector());
        EXPECT_EQ (frames[0].size(), numChannels);
        EXPECT_TRUE (frames[0][0].isFloat32());
    }

    // Decodes fileContent with the WAV format alone and returns the error text, empty on success.
    // Small limits can be passed in, so the boundary cases need no huge files.
    std::string errorFor (const std::string& fileContent, uint32_t maxChannels, uint64_t maxFrames, const char* annotation = "{}")
    {
        choc::audio::AudioFileFormatList formats;
        formats.addFormat<choc::audio::WAVAudioFileFormat<true>>();
        choc::value::Value result;
        auto error = orlo::readAudioFileAsValue (result, formats, std::make_shared<std::istringstream> (fileContent),
                                                 choc::json::parse (annotation), maxChannels, maxFrames);
        // A result must be present exactly when there is no error; this is checked on each call,
        // whatever the caller expects.
        EXPECT_EQ (result.isVoid(), ! error.empty());
        return error;
    }
}

TEST (AudioFileValues, AWAVExternalBecomesAnAudioFile)
{
    Fixture f;
    auto mono = f.resolve ("mono");
    expectAudioFile (mono, 1, 48000);

    auto frames = mono["frames"];
    ASSERT_EQ (frames.size(), 1000u);

    for (uint32_t i : { 0u, 1u, 500u, 999u })
        EXPECT_NEAR (frames[i][0].getFloat32(), testSample (0, i) / 32767.0f, 1e-6f) << i;

    auto stereo = f.resolve ("stereo");
    expectAudioFile (stereo, 2, 44100);
    ASSERT_EQ (stereo["frames"].size(), 4410u);
    EXPECT_NEAR (stereo["frames"][300][1].getFloat32(), testSample (1, 300) / 32767.0f, 1e-6f);
}

TEST (AudioFileValues, AnnotationsResampleAndPickAChannel)
{
    Fixture f;

    auto resampled = f.resolve ("mono", R"({"resample": 44100})");
    expectAudioFile (resampled, 1, 44100);
    // 1000 * 44100 / 48000 is 918.75, so the new length is not rounded down.
    EXPECT_EQ (resampled["frames"].size(), 919u);

    auto second = f.resolve ("stereo", R"({"sourceChannel": 1})");
    expectAudioFile (second, 1, 44100);
    EXPECT_NEAR (second["frames"][300][0].getFloat32(), testSample (1, 300) / 32767.0f, 1e-6f);

    // The channel index has to be an integer: 1.0 is ignored and both channels stay, where 1 would
    // pick the second.
    auto floatChannelIgnored = f.resolve ("stereo", R"({"sourceChannel": 1.0})");
    expectAudioFile (floatChannelIgnored, 2, 44100);

    // 4294967297 is 2^32 + 1, which would become the valid channel 1 if it were cut to 32 bits
    // before the range check.
    for (auto annotation : { R"({"sourceChannel": 2})", R"({"sourceChannel": -1})", R"({"sourceChannel": 4294967297})" })
    {
        auto kept = f.resolve ("stereo", annotation);
        ASSERT_TRUE (kept.isString()) << annotation;
        EXPECT_EQ (kept.getString(), "stereo.wav");
        EXPECT_EQ (errorFor (makeWAV (2, 44100, 10), 16, 100, annotation), "sourceChannel index is out-of-range") << annotation;
    }

    // The ratio is refused here, not the length: 1000 frames at about 83 times the rate are some
    // 83,000, far below the 4,800,000 allowed. A negative rate is no error and leaves the file at
    // 48000.
    EXPECT_EQ (errorFor (makeWAV (1, 48000, 1000), 16, 4800000, R"({"resample": 4000000})"), "Resampling ratio is out-of-range");
    expectAudioFile (f.resolve ("mono", R"({"resample": -5})"), 1, 48000);
}

TEST (AudioFileValues, FLACOggAndMP3FilesAreDecodedToo)
{
    Fixture f;
    auto wav = f.stereo.string();
    auto folder = f.folder.path;

    // The encoded files do not exist when the fixture loads the manifest. That works because an
    // external's file is read when it is resolved.
    if (! run ("flac -s -f -o '" + (folder / "stereo.flac").string() + "' '" + wav + "'")
         || ! run ("oggenc -Q -o '" + (folder / "stereo.ogg").string() + "' '" + wav + "'")
         || ! run ("lame --quiet '" + wav + "' '" + (folder / "stereo.mp3").string() + "'"))
        GTEST_SKIP() << "the flac, oggenc and lame encoders are needed for this test";

    auto flac = f.resolve ("flac");
    expectAudioFile (flac, 2, 44100);
    ASSERT_EQ (flac["frames"].size(), 4410u);
    // The tolerance is about three 16-bit steps, which leaves room for a decoder that scales by
    // 32768 instead of 32767.
    for (uint32_t i : { 0u, 1234u, 4409u })
        EXPECT_NEAR (flac["frames"][i][1].getFloat32(), testSample (1, i) / 32767.0f, 1e-4f);   // lossless

    auto ogg = f.resolve ("ogg");
    expectAudioFile (ogg, 2, 44100);
    EXPECT_EQ (ogg["frames"].size(), 4410u);

    auto mp3 = f.resolve ("mp3");
    expectAudioFile (mp3, 2, 44100);
    // MP3 codes fixed-size frames and pads the ends, so the decoded length may exceed the 4410
    // frames put in.
    EXPECT_GE (mp3["frames"].size(), 4410u);

    auto oneChannel = f.resolve ("ogg", R"({"sourceChannel": 0})");
    expectAudioFile (oneChannel, 1, 44100);
}

TEST (AudioFileValues, StringsThatNameNoAudioStayStrings)
{
    Fixture f;

    for (auto [name, text] : { std::pair { "text", "notes.txt" }, std::pair { "missing", "missing.wav" },
                               std::pair { "outside", "../mono.wav" } })
    {
        auto v = f.resolve (name);
        ASSERT_TRUE (v.isString()) << name;
        EXPECT_EQ (v.getString(), text);
    }

    EXPECT_TRUE (f.resolve ("unlisted").isVoid());
    EXPECT_EQ (f.resolve ("number").getWithDefault<int> (0), 42);

    // Arrays are resolved element by element and at any depth shown here, while the number 3
    // passes through unchanged.
    auto list = f.resolve ("list");
    ASSERT_TRUE (list.isArray());
    ASSERT_EQ (list.size(), 3u);
    expectAudioFile (list[0], 1, 48000);
    ASSERT_TRUE (list[1].isArray());
    expectAudioFile (list[1][0], 2, 44100);
    EXPECT_EQ (list[2].getWithDefault<int> (0), 3);

    auto object = f.resolve ("object");
    ASSERT_TRUE (object.isObject());
    EXPECT_EQ (object["a"].getString(), "missing.wav");
    expectAudioFile (object["b"], 1, 48000);
    EXPECT_TRUE (object["n"].getBool());
    // A null member must survive as a void one; checking the value alone would not show that the
    // name was kept.
    EXPECT_TRUE (object.hasObjectMember ("v"));
    EXPECT_TRUE (object["v"].isVoid());

    EXPECT_EQ (errorFor ("this is not audio", 16, 100), "Cannot open file");
    // 30 bytes end inside the fmt chunk, whose 16-byte body starts at byte 20.
    EXPECT_FALSE (errorFor (makeWAV (2, 44100, 100).substr (0, 30), 16, 100).empty());   // a cut-off header
    // 60 bytes hold the header and 4 of the 100 stereo frames it promises. Either outcome is
    // accepted, as long as nothing is thrown and errorFor's own check holds.
    EXPECT_NO_THROW (errorFor (makeWAV (2, 44100, 100).substr (0, 60), 16, 100));         // cut-off data
}

TEST (AudioFileValues, ChannelAndFrameLimits)
{
    // Both limits are inclusive: 16 channels and 1000 frames pass, and one more of either fails.
    EXPECT_EQ (errorFor (makeWAV (16, 8000, 10), 16, 1000), "");
    EXPECT_EQ (errorFor (makeWAV (17, 8000, 10), 16, 1000), "File contains too many channels");
    EXPECT_EQ (errorFor (makeWAV (1, 8000, 1000), 16, 1000), "");
    EXPECT_EQ (errorFor (makeWAV (1, 8000, 1001), 16, 1000), "File is too long");
    EXPECT_EQ (orlo::maxAudioFileChannels, 16u);
    EXPECT_EQ (orlo::maxAudioFileFrames, 4800000u);

    // At the real limit a whole file becomes a value: 4,800,000 frames, but not one more.
    TempFolder folder;
    folder.write ("longest.wav", makeWAV (1, 48000, 4800000));
    folder.write ("too-long.wav", makeWAV (1, 48000, 4800001));
    PatchManifest m;
    // No manifest is written or loaded here; the path serves to locate the folder for the reader
    // functions.
    m.createFileReaderFunctions (folder.path / "p.orlopatch");

    auto longest = orlo::readManifestResourceAsAudioData (m, "longest.wav", {});
    expectAudioFile (longest, 1, 48000);
    EXPECT_EQ (longest["frames"].size(), 4800000u);
    EXPECT_EQ (longest["frames"][4799999][0].getFloat32(), testSample (0, 4799999) / 32767.0f);
    EXPECT_TRUE (orlo::readManifestResourceAsAudioData (m, "too-long.wav", {}).isVoid());
}

TEST (AudioFileValues, ManifestsWithoutExternalsOrFileFunctions)
{
    // The last case is not even an object at the top level. Each must act like an empty list of
    // externals, not throw.
    for (auto json : { R"({"OrloVersion": 1})", R"({"externals": [1, 2]})", R"({"externals": "mono.wav"})", "[1]" })
    {
        PatchManifest m;
        m.manifest = choc::json::parse (json);
        EXPECT_TRUE (m.getExternalsList().empty()) << json;

        ExternalVariable v;
        v.name = "mono";
        EXPECT_TRUE (m.createExternalResolverFunction() (v).isVoid()) << json;
    }

    PatchManifest noFiles;
    noFiles.manifest = choc::json::parse (R"({"externals": {"a": "mono.wav"}})");
    // Reading directly calls an unset std::function, which throws. The resolver below must not let
    // that out and keeps the string instead.
    EXPECT_THROW (orlo::readManifestResourceAsAudioData (noFiles, "mono.wav", {}), std::bad_function_call);

    ExternalVariable a;
    a.name = "a";
    auto kept = noFiles.createExternalResolverFunction() (a);
    ASSERT_TRUE (kept.isString());
    EXPECT_EQ (kept.getString(), "mono.wav");
}

TEST (AudioFileValues, AudioFileObjects)
{
    auto empty = orlo::convertAudioDataToObject ({}, 48000);
    ASSERT_TRUE (empty.isObjectWithClassName ("AudioFile"));
    EXPECT_EQ (empty["frames"].size(), 0u);
    EXPECT_EQ (empty["sampleRate"].getFloat64(), 48000.0);

    float left[] = { 1, 2, 3 }, right[] = { 4, 5, 6 };
    float* channels[] = { left, right };
    auto view = choc::buffer::createChannelArrayView (channels, 2u, 3u);
    // Dropping the first frame leaves left { 2, 3 } and right { 5, 6 }, so this also shows that
    // the view's start offset is respected.
    auto object = orlo::convertAudioDataToObject (view.fromFrame (1), 22050);
    ASSERT_EQ (object["frames"].size(), 2u);
    EXPECT_EQ (object["frames"][0][0].getFloat32(), 2.0f);
    EXPECT_EQ (object["frames"][0][1].getFloat32(), 5.0f);
    EXPECT_EQ (object["frames"][1][1].getFloat32(), 6.0f);
    // Two frames of two 4-byte floats, packed with no padding.
    EXPECT_EQ (object["frames"].getType().getValueDataSize(), 16u);

    // The same value as an object made from an interleaved frame list.
    float interleaved[] = { 2, 5, 3, 6 };
    EXPECT_EQ (object, orlo::createAudioFileObject (choc::value::create2DArray (interleaved, 2u, 2u), 22050));
}
