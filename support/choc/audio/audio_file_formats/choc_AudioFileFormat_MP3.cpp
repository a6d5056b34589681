// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the MP3 reader, over libmpg123.
//
// libmpg123 resynchronises on almost any data, so the stream is first
// checked here: after any ID3v2 tags it must start with a valid MPEG layer
// III frame header, followed by a second one where the first frame ends.
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_MP3.h"
#include "choc/audio/audio_file_formats/choc_AudioFileDecoding.h"

#include <mpg123.h>

#include <cstdio>
#include <cstring>

namespace choc::audio::detail
{

namespace
{
    // Recognises MP3 data by its frame headers and decodes it to interleaved floats through
    // libmpg123. looksLikeMP3() uses parseLayer3Header() to step over one frame and check what
    // follows. MP3Reader::open() then fixes a single rate, channel count and float encoding and
    // scans the stream for its length, after which decodeNextBlock() and seekDecoder() work on the
    // same handle. libmpg123 reads through static callbacks that receive the reader itself as
    // their handle.
    struct FrameHeader
    {
        // Length of the whole frame with its header, so header position plus this value is where
        // the next header should be.
        uint32_t frameBytes = 0;
    };

    // Checks four bytes as an MPEG-1, -2 or -2.5 layer III frame header.
    bool parseLayer3Header (const uint8_t* h, FrameHeader& result)
    {
        if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0)
            return false;

        const int version = (h[1] >> 3) & 3;      // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
        const int layer = (h[1] >> 1) & 3;        // 1: layer III
        const int bitrateIndex = (h[2] >> 4) & 15;
        const int rateIndex = (h[2] >> 2) & 3;
        const int padding = (h[2] >> 1) & 1;

        // Bitrate index 0 (free format) gives no frame length, and 15 is invalid. These tests also
        // keep the indices inside the tables below, which have 15 and 3 entries.
        if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
            return false;

