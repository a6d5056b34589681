// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// MP3AudioFileFormat: MPEG audio layer III streams (optionally behind ID3v2
// tags), decoded with libmpg123. Read only.
#pragma once

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"

namespace choc::audio
{

namespace detail
{
    /// Null for a null or failed stream, or one that does not hold this format.
    std::unique_ptr<AudioFileReader> createMP3Reader (std::shared_ptr<std::istream>);
}


struct MP3AudioFileFormat : public AudioFileFormat
{
    std::string getFormatName() override        { return "MP3"; }
    std::string getFileSuffixes() override      { return "mp3"; }
    uint32_t getMaximumNumChannels() override   { return 2; }
    bool canWrite() override                    { return false; }

    std::unique_ptr<AudioFileReader> createReader (std::shared_ptr<std::istream> stream) override
    {
        return detail::createMP3Reader (std::move (stream));
    }
};

} // namespace choc::audio
