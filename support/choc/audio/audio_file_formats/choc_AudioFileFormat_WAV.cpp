// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: our WAV reader.
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_WAV.h"
#include "choc/audio/audio_file_formats/choc_AudioFileDecoding.h"

#include <cstring>

namespace choc::audio::detail
{

namespace
{
    // Builds the value byte by byte, low byte first, so the result does not depend on the host's
    // byte order or on alignment: bytes 34 12 (hex) give 0x1234.
    uint16_t readLE16 (const uint8_t* p)  { return static_cast<uint16_t> (p[0] | (p[1] << 8)); }
    // Each byte is widened to unsigned before its shift, since shifting a promoted int by 24 could
    // run into the sign bit.
    uint32_t readLE32 (const uint8_t* p)  { return static_cast<uint32_t> (p[0]) | (static_cast<uint32_t> (p[1]) << 8)
                                                    | (static_cast<uint32_t> (p[2]) << 16) | (static_cast<uint32_t> (p[3]) << 24); }
    uint64_t readLE64 (const uint8_t* p)  { return static_cast<uint64_t> (readLE32 (p)) | (static_cast<uint64_t> (readLE32 (p + 4)) << 32); }

    enum class SampleFormat { pcm, ieeeFloat };

    constexpr uint16_t formatPCM = 1, formatFloat = 3, formatExtensible = 0xfffe;

    // Serves frames by absolute index from the data chunk that createWAVReader located. Calls
    // share the stream's position and the scratch buffer without a lock, so calls on one reader
    // must not overlap.
    struct WAVReader : public AudioFileReader
    {
        std::shared_ptr<std::istream> stream;
        AudioFileProperties properties;
        SampleFormat sampleFormat = SampleFormat::pcm;
        // Kept apart because a frame may hold padding after its samples. bytesPerFrame must not be
        // 0, as read() divides by it.
        uint32_t bytesPerSample = 0, bytesPerFrame = 0;
        // An absolute stream position, not an offset from the RIFF header.
        uint64_t dataStart = 0;
        // Raw bytes of the current chunk, kept between calls so that its memory is reused.
        std::vector<uint8_t> scratch;

        const AudioFileProperties& getProperties() override    { return properties; }

        bool readFrames (uint64_t start, const choc::buffer::ChannelArrayView<float>& d) override   { return read (start, d); }
        bool readFrames (uint64_t start, const choc::buffer::ChannelArrayView<double>& d) override  { return read (start, d); }

        double decodeSample (const uint8_t* p) const
        {
            if (sampleFormat == SampleFormat::ieeeFloat)
            {
                if (bytesPerSample == 4)
                {
                    // Copied rather than read through a cast pointer, because a sample can start
                    // at any byte offset.
                    float f;
                    std::memcpy (&f, p, 4);
                    return f;
                }

                double d;
                std::memcpy (&d, p, 8);
                return d;
            }

            switch (bytesPerSample)
            {
                // 128 gives 0 and 255 gives 1.0, while 0 gives about -1.008: in the integer
                // formats the most negative code lands just below -1.
                case 1:  return (static_cast<int> (p[0]) - 128) * (1.0 / 127.0);
                case 2:  return static_cast<int16_t> (readLE16 (p)) * (1.0 / 32767.0);
                // The three bytes fill the top of a 32-bit word so that their sign bit becomes its
                // sign bit, and the shift back down extends it: ff ff ff becomes 0xffffff00, then
                // -1.
                case 3:  return ((static_cast<int32_t> (static_cast<uint32_t> (p[0]) << 8 | static_cast<uint32_t> (p[1]) << 16
                                                        | static_cast<uint32_t> (p[2]) << 24)) >> 8) * (1.0 / 8388607.0);
                default: return static_cast<int32_t> (readLE32 (p)) * (1.0 / 2147483647.0);
            }
        }