        static constexpr int bitratesV1[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
        static constexpr int bitratesV2[] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
        static constexpr int ratesV1[] = { 44100, 48000, 32000 };

        // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100 becomes 22050 or 11025.
        const int rate = ratesV1[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const int bitrate = (version == 3 ? bitratesV1 : bitratesV2)[bitrateIndex] * 1000;
        const int samplesFactor = version == 3 ? 144 : 72;

        // A frame holds 1152 samples in MPEG-1 and 576 otherwise; divided by 8 bits this gives 144
        // and 72. At 128 kbit/s and 44100 Hz, 144 * 128000 / 44100 is cut to 417, or 418 with
        // padding.
        result.frameBytes = static_cast<uint32_t> (samplesFactor * bitrate / rate + padding);
        return result.frameBytes > 4;
    }

    bool looksLikeMP3 (std::istream& s)
    {
        uint8_t h[10];
        uint64_t position = static_cast<uint64_t> (tellStream (s));

        // Skip ID3v2 tags (there may be more than one).
        for (int tags = 0; tags < 8; ++tags)
        {
            // When the loop breaks, `h` holds the bytes at `position`, which are parsed as the
            // first frame header. After eight tags it still holds the last tag's header, which the
            // parser refuses.
            if (! seekStream (s, position) || readFromStream (s, h, 10) != 10)
                return false;

            if (std::memcmp (h, "ID3", 3) != 0)
                break;

            // Tag sizes use seven bits per byte, so a set top bit means that this is not a valid
            // tag.
            if ((h[6] | h[7] | h[8] | h[9]) & 0x80)
                return false;

            // The bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257. The size leaves out the 10-byte header
            // and the optional 10-byte footer, so the next position is 267 or 277 bytes further
            // on.
            uint32_t size = (static_cast<uint32_t> (h[6]) << 21) | (static_cast<uint32_t> (h[7]) << 14)
                          | (static_cast<uint32_t> (h[8]) << 7) | h[9];
            position += 10 + size + ((h[5] & 0x10) ? 10 : 0);
        }

        FrameHeader first, second;

        if (! parseLayer3Header (h, first))
            return false;

        uint8_t next[4];

        if (! seekStream (s, position + first.frameBytes))
            return false;

        auto got = readFromStream (s, next, 4);

        if (got == 0)
            return true;   // a single frame

        // One to three remaining bytes are refused too, as they cannot hold a header.
        return got == 4 && parseLayer3Header (next, second);
    }

    struct MP3Reader : public DecodingReader
    {
        std::shared_ptr<std::istream> stream;
        mpg123_handle* handle = nullptr;
        // Set only once mpg123_open_handle() has succeeded, so that the destructor closes nothing
        // that was not opened.
        bool isOpen = false;
        long rate = 0;
        int channels = 0;

        explicit MP3Reader (std::shared_ptr<std::istream> s)  : stream (std::move (s)) {}

        ~MP3Reader() override
        {
            if (handle != nullptr)
            {
                if (isOpen)
                    mpg123_close (handle);

                mpg123_delete (handle);
            }
        }

        bool open()
        {
            int error = MPG123_OK;
            handle = mpg123_new (nullptr, &error);

            if (handle == nullptr)
                return false;

            // Gapless mode drops the encoder's delay and padding where the stream records them,
            // which affects the length and all seek positions.
            mpg123_param (handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
            // Clears the accepted formats so that the loop below allows 32-bit float alone, at
            // each supported rate. decodeNextBlock() depends on this, as it reads straight into a
            // float vector.
            mpg123_format_none (handle);

            const long* rates = nullptr;
            size_t numRates = 0;
            mpg123_rates (&rates, &numRates);

            for (size_t i = 0; i < numRates; ++i)
                mpg123_format (handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

            // The callbacks must be in place before the handle is opened. No cleanup function is
            // given because the shared pointer owns the stream.
            if (mpg123_replace_reader_handle (handle, readCallback, seekCallback, nullptr) != MPG123_OK)
                return false;

            // libmpg123 keeps this address for its callbacks, so the reader must stay where it is
            // in memory.
            if (mpg123_open_handle (handle, this) != MPG123_OK)
                return false;

            isOpen = true;
            int encoding = 0;

            if (mpg123_getformat (handle, &rate, &channels, &encoding) != MPG123_OK
                 || encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels <= 0 || channels > 2)
                return false;

            mpg123_format_none (handle);   // keep this format for the rest of the stream
            mpg123_format (handle, rate, channels, MPG123_ENC_FLOAT_32);

            // Goes through all frames so that the length is exact; without a scan it may be only
            // an estimate.
            if (mpg123_scan (handle) != MPG123_OK)
                return false;

            auto length = mpg123_length (handle);

            if (length < 0)
                return false;

            properties.formatName = "MP3";
            properties.sampleRate = static_cast<double> (rate);
            properties.numChannels = static_cast<uint32_t> (channels);
            properties.numFrames = static_cast<uint64_t> (length);
            properties.bitDepth = BitDepth::float32;
            return true;
        }

        uint32_t decodeNextBlock (std::vector<float>& out) override
        {
            const auto numChannels = properties.numChannels;
            constexpr size_t framesPerBlock = 4096;
            out.resize (framesPerBlock * numChannels);

            // Calls that yield no samples are repeated, but the limit stops a stream that never
            // produces any from looping forever.
            for (int attempts = 0; attempts < 64; ++attempts)
            {
                size_t bytesDone = 0;
                auto result = mpg123_read (handle, out.data(), out.size() * sizeof (float), &bytesDone);

                // Tested before the result code, since samples may come together with another
                // status and would be lost. In stereo, 9216 bytes are 1152 frames, and `out`
                // shrinks to 2304 floats.
                if (bytesDone > 0)
                {
                    auto frames = static_cast<uint32_t> (bytesDone / (sizeof (float) * numChannels));
                    out.resize (static_cast<size_t> (frames) * numChannels);
                    return frames;
                }

                // `out` keeps its full size here, so the returned count, not the vector's size,
                // says what was decoded.
                if (result == MPG123_DONE)
                    return 0;

                // The notice may also come when nothing differs from open(), and then reading goes
                // on. A real change leaves the loop as a failure, because `properties` describes
                // one layout for the whole stream.
                if (result == MPG123_NEW_FORMAT)
                {
                    long newRate = 0;
                    int newChannels = 0, encoding = 0;

                    if (mpg123_getformat (handle, &newRate, &newChannels, &encoding) == MPG123_OK
                         && newRate == rate && newChannels == channels && encoding == MPG123_ENC_FLOAT_32)
                        continue;
                }
                else if (result == MPG123_OK || result == MPG123_NEED_MORE)
                {
                    continue;
                }

                break;
            }

            decodeFailed = true;
            return 0;
        }

        bool seekDecoder (uint64_t frame) override
        {
            decodeFailed = false;
            // mpg123_seek() returns the position it reached or a negative error, so landing on any
            // other frame also counts as failure.
            return mpg123_seek (handle, static_cast<off_t> (frame), SEEK_SET) == static_cast<off_t> (frame);
        }

        //==============================================================================
        static std::istream& getStream (void* h)   { return *static_cast<MP3Reader*> (h)->stream; }

        static mpg123_ssize_t readCallback (void* h, void* dest, size_t bytes)
        {
            auto& s = getStream (h);
            auto n = readFromStream (s, dest, bytes);
            // 0 means the end of the stream to libmpg123, so an I/O error needs the separate value
            // -1.
            return s.bad() ? -1 : static_cast<mpg123_ssize_t> (n);
        }

        // libmpg123 wants the new position, or -1.
        static off_t seekCallback (void* h, off_t offset, int whence)
        {
            auto& s = getStream (h);
            return seekStream (s, offset, whence) ? static_cast<off_t> (tellStream (s)) : -1;
        }
    };
}

// MP3 has no file signature to compare with, so the frame check takes the place of a marker test.
std::unique_ptr<AudioFileReader> createMP3Reader (std::shared_ptr<std::istream> stream)
{
    return createCodecReader<MP3Reader> (std::move (stream), looksLikeMP3);
}

} // namespace choc::audio::detail
