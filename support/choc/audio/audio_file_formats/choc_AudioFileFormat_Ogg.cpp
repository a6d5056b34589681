// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the Ogg-Vorbis reader, over libvorbisfile.
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_Ogg.h"
#include "choc/audio/audio_file_formats/choc_AudioFileDecoding.h"

#include <vorbis/vorbisfile.h>

#include <cerrno>

namespace choc::audio::detail
{

namespace
{
    struct OggReader : public DecodingReader
    {
        std::shared_ptr<std::istream> stream;
        OggVorbis_File file {};
        bool fileOpen = false;
        int currentSection = 0;

        explicit OggReader (std::shared_ptr<std::istream> s)  : stream (std::move (s)) {}

        ~OggReader() override
        {
            if (fileOpen)
                ov_clear (&file);
        }

        bool open()
        {
            ov_callbacks callbacks { readCallback, seekCallback, nullptr, tellCallback };

            if (ov_open_callbacks (this, &file, nullptr, 0, callbacks) != 0)
                return false;

            fileOpen = true;

            if (! ov_seekable (&file))
                return false;   // the length is unknown without seeking

            auto* info = ov_info (&file, -1);
            auto total = ov_pcm_total (&file, -1);

            if (info == nullptr || info->channels <= 0 || info->rate <= 0 || total < 0)
                return false;

            // Chained streams may change the channel count; we read one layout only.
            for (int i = 1; i < ov_streams (&file); ++i)
            {
                auto* other = ov_info (&file, i);

                if (other == nullptr || other->channels != info->channels || other->rate != info->rate)
                    return false;
            }

            properties.formatName = "Ogg-Vorbis";
            properties.sampleRate = static_cast<double> (info->rate);
            properties.numChannels = static_cast<uint32_t> (info->channels);
            properties.numFrames = static_cast<uint64_t> (total);
            properties.bitDepth = BitDepth::float32;
            return true;
        }

        uint32_t decodeNextBlock (std::vector<float>& out) override
        {
            for (int attempts = 0; attempts < 64; ++attempts)
            {
                float** channels = nullptr;
                auto n = ov_read_float (&file, &channels, 4096, &currentSection);

                if (n == 0)
                    return 0;

                if (n == OV_HOLE)
                    continue;   // a gap in the data; vorbisfile carries on after it

                if (n < 0)
                {
                    decodeFailed = true;
                    return 0;
                }

                const auto numChannels = properties.numChannels;
                out.resize (static_cast<size_t> (n) * numChannels);

                for (uint32_t c = 0; c < numChannels; ++c)
                    for (long i = 0; i < n; ++i)
                        out[static_cast<size_t> (i) * numChannels + c] = channels[c][i];

                return static_cast<uint32_t> (n);
            }

            decodeFailed = true;
            return 0;
        }

        bool seekDecoder (uint64_t frame) override
        {
            decodeFailed = false;
            return ov_pcm_seek (&file, static_cast<ogg_int64_t> (frame)) == 0;
        }

        //==============================================================================
        static std::istream& getStream (void* source)   { return *static_cast<OggReader*> (source)->stream; }

        static size_t readCallback (void* dest, size_t size, size_t count, void* source)
        {
            if (size == 0 || count == 0)
                return 0;

            auto& s = getStream (source);
            auto bytes = readFromStream (s, dest, size * count);

            if (s.bad())
            {
                errno = EIO;
                return 0;
            }

            return bytes / size;
        }

        // vorbisfile wants 0, or -1 on failure.
        static int seekCallback (void* source, ogg_int64_t offset, int whence)
        {
            return seekStream (getStream (source), offset, whence) ? 0 : -1;
        }

        static long tellCallback (void* source)
        {
            return static_cast<long> (tellStream (getStream (source)));
        }
    };
}

std::unique_ptr<AudioFileReader> createOggReader (std::shared_ptr<std::istream> stream)
{
    return createCodecReader<OggReader> (std::move (stream), [] (std::istream& s) { return streamStartsWith (s, "OggS"); });
}

} // namespace choc::audio::detail
