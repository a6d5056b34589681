// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// WAVAudioFileFormat: RIFF and RF64 WAVE files, PCM of 8, 16, 24 or 32 bits
// and IEEE float of 32 or 64 bits (plain or extensible format). Integer
// samples are scaled by 1 / (2^(bits - 1) - 1); 8-bit data is unsigned
// around 128. Other sample formats are refused, among them PCM of any other
// size (7, 12 or 20 bits in plain format): only sizes whose bytes hold
// exactly one sample decode exactly. An extensible format's valid bits are
// read in their container of 8, 16, 24 or 32 bits. Our own reader.
#pragma once

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"

namespace choc::audio
{

namespace detail
{
    /// Null for a null or failed stream, or one that does not hold this format.
    std::unique_ptr<AudioFileReader> createWAVReader (std::shared_ptr<std::istream>);
}

template <bool supportWriting>
struct WAVAudioFileFormat : public AudioFileFormat
{
    std::string getFormatName() override        { return "WAV"; }
    std::string getFileSuffixes() override      { return "wav bwf"; }
    uint32_t getMaximumNumChannels() override   { return 65535; }
    bool canWrite() override                    { return supportWriting; }

    std::unique_ptr<AudioFileReader> createReader (std::shared_ptr<std::istream> stream) override
    {
        return detail::createWAVReader (std::move (stream));
    }
};

} // namespace choc::audio
