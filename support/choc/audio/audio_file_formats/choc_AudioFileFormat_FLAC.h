// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// FLACAudioFileFormat: native FLAC streams, decoded with libFLAC. Integer
// samples are scaled by 1 / (2^(bits - 1) - 1), like WAV.
#pragma once

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"

namespace choc::audio
{

namespace detail
{
    /// Null for a null or failed stream, or one that does not hold this format.
    std::unique_ptr<AudioFileReader> createFLACReader (std::shared_ptr<std::istream>);
}

template <bool supportWriting>
struct FLACAudioFileFormat : public AudioFileFormat
{
    std::string getFormatName() override        { return "FLAC"; }
    std::string getFileSuffixes() override      { return "flac"; }
    uint32_t getMaximumNumChannels() override   { return 256; }
    bool canWrite() override                    { return supportWriting; }

    std::unique_ptr<AudioFileReader> createReader (std::shared_ptr<std::istream> stream) override
    {
        return detail::createFLACReader (std::move (stream));
    }
};

} // namespace choc::audio