        template <typename Sample>
        bool read (uint64_t start, const choc::buffer::ChannelArrayView<Sample>& dest)
        {
            // No remapping is done here: the destination must have exactly the file's channel
            // count, or it is left untouched.
            if (dest.getNumChannels() != properties.numChannels)
                return false;

            const uint64_t numFrames = dest.getNumFrames();
            // Testing start first keeps the unsigned subtraction from wrapping. With 100 frames in
            // the file, start 90 and room for 20, 10 are available and destination frames 10 to 19
            // are cleared.
            const uint64_t available = start < properties.numFrames ? properties.numFrames - start : 0;
            const uint64_t toRead = std::min (numFrames, available);

            if (toRead < numFrames)
                dest.getFrameRange ({ static_cast<uint32_t> (toRead), static_cast<uint32_t> (numFrames) }).clear();

            // A read wholly past the end counts as success and yields silence.
            if (toRead == 0)
                return true;

            if (! seekStream (*stream, dataStart + start * bytesPerFrame))
                return false;

            // Read in chunks of about 256 KB, whatever the frame size.
            const uint64_t framesPerChunk = std::max<uint64_t> (1, (256 * 1024) / bytesPerFrame);
            // With blockAlign 0, 65535 channels of 8 bytes make a frame of 524280 bytes, more than
            // a chunk; the minimum of one frame keeps the loop advancing.
            scratch.resize (static_cast<size_t> (framesPerChunk * bytesPerFrame));

            for (uint64_t done = 0; done < toRead;)
            {
                auto count = std::min (framesPerChunk, toRead - done);
                auto bytes = static_cast<size_t> (count * bytesPerFrame);

                // On a short read, frames from earlier chunks have already been written to the
                // destination.
                if (readFromStream (*stream, scratch.data(), bytes) != bytes)
                    return false;

                for (uint32_t c = 0; c < properties.numChannels; ++c)
                {
                    auto* out = dest.data.getChannelPointer (c) + done;
                    // Points at this channel's sample in the first frame; stepping by
                    // bytesPerFrame then passes over the other channels and any padding.
                    auto* in = scratch.data() + c * bytesPerSample;

                    for (uint64_t f = 0; f < count; ++f)
                        out[f] = static_cast<Sample> (decodeSample (in + f * bytesPerFrame));
                }

                done += count;
            }

            return true;
        }
    };

