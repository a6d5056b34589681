// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// OggAudioFileFormat: Ogg-Vorbis streams, decoded with libvorbisfile.
#pragma once

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"

namespace choc::audio
{

namespace detail
{
    /// Null for a null or failed stream, or one that does not hold this format.
    std::unique_ptr<AudioFileReader> createOggReader (std::shared_ptr<std::istream>);
}

template <bool supportWriting>
struct OggAudioFileFormat : public AudioFileFormat
{
    std::string getFormatName() override        { return "Ogg-Vorbis"; }
    std::string getFileSuffixes() override      { return "ogg"; }
    uint32_t getMaximumNumChannels() override   { return 256; }
    bool canWrite() override                    { return supportWriting; }

    std::unique_ptr<AudioFileReader> createReader (std::shared_ptr<std::istream> stream) override
    {
        return detail::createOggReader (std::move (stream));
    }
};

} // namespace choc::audio
