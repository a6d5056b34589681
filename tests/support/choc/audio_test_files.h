// Small helpers for the audio-file tests: WAV files written byte by byte, so
// every header field is under the test's control.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_audio
{
    // Describes one WAV file; the defaults give plain mono 16-bit PCM at 48000 Hz. Values are
    // written as given without being checked, which lets tests build headers that a reader must
    // refuse.
    struct WAVLayout
    {
        uint16_t formatCode = 1;       // 1 PCM, 3 float
        uint16_t bitsPerSample = 16;
        uint32_t numChannels = 1;
        uint32_t sampleRate = 48000;
        // Writes 0xfffe as the main format code and moves formatCode into the sub-format field of
        // a 40-byte fmt chunk.
        bool extensible = false;
        bool rf64 = false;
        bool extraChunkFirst = false;  // an odd-sized "LIST" chunk before "fmt "
        bool dataBeforeFormat = false;
        // A negative value means the true size. The field has no effect when rf64 is set.
        int64_t dataSizeOverride = -1; // a data chunk size that differs from the bytes written
    };

    // Writes the lowest bytes first and drops any bits above the requested width. A negative
    // number cast to uint64_t therefore keeps its two's-complement form: -256 in 2 bytes is 00 ff.
    // The width must not exceed 8.
    inline void appendLE (std::string& s, uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            s += static_cast<char> ((value >> (8 * i)) & 0xff);
    }

    /// Encodes samples[channel][frame] (nominal range -1 to 1) in the layout's format.
    inline std::string encodeSamples (const WAVLayout& layout, const std::vector<std::vector<double>>& samples)
    {
        // Frames are interleaved, one sample per channel. The samples need at least numChannels
        // channels, each as long as the first, since only the first one's length is read.
        std::string data;
        auto numFrames = samples.empty() ? 0 : samples[0].size();

        for (size_t f = 0; f < numFrames; ++f)
        {
            for (uint32_t c = 0; c < layout.numChannels; ++c)
            {
                double v = samples[c][f];

                if (layout.formatCode == 3 && layout.bitsPerSample == 32)
                {
                    float x = static_cast<float> (v);
                    uint32_t bits;
                    // Copying the bytes keeps the exact bit pattern, where a cast to an integer
                    // would convert the value.
                    std::memcpy (&bits, &x, 4);
                    appendLE (data, bits, 4);
                }
                else if (layout.formatCode == 3)
                {
                    uint64_t bits;
                    std::memcpy (&bits, &v, 8);
                    appendLE (data, bits, 8);
                }
                else if (layout.bitsPerSample == 8)
                {
                    // 8-bit samples are unsigned around 128, so -1, 0 and 1 become 1, 128 and 255.
                    data += static_cast<char> (static_cast<uint8_t> (std::lround (128 + v * 127)));
                }
                else
                {
                    // Other format codes also land here, so a layout with an unsupported code
                    // still gets integer data. For 16 bits the scale is 32767, and 0.5 becomes
                    // 16384 after rounding. The long long shift keeps the 32-bit case from
                    // overflowing.
                    auto maxValue = static_cast<double> ((1ll << (layout.bitsPerSample - 1)) - 1);
                    auto i = static_cast<int64_t> (std::llround (v * maxValue));
                    if (i < -maxValue - 1) i = static_cast<int64_t> (-maxValue - 1);
                    appendLE (data, static_cast<uint64_t> (i), layout.bitsPerSample / 8);
                }
            }
        }

        return data;
    }

    // Wraps ready-made sample bytes in a header built from the layout. Nothing checks that the two
    // agree, so tests can pair any bytes with any format.
    inline std::string makeWAVFromBytes (const WAVLayout& layout, const std::string& data)
    {
        // Bytes per frame, for example 4 for 16-bit stereo. The division drops part bytes, so a
        // 7-bit mono layout gets 0.
        const uint16_t blockAlign = static_cast<uint16_t> (layout.numChannels * layout.bitsPerSample / 8);
        std::string fmt;
        appendLE (fmt, layout.extensible ? 0xfffe : layout.formatCode, 2);
        appendLE (fmt, layout.numChannels, 2);
        appendLE (fmt, layout.sampleRate, 4);
        appendLE (fmt, static_cast<uint64_t> (layout.sampleRate) * blockAlign, 4);
        appendLE (fmt, blockAlign, 2);
        appendLE (fmt, layout.bitsPerSample, 2);

        if (layout.extensible)
        {
            // The extension is 22 bytes: 2 for the valid bits, 4 for the channel mask and 16 for
            // the sub-format.
            appendLE (fmt, 22, 2);
            appendLE (fmt, layout.bitsPerSample, 2);   // valid bits
            appendLE (fmt, 0, 4);                    // channel mask
            appendLE (fmt, layout.formatCode, 2);      // sub-format GUID ...
            // The explicit length keeps the zero bytes, the first of which would otherwise end the
            // string.
            fmt += std::string ("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
        }

        // Builds a chunk from a four-character id, a size and the content. A negative sizeField
        // stands for the real content size.
        auto chunk = [] (const char* id, const std::string& content, int64_t sizeField = -1)
        {
            std::string s (id, 4);
            appendLE (s, sizeField >= 0 ? static_cast<uint64_t> (sizeField) : content.size(), 4);
            s += content;

            // RIFF chunks start at even offsets, so odd content gets a pad byte that the size
            // field does not count.
            if (content.size() & 1)
                s += '\0';

            return s;
        };

        std::string body = "WAVE";

        if (layout.rf64)
        {
            std::string ds64;
            appendLE (ds64, 0, 8);             // RIFF size (unused here)
            appendLE (ds64, data.size(), 8);   // data size
            appendLE (ds64, 0, 8);             // sample count
            appendLE (ds64, 0, 4);             // table length
            body += chunk ("ds64", ds64);
        }

        if (layout.extraChunkFirst)
            body += chunk ("LIST", "odd");

        // For RF64 the 32-bit size is filled with ones, which sends the reader to the ds64 chunk
        // written earlier.
        auto dataChunk = chunk ("data", data, layout.rf64 ? 0xffffffffll : layout.dataSizeOverride);

        if (layout.dataBeforeFormat)
            body += dataChunk + chunk ("fmt ", fmt);
        else
            body += chunk ("fmt ", fmt) + dataChunk;

        std::string file (layout.rf64 ? "RF64" : "RIFF");
        // The size counts what follows these first 8 bytes, including "WAVE". Eight mono 16-bit
        // frames give 4 + 24 + 24 = 52.
        appendLE (file, layout.rf64 ? 0xffffffffull : body.size(), 4);
        return file + body;
    }

    // Uses one layout for both steps, so the encoded samples match the header.
    inline std::string makeWAV (const WAVLayout& layout, const std::vector<std::vector<double>>& samples)
    {
        return makeWAVFromBytes (layout, encodeSamples (layout, samples));
    }

    // Channel c starts c radians into the wave, so channel 1 begins at sin(1) times the amplitude
    // and differs from channel 0.
    inline std::vector<std::vector<double>> makeSine (uint32_t channels, uint32_t frames, double cyclesPerFrame, double amplitude = 0.5)
    {
        std::vector<std::vector<double>> s (channels, std::vector<double> (frames));

        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t f = 0; f < frames; ++f)
                s[c][f] = amplitude * std::sin (2.0 * 3.141592653589793 * cyclesPerFrame * f + c);

        return s;
    }

    // The stream holds its own copy of the bytes, so a temporary string can be passed in.
    inline std::shared_ptr<std::istream> toStream (const std::string& bytes)
    {
        return std::make_shared<std::istringstream> (bytes);
    }
}
