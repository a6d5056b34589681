/*
 * Decodes audio files of a patch into "AudioFile" values and puts them in place of the strings
 * that name them. The external resolver looks a variable up by name and hands its manifest value
 * to a recursive walk, which tries each string it reaches as a file name. Each attempt opens a
 * stream, decodes it, then interleaves the channels into a new object. A failure goes up first as
 * an error text, then as a void value, and ends with the string being kept. Nothing is cached, so
 * a name that occurs twice is decoded twice.
 */
#include "orlo_AudioFileValues.h"
#include "orlo_ValueReading.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_FLAC.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_MP3.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_Ogg.h"
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace orlo
{

namespace
{
    // Bounds the recursion on deeply nested values. Containers at depths 0 to 255 are rebuilt; one
    // at depth 256 is copied whole, with the strings inside it left unresolved. A string sitting
    // at depth 256 itself is still tried, because the string test comes before the depth test.
    constexpr int maxNestingDepth = 256;

    choc::value::Value replaceRecursively (const PatchManifest& manifest, const choc::value::ValueView& value,
                                           const choc::value::ValueView& annotation, int depth)
    {
        if (value.isVoid())
            return {};

        if (value.isString())
        {
            // A string that names no file is ordinary data, so neither a void result nor an
            // exception may end the walk: both fall through to the plain copy below.
            try
            {
                auto audio = readManifestResourceAsAudioData (manifest, std::string (value.getString()), annotation);

                if (! audio.isVoid())
                    return audio;
            }
            catch (...) {}

            return choc::value::Value (value);
        }

        if (depth < maxNestingDepth)
        {
            if (value.isObject())
            {
                // Replacing a string changes that member's type, so the object is rebuilt member
                // by member instead of being edited in place.
                auto result = choc::value::createObject ("");

                for (uint32_t i = 0; i < value.size(); ++i)
                {
                    auto member = value.getObjectMemberAt (i);
                    result.setMember (member.name, replaceRecursively (manifest, member.value, annotation, depth + 1));
                }

                return result;
            }

            if (value.isArray())
            {
                // Elements may end up with different types, for example an audio object next to a
                // string that named no file, so they are added one at a time.
                auto result = choc::value::createEmptyArray();

                for (uint32_t i = 0; i < value.size(); ++i)
                    result.addArrayElement (replaceRecursively (manifest, value[i], annotation, depth + 1));

                return result;
            }
        }

        return choc::value::Value (value);
    }
}

//==============================================================================
std::unordered_map<std::string, choc::value::ValueView> PatchManifest::getExternalsList() const
{
    // The views own no data: they may be used only while the value they were taken from stays
    // alive and unchanged.
    std::unordered_map<std::string, choc::value::ValueView> list;
    auto externals = detail::getMember (manifest, "externals");

    if (externals.isObject())
    {
        for (uint32_t i = 0; i < externals.size(); ++i)
        {
            auto member = externals.getObjectMemberAt (i);
            list[std::string (member.name)] = member.value;
        }
    }

    return list;
}

std::function<choc::value::Value (const ExternalVariable&)> PatchManifest::createExternalResolverFunction() const
{
    // Captures the manifest's address and views taken once, here. The manifest must therefore
    // outlive the returned function and stay in place, and externals changed later are not picked
    // up.
    return [manifest = this, externals = getExternalsList()] (const ExternalVariable& variable) -> choc::value::Value
    {
        auto found = externals.find (variable.name);

        if (found == externals.end())
            return {};

        return replaceFilenameStringsWithAudioData (*manifest, found->second, variable.annotation);
    };
}

//==============================================================================
choc::value::Value replaceFilenameStringsWithAudioData (const PatchManifest& manifest,
                                                        const choc::value::ValueView& value,
                                                        const choc::value::ValueView& annotation)
{
    return replaceRecursively (manifest, value, annotation, 0);
}

choc::value::Value readManifestResourceAsAudioData (const PatchManifest& manifest, const std::string& fileName,
                                                    const choc::value::ValueView& annotation)
{
    auto stream = manifest.createFileReader (fileName);

    if (stream == nullptr)
        return {};

    choc::audio::AudioFileFormatList formats;
    formats.addFormat<choc::audio::OggAudioFileFormat<false>>();
    formats.addFormat<choc::audio::MP3AudioFileFormat>();
    formats.addFormat<choc::audio::FLACAudioFileFormat<false>>();
    formats.addFormat<choc::audio::WAVAudioFileFormat<true>>();

    choc::value::Value result;

    // The error text is dropped here; a caller that needs the reason has to use
    // readAudioFileAsValue directly.
    if (! readAudioFileAsValue (result, formats, std::move (stream), annotation,
                                maxAudioFileChannels, maxAudioFileFrames).empty())
        return {};

    return result;
}

std::string readAudioFileAsValue (choc::value::Value& result,
                                  const choc::audio::AudioFileFormatList& formats,
                                  std::shared_ptr<std::istream> stream,
                                  const choc::value::ValueView& annotation,
                                  uint32_t maxNumChannels, uint64_t maxNumFrames)
{
    try
    {
        double targetRate = 0;
        // Stays empty when no channel is asked for, which keeps all channels and differs from
        // asking for channel 0.
        std::optional<int32_t> sourceChannel;

        if (annotation.isObject())
        {
            targetRate = detail::readFloat64 (detail::getMember (annotation, "resample"), 0.0);

            auto channel = detail::getMember (annotation, "sourceChannel");

            if (channel.isInt32() || channel.isInt64())
            {
                sourceChannel = detail::readInt32 (channel, 0);

                // An int64 that does not survive the narrowing is refused: 4294967296 equals no
                // int32, so it gives an error rather than picking some other channel.
                if (*sourceChannel < 0 || (channel.isInt64() && channel.getInt64() != *sourceChannel))
                    return "sourceChannel index is out-of-range";
            }
        }

        // A NaN or negative rate means nothing sensible: keep the file's rate.
        if (! (targetRate > 0))
            targetRate = 0;

        // The limit is clamped before the cast because a plain cast would wrap: 4294967297 would
        // become a limit of 1 frame.
        auto data = formats.loadFileContent (std::move (stream), targetRate,
                                             static_cast<uint32_t> (std::min<uint64_t> (maxNumFrames, 0xffffffffu)),
                                             maxNumChannels);
        // Only a view: `data` owns the samples and must live until the conversion below has copied
        // them.
        auto frames = data.frames.getView();

        if (sourceChannel)
        {
            // The upper bound is known only after decoding: a stereo file accepts 0 and 1, and 2
            // fails. Negative indexes were refused above, so the cast cannot wrap.
            if (static_cast<uint32_t> (*sourceChannel) >= frames.getNumChannels())
                return "sourceChannel index is out-of-range";

            auto channel = static_cast<uint32_t> (*sourceChannel);
            frames = frames.getChannelRange ({ channel, channel + 1 });
        }

        auto value = convertAudioDataToObject (frames, data.sampleRate);

        if (value.isVoid())
            return "Failed to decode file";

        result = std::move (value);
        return {};
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

choc::value::Value convertAudioDataToObject (choc::buffer::ChannelArrayView<float> frames, double sampleRate)
{
    const auto numChannels = frames.getNumChannels();
    const auto numFrames = frames.getNumFrames();

    // Frames without channels hold no samples: give an empty frame list
    // rather than a value that claims samples it does not have.
    if (numChannels == 0 || numFrames == 0)
        return createAudioFileObject (choc::value::createEmptyArray(), sampleRate);

    // The object is made at its final size and the samples are interleaved
    // straight into it, so that a long file is held only twice at a time
    // (decoded, and as the value) instead of going through further copies.
    auto objectType = choc::value::Type::createObject ("AudioFile");
    // "frames" must be added first, since the samples are written from the start of the object's
    // raw data. With 3 stereo frames they fill bytes 0 to 23 and "sampleRate" follows at byte 24.
    objectType.addObjectMember ("frames", choc::value::Type::createArrayOfVectors<float> (numFrames, numChannels));
    objectType.addObjectMember ("sampleRate", choc::value::Type::createFloat64());

    choc::value::Value object (std::move (objectType));
    auto* samples = object.getRawData();   // "frames" comes first; packed data has no padding

    for (uint32_t c = 0; c < numChannels; ++c)
    {
        auto channel = frames.getChannel (c);

        for (uint32_t f = 0; f < numFrames; ++f)
        {
            const float sample = channel.getSample (0, f);
            // Frame 3, channel 1 of a stereo file lands at (3 * 2 + 1) * 4 = byte 28. The index is
            // computed as size_t because 32 bits could wrap on large input, such as 16777216
            // frames of 256 channels.
            std::memcpy (samples + (static_cast<size_t> (f) * numChannels + c) * sizeof (float), &sample, sizeof (float));
        }
    }

    object.setMember ("sampleRate", sampleRate);
    return object;
}

// Uses the same class name, member names and member order as convertAudioDataToObject, which
// relies on it for empty audio; keep the two in step.
choc::value::Value createAudioFileObject (const choc::value::ValueView& frames, double sampleRate)
{
    auto object = choc::value::createObject ("AudioFile");
    object.addMember ("frames", frames);
    object.addMember ("sampleRate", sampleRate);
    return object;
}

} // namespace orlo
