#pragma once

// A minimal RIFF/WAVE writer for interleaved float samples: 32-bit IEEE float
// or 24-bit integer PCM. Used by the command-line tools only.
//
// WavFileWriter writes a file block by block, so that memory does not grow
// with the length: the header is written first, for the frame count the
// caller expects, and its sizes are patched at the end if fewer or more
// frames came. Audio of more than 4 GB, which a RIFF file cannot hold, is
// written as RF64 (the same layout with 64-bit sizes in a "ds64" chunk);
// the choice is made from the expected frame count.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pentamor::tools
{

enum class WavFormat { float32, pcm24 };

class WavFileWriter
{
public:
    WavFileWriter() = default;
    ~WavFileWriter()                            { if (file != nullptr) std::fclose (file); }

    WavFileWriter (const WavFileWriter&) = delete;
    WavFileWriter& operator= (const WavFileWriter&) = delete;

    /// The largest data chunk a RIFF file holds; beyond it the file is RF64.
    static constexpr uint64_t maxRiffDataBytes = 0xffffff00ull - 64;

    static uint32_t bytesPerSample (WavFormat f)     { return f == WavFormat::float32 ? 4 : 3; }

    /// Creates (or truncates) the file and writes its header for
    /// `expectedFrames` frames. Returns an empty string on success, else what
    /// failed.
    std::string open (const std::string& filePath, uint32_t channels, uint32_t rate, WavFormat f, uint64_t expectedFrames)
    {
        if (channels == 0)
            return "a WAV file needs at least one channel";

        path = filePath;
        numChannels = channels;
        sampleRate = rate;
        format = f;
        rf64 = forcedRF64 || expectedFrames * channels * bytesPerSample (f) > maxRiffDataBytes;
        headerFrames = expectedFrames;
        framesWritten = 0;

        file = std::fopen (path.c_str(), "wb");

        if (file == nullptr)
            return "cannot open \"" + path + "\" for writing: " + std::strerror (errno);

        auto header = makeHeader (expectedFrames);

        if (std::fwrite (header.data(), 1, header.size(), file) != header.size())
            return "could not write all of \"" + path + "\"";

        return {};
    }

    /// Appends `numFrames` interleaved frames.
    std::string write (const float* interleaved, size_t numFrames)
    {
        if (file == nullptr)
            return "the WAV file \"" + path + "\" is not open";

        const uint64_t total = framesWritten + numFrames;

        if (! rf64 && total * numChannels * bytesPerSample (format) > maxRiffDataBytes)
            return "the audio is too long for a WAV file";

        bytes.clear();
        bytes.reserve (numFrames * numChannels * bytesPerSample (format));

        for (size_t i = 0; i < numFrames * numChannels; ++i)
        {
            float s = interleaved[i];

            if (format == WavFormat::float32)
            {
                uint32_t u;
                static_assert (sizeof (u) == sizeof (s));
                std::memcpy (&u, &s, 4);
                appendLE (bytes, u, 4);
            }
            else
            {
                // Clamp to full scale and round to the nearest 24-bit step.
                double v = std::isnan (s) ? 0.0 : std::fmax (-1.0, std::fmin (1.0, static_cast<double> (s)));
                auto n = static_cast<int32_t> (std::lrint (v * 8388607.0));
                appendLE (bytes, static_cast<uint32_t> (n), 3);
            }
        }

        if (std::fwrite (bytes.data(), 1, bytes.size(), file) != bytes.size())
            return "could not write all of \"" + path + "\"";

        framesWritten = total;
        return {};
    }

    /// Pads the data to an even length, patches the header's sizes when the
    /// frame count differs from the expected one, and closes the file.
    std::string close()
    {
        if (file == nullptr)
            return "the WAV file \"" + path + "\" is not open";

        bool ok = true;

        if ((framesWritten * numChannels * bytesPerSample (format)) & 1)
            ok = std::fputc (0, file) != EOF;

        if (ok && framesWritten != headerFrames)
        {
            auto header = makeHeader (framesWritten);
            ok = std::fseek (file, 0, SEEK_SET) == 0 && std::fwrite (header.data(), 1, header.size(), file) == header.size();
        }

        ok = (std::fclose (file) == 0) && ok;
        file = nullptr;
        return ok ? std::string() : "could not write all of \"" + path + "\"";
    }

    uint64_t frames() const     { return framesWritten; }
    bool isRF64() const         { return rf64; }

    /// Makes the next open() write RF64 whatever the length (for tests).
    void forceRF64()            { forcedRF64 = true; }

private:
    std::string path;
    std::FILE* file = nullptr;
    uint32_t numChannels = 0, sampleRate = 0;
    WavFormat format = WavFormat::float32;
    bool rf64 = false, forcedRF64 = false;
    uint64_t headerFrames = 0, framesWritten = 0;
    std::vector<uint8_t> bytes;

    static void appendLE (std::vector<uint8_t>& b, uint64_t v, int numBytes)
    {
        for (int i = 0; i < numBytes; ++i)
            b.push_back (static_cast<uint8_t> (v >> (8 * i)));
    }

    std::vector<uint8_t> makeHeader (uint64_t numFrames) const
    {
        const bool isFloat = format == WavFormat::float32;
        const uint32_t sampleBytes = bytesPerSample (format);
        const uint64_t dataBytes = numFrames * numChannels * sampleBytes;
        const uint32_t fmtSize = isFloat ? 18 : 16;
        const uint32_t factSize = isFloat ? 12 : 0;
        const uint32_t ds64Size = rf64 ? 8 + 28 : 0;
        const uint64_t riffSize = 4 + ds64Size + (8 + fmtSize) + factSize + (8 + dataBytes + (dataBytes & 1));
        const uint32_t unknown = 0xffffffffu;

        std::vector<uint8_t> h;
        h.reserve (96);
        auto u16 = [&] (uint64_t v) { appendLE (h, v, 2); };
        auto u32 = [&] (uint64_t v) { appendLE (h, v, 4); };
        auto u64 = [&] (uint64_t v) { appendLE (h, v, 8); };
        auto tag = [&] (const char* t) { for (int i = 0; i < 4; ++i) h.push_back (static_cast<uint8_t> (t[i])); };

        tag (rf64 ? "RF64" : "RIFF");
        u32 (rf64 ? unknown : riffSize);
        tag ("WAVE");

        if (rf64)
        {
            tag ("ds64");
            u32 (28);
            u64 (riffSize);
            u64 (dataBytes);
            u64 (numFrames);
            u32 (0);   // no table of other chunk sizes
        }

        tag ("fmt ");
        u32 (fmtSize);
        u16 (isFloat ? 3 : 1);
        u16 (numChannels);
        u32 (sampleRate);
        u32 (sampleRate * numChannels * sampleBytes);
        u16 (numChannels * sampleBytes);
        u16 (sampleBytes * 8);

        if (isFloat)
        {
            u16 (0);   // no extension
            tag ("fact");
            u32 (4);
            u32 (rf64 ? unknown : numFrames);
        }

        tag ("data");
        u32 (rf64 ? unknown : dataBytes);
        return h;
    }
};

/// Writes a whole file at once. Returns an empty string on success, else a
/// description of what failed (the file may then be incomplete).
inline std::string writeWavFile (const std::string& path, const std::vector<float>& interleaved,
                                 uint32_t numChannels, uint32_t sampleRate, WavFormat format)
{
    const uint64_t numFrames = numChannels == 0 ? 0 : interleaved.size() / numChannels;
    WavFileWriter writer;
    auto error = writer.open (path, numChannels, sampleRate, format, numFrames);

    if (! error.empty())
        return error;

    error = writer.write (interleaved.data(), numFrames);
    auto closed = writer.close();
    return error.empty() ? closed : error;
}

} // namespace pentamor::tools
