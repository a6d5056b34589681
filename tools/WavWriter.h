#pragma once

// A minimal RIFF/WAVE writer for interleaved float samples: 32-bit IEEE float
// or 24-bit integer PCM. Used by the command-line renderer only.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pentamor::tools
{

enum class WavFormat { float32, pcm24 };

/// Writes the whole file at once. Returns an empty string on success, else a
/// description of what failed (the file may then be incomplete).
inline std::string writeWavFile (const std::string& path, const std::vector<float>& interleaved,
                                 uint32_t numChannels, uint32_t sampleRate, WavFormat format)
{
    const bool isFloat = format == WavFormat::float32;
    const uint32_t bytesPerSample = isFloat ? 4 : 3;
    const uint64_t dataBytes64 = static_cast<uint64_t> (interleaved.size()) * bytesPerSample;

    if (numChannels == 0 || dataBytes64 > 0xffffff00ull - 64)
        return "the audio is too long for a WAV file";

    const auto dataBytes = static_cast<uint32_t> (dataBytes64);
    const uint32_t fmtSize = isFloat ? 18 : 16;
    const uint32_t factSize = isFloat ? 12 : 0;
    const uint32_t padding = dataBytes & 1;

    std::vector<uint8_t> bytes;
    bytes.reserve (64 + dataBytes);

    auto u16 = [&] (uint32_t v) { bytes.push_back (uint8_t (v)); bytes.push_back (uint8_t (v >> 8)); };
    auto u32 = [&] (uint32_t v) { u16 (v & 0xffff); u16 (v >> 16); };
    auto tag = [&] (const char* t) { bytes.insert (bytes.end(), t, t + 4); };

    tag ("RIFF");
    u32 (4 + (8 + fmtSize) + factSize + (8 + dataBytes + padding));
    tag ("WAVE");
    tag ("fmt ");
    u32 (fmtSize);
    u16 (isFloat ? 3 : 1);
    u16 (numChannels);
    u32 (sampleRate);
    u32 (sampleRate * numChannels * bytesPerSample);
    u16 (numChannels * bytesPerSample);
    u16 (bytesPerSample * 8);

    if (isFloat)
    {
        u16 (0);   // no extension
        tag ("fact");
        u32 (4);
        u32 (static_cast<uint32_t> (interleaved.size() / numChannels));
    }

    tag ("data");
    u32 (dataBytes);

    for (float s : interleaved)
    {
        if (isFloat)
        {
            uint32_t u;
            static_assert (sizeof (u) == sizeof (s));
            __builtin_memcpy (&u, &s, 4);
            u32 (u);
        }
        else
        {
            // Clamp to full scale and round to the nearest 24-bit step.
            double v = std::isnan (s) ? 0.0 : std::fmax (-1.0, std::fmin (1.0, static_cast<double> (s)));
            auto i = static_cast<int32_t> (std::lrint (v * 8388607.0));
            bytes.push_back (uint8_t (i));
            bytes.push_back (uint8_t (i >> 8));
            bytes.push_back (uint8_t (i >> 16));
        }
    }

    if (padding)
        bytes.push_back (0);

    std::FILE* f = std::fopen (path.c_str(), "wb");

    if (f == nullptr)
        return "cannot open \"" + path + "\" for writing";

    bool ok = std::fwrite (bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose (f) == 0) && ok;
    return ok ? std::string() : "could not write all of \"" + path + "\"";
}

} // namespace pentamor::tools