    // Reads a chunk header: four-character id and 32-bit size.
    bool readChunkHeader (std::istream& s, char id[4], uint32_t& size)
    {
        uint8_t header[8];

        if (readFromStream (s, header, 8) != 8)
            return false;

        std::memcpy (id, header, 4);
        size = readLE32 (header + 4);
        return true;
    }
}

// Walks the chunks until both format and data are known, in either order, then checks the format
// and fills in a WAVReader. On failure the stream's position is not restored.
std::unique_ptr<AudioFileReader> createWAVReader (std::shared_ptr<std::istream> stream)
{
    if (stream == nullptr || stream->fail())
        return {};

    auto& s = *stream;
    const auto start = tellStream (s);
    const auto streamLength = getStreamLength (s);

    if (start < 0)
        return {};

    uint8_t riff[12];

    if (readFromStream (s, riff, 12) != 12)
        return {};

    const bool isRF64 = std::memcmp (riff, "RF64", 4) == 0;

    if ((! isRF64 && std::memcmp (riff, "RIFF", 4) != 0) || std::memcmp (riff + 8, "WAVE", 4) != 0)
        return {};

    // The end of the data we may trust: the stream's end, when known.
    const uint64_t end = streamLength >= 0 ? static_cast<uint64_t> (streamLength) : UINT64_MAX;

    bool haveFormat = false, haveData = false;
    uint16_t formatCode = 0, numChannels = 0, blockAlign = 0, bitsPerSample = 0, validBits = 0;
    uint32_t sampleRate = 0;
    uint64_t dataStart = 0, dataSize = 0, rf64DataSize = 0;
    bool haveRF64Size = false;
    // Chunk positions count from where the stream stood on entry, so the WAVE data need not begin
    // at position 0.
    uint64_t position = static_cast<uint64_t> (start) + 12;

    while (! (haveFormat && haveData))
    {
        char id[4];
        uint32_t size = 0;

        // Seeking afresh each round means a branch need not consume its whole chunk. Running out
        // of chunks is not yet an error; the check after the loop decides.
        if (! seekStream (s, position) || ! readChunkHeader (s, id, size))
            break;

        const uint64_t contentStart = position + 8;

        if (std::memcmp (id, "fmt ", 4) == 0)
        {
            if (size < 16)
                return {};

            // Fields beyond 40 bytes are ignored, and a shorter chunk leaves the rest zero.
            uint8_t fmt[40] = {};
            auto toRead = std::min<uint32_t> (size, sizeof (fmt));

            if (readFromStream (s, fmt, toRead) != toRead)
                return {};

            formatCode    = readLE16 (fmt);
            numChannels   = readLE16 (fmt + 2);
            sampleRate    = readLE32 (fmt + 4);
            blockAlign    = readLE16 (fmt + 12);
            bitsPerSample = readLE16 (fmt + 14);

            if (formatCode == formatExtensible)
            {
                // The sub-format GUID starts with the plain format code. The
                // valid bits sit left-justified in a container of
                // bitsPerSample bits, so the container is what we decode.
                if (size < 40)
                    return {};

                // Stays 0 for the plain format, which the checks below take as "not stated".
                validBits = readLE16 (fmt + 18);
                formatCode = readLE16 (fmt + 24);
            }

            haveFormat = true;
        }
        else if (std::memcmp (id, "ds64", 4) == 0 && isRF64)
        {
            uint8_t ds64[16];

            if (size < 16 || readFromStream (s, ds64, 16) != 16)
                return {};

            rf64DataSize = readLE64 (ds64 + 8);
            haveRF64Size = true;
        }
        else if (std::memcmp (id, "data", 4) == 0)
        {
            dataStart = contentStart;
            // The 64-bit size applies only when the 32-bit field is all ones and the ds64 chunk
            // came earlier.
            dataSize = (isRF64 && haveRF64Size && size == 0xffffffffu) ? rf64DataSize : size;

            // The second test catches a 64-bit size so large that the sum wraps. With content at
            // 44, a size of 1000 and an end of 544, 500 bytes remain.
            if (contentStart + dataSize > end || contentStart + dataSize < contentStart)
                dataSize = end > contentStart ? end - contentStart : 0;   // a truncated file: keep what is there

            haveData = true;
            // Chunks are padded to an even length. The general step below is skipped because it
            // would use the 32-bit size, not the one settled here.
            position = contentStart + dataSize + (dataSize & 1);
            continue;
        }

        position = contentStart + size + (size & 1);

        if (position > end)
            break;
    }

    if (! (haveFormat && haveData))
        return {};

    // Without channels the minimum frame size would be 0, and any nonzero blockAlign would pass
    // the check below.
    if (numChannels == 0)
        return {};

    auto reader = std::make_unique<WAVReader>();

    if (formatCode == formatPCM)
    {
        // Only whole-byte sizes decode exactly: a 7- or 12-bit sample has no
        // agreed place or scale in its bytes, and guessing one makes noise.
        if ((bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
             || validBits > bitsPerSample)
            return {};

        reader->sampleFormat = SampleFormat::pcm;
        reader->bytesPerSample = (bitsPerSample + 7u) / 8u;
        reader->properties.bitDepth = reader->bytesPerSample == 1 ? BitDepth::int8
                                    : reader->bytesPerSample == 2 ? BitDepth::int16
                                    : reader->bytesPerSample == 3 ? BitDepth::int24 : BitDepth::int32;
    }
    else if (formatCode == formatFloat)
    {
        if ((bitsPerSample != 32 && bitsPerSample != 64) || (validBits != 0 && validBits != bitsPerSample))
            return {};

        reader->sampleFormat = SampleFormat::ieeeFloat;
        reader->bytesPerSample = bitsPerSample / 8u;
        reader->properties.bitDepth = bitsPerSample == 32 ? BitDepth::float32 : BitDepth::float64;
    }
    else
    {
        return {};   // compressed or unknown sample formats are not decoded
    }

    // Frames are blockAlign bytes apart. Some writers leave it 0, which is
    // read as "packed"; any other block too small for its samples is corrupt.
    const uint32_t minimumFrameBytes = reader->bytesPerSample * numChannels;
    // For 24-bit stereo the minimum is 6: a blockAlign of 8 leaves 2 bytes of padding per frame,
    // and 4 gives 0, which is refused.
    reader->bytesPerFrame = blockAlign == 0 ? minimumFrameBytes
                          : blockAlign >= minimumFrameBytes ? blockAlign : 0;

    if (reader->bytesPerFrame == 0)
        return {};

    // The stream is handed over only once every check has passed.
    reader->stream = std::move (stream);
    reader->dataStart = dataStart;
    reader->properties.formatName = "WAV";
    reader->properties.sampleRate = sampleRate;
    reader->properties.numChannels = numChannels;
    // Rounds down, so a partial last frame is dropped: 1003 bytes in 4-byte frames give 250.
    reader->properties.numFrames = dataSize / reader->bytesPerFrame;
    return reader;
}

} // namespace choc::audio::detail
