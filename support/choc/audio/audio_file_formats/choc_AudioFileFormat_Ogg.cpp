// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the Ogg-Vorbis reader, over libvorbisfile.
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_Ogg.h"
#include "choc/audio/audio_file_formats/choc_AudioFileDecoding.h"

#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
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

        // Where the Ogg data starts in the stream. vorbisfile counts its
        // positions from the start of the Ogg data, so the callbacks below
        // translate them.
        int64_t dataStart = 0;

        explicit OggReader (std::shared_ptr<std::istream> s)
            : stream (std::move (s)), dataStart (std::max<int64_t> (0, tellStream (*stream))) {}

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

            // A cut-off file keeps the frames of its complete pages; one cut
            // before any complete audio page has none to give, which must not
            // pass as a file that is empty.
            if (total == 0 && ! endsWithFinalPage())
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

        // Whether the stream's last whole page closes the logical stream and
        // nothing follows it (as in a file that really holds no frames).
        // Reads the stream from the start; used only for streams without frames.
        bool endsWithFinalPage()
        {
            if (! seekStream (*stream, static_cast<uint64_t> (dataStart)))
                return false;

            ogg_sync_state sync;
            ogg_sync_init (&sync);
            bool lastWasFinal = false;
            bool failed = false;

            for (;;)
            {
                ogg_page page;
                auto result = ogg_sync_pageseek (&sync, &page);

                if (result > 0)
                {
                    lastWasFinal = ogg_page_eos (&page) != 0;
                    continue;
                }

                if (result < 0)
                {
                    lastWasFinal = false;   // bytes that are not a page
                    continue;
                }

                auto* buffer = ogg_sync_buffer (&sync, 4096);

                if (buffer == nullptr)
                {
                    failed = true;
                    break;
                }

                auto numRead = readFromStream (*stream, buffer, 4096);

                if (stream->bad())
                {
                    failed = true;
                    break;
                }

                if (numRead == 0)
                    break;

                ogg_sync_wrote (&sync, static_cast<long> (numRead));
            }

            // Anything left unsynced at the end is an unfinished page.
            const bool leftover = sync.fill > sync.returned;
            ogg_sync_clear (&sync);
            return ! failed && ! leftover && lastWasFinal;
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

        // vorbisfile wants 0, or -1 on failure. Its absolute positions count
        // from the start of the Ogg data; it may never go before that.
        static int seekCallback (void* source, ogg_int64_t offset, int whence)
        {
            auto& reader = *static_cast<OggReader*> (source);
            auto& s = *reader.stream;

            if (whence == SEEK_SET)
            {
                if (offset < 0)
                    return -1;

                offset += reader.dataStart;
            }

            if (! seekStream (s, offset, whence))
                return -1;

            if (tellStream (s) < reader.dataStart)
            {
                seekStream (s, static_cast<uint64_t> (reader.dataStart));
                return -1;
            }

            return 0;
        }

        static long tellCallback (void* source)
        {
            auto& reader = *static_cast<OggReader*> (source);
            auto p = tellStream (*reader.stream);
            return p < 0 ? -1 : static_cast<long> (p - reader.dataStart);
        }
    };
}

std::unique_ptr<AudioFileReader> createOggReader (std::shared_ptr<std::istream> stream)
{
    return createCodecReader<OggReader> (std::move (stream), [] (std::istream& s) { return streamStartsWith (s, "OggS"); });
}

} // namespace choc::audio::detail
