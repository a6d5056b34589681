// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// Internal helpers shared by the audio-file readers (not part of the public
// interface): stream access that never throws, the common start of the
// codecs' create functions, and DecodingReader, the base of the codec
// readers, which turns "decode the next block" and "seek" into
// random-access readFrames().
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"

namespace choc::audio::detail
{

/// Reads up to numBytes; returns the number read. Clears eof so that later
/// seeks work.
inline size_t readFromStream (std::istream& stream, void* dest, size_t numBytes)
{
    if (numBytes == 0)
        return 0;

    stream.read (static_cast<char*> (dest), static_cast<std::streamsize> (numBytes));
    auto numRead = static_cast<size_t> (stream.gcount());

    if (! stream.bad())
        stream.clear();

    return numRead;
}

/// Moves the read position the way fseek() does: `whence` is SEEK_SET,
/// SEEK_CUR or SEEK_END. Returns false for any other `whence` or when the
/// stream cannot go there; either way the stream's error state is cleared,
/// so it can be used again. The codecs' seek callbacks are built on this.
inline bool seekStream (std::istream& stream, int64_t offset, int whence)
{
    stream.clear();
    std::ios::seekdir direction;

    switch (whence)
    {
        case SEEK_SET:  direction = std::ios::beg; break;
        case SEEK_CUR:  direction = std::ios::cur; break;
        case SEEK_END:  direction = std::ios::end; break;
        default:        return false;
    }

    stream.seekg (static_cast<std::streamoff> (offset), direction);

    if (stream.fail())
    {
        stream.clear();
        return false;
    }

    return true;
}

/// Moves to an absolute position; false when the stream cannot go there.
inline bool seekStream (std::istream& stream, uint64_t position)
{
    return seekStream (stream, static_cast<int64_t> (position), SEEK_SET);
}

inline int64_t tellStream (std::istream& stream)
{
    auto p = stream.tellg();
    return p < 0 ? -1 : static_cast<int64_t> (p);
}

/// The stream's total length, or -1 when it cannot seek. Keeps the position.
inline int64_t getStreamLength (std::istream& stream)
{
    auto here = tellStream (stream);

    if (here < 0)
        return -1;

    stream.clear();
    stream.seekg (0, std::ios::end);
    auto end = tellStream (stream);
    seekStream (stream, static_cast<uint64_t> (here));
    return end;
}

/// Reads magic.size() bytes and says whether they are `magic`. Moves the
/// stream's position.
inline bool streamStartsWith (std::istream& stream, std::string_view magic)
{
    std::string header (magic.size(), '\0');
    return readFromStream (stream, header.data(), header.size()) == header.size() && header == magic;
}

/// What each codec's create function does: returns null for a null or failed
/// stream, one that cannot tell its position, or one that `recognise`
/// (given the stream, which it may read) refuses. Otherwise the stream goes
/// back to where it was and a ReaderType is made on it, which takes over the
/// stream; null too when that reader's open() fails.
template <typename ReaderType, typename RecogniseFn>
std::unique_ptr<AudioFileReader> createCodecReader (std::shared_ptr<std::istream> stream, RecogniseFn&& recognise)
{
    if (stream == nullptr || stream->fail())
        return {};

    const auto start = tellStream (*stream);

    if (start < 0 || ! recognise (*stream))
        return {};

    seekStream (*stream, static_cast<uint64_t> (start));

    auto reader = std::make_unique<ReaderType> (std::move (stream));

    if (! reader->open())
        return {};

    return reader;
}

//==============================================================================
/// Base of the codec readers. A codec supplies:
///   decodeNextBlock: appends the next decoded frames, interleaved, to the
///     vector and returns how many frames it added (0 at the end or on error;
///     set `decodeFailed` for an error);
///   seekDecoder: makes the next decoded frame be `frame`.
class DecodingReader : public AudioFileReader
{
public:
    const AudioFileProperties& getProperties() override    { return properties; }

    bool readFrames (uint64_t start, const choc::buffer::ChannelArrayView<float>& d) override   { return read (start, d); }
    bool readFrames (uint64_t start, const choc::buffer::ChannelArrayView<double>& d) override  { return read (start, d); }

protected:
    AudioFileProperties properties;
    bool decodeFailed = false;

    virtual uint32_t decodeNextBlock (std::vector<float>& interleaved) = 0;
    virtual bool seekDecoder (uint64_t frame) = 0;

private:
    std::vector<float> block;        // interleaved frames [blockStart, blockStart + blockFrames)
    uint64_t blockStart = 0;
    uint64_t nextFrame = 0;          // the frame that the next decoded block starts with

    uint64_t blockFrames() const    { return properties.numChannels == 0 ? 0 : block.size() / properties.numChannels; }

    // Forward gaps up to this size are decoded through rather than sought.
    static constexpr uint64_t maxDecodeAhead = 65536;

    template <typename Sample>
    bool read (uint64_t start, const choc::buffer::ChannelArrayView<Sample>& dest)
    {
        const auto numChannels = properties.numChannels;

        if (dest.getNumChannels() != numChannels)
            return false;

        const uint64_t numFrames = dest.getNumFrames();
        uint64_t done = 0;

        while (done < numFrames)
        {
            const auto position = start + done;

            if (position >= properties.numFrames)
            {
                dest.getFrameRange ({ static_cast<uint32_t> (done), static_cast<uint32_t> (numFrames) }).clear();
                return true;
            }

            if (position >= blockStart && position < blockStart + blockFrames())
            {
                auto offset = position - blockStart;
                auto count = std::min ({ blockFrames() - offset, numFrames - done, properties.numFrames - position });

                for (uint32_t c = 0; c < numChannels; ++c)
                {
                    auto* out = dest.data.getChannelPointer (c) + done;
                    auto* in = block.data() + offset * numChannels + c;

                    for (uint64_t f = 0; f < count; ++f)
                        out[f] = static_cast<Sample> (in[f * numChannels]);
                }

                done += count;
                continue;
            }

            if (position < nextFrame || position - nextFrame > maxDecodeAhead)
            {
                block.clear();

                if (! seekDecoder (position))
                    return false;

                nextFrame = position;
                blockStart = position;
            }

            block.clear();
            blockStart = nextFrame;
            auto decoded = decodeNextBlock (block);

            if (decoded == 0 || decodeFailed)
            {
                block.clear();
                return false;   // the stream ended early or is corrupt
            }

            block.resize (static_cast<size_t> (decoded) * numChannels);
            nextFrame += decoded;
        }

        return true;
    }
};

} // namespace choc::audio::detail
