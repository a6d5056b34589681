#pragma once

// The command-line host's input signals, read in order block by block so
// that memory does not grow with the length: the built-in test signal, or
// an audio file read through CHOC's readers by frame ranges, resampled as it
// streams when another rate is asked for.
//
// The resampling gives exactly the frames that resampling the whole file
// with AudioFileData::resample() would: the same windowed-sinc kernel of 10
// zero-crossings, the same length (floor (ratio x frames + 0.5), at least 1)
// and the same positions, with the source read through a window that slides
// along the file. The window is at most about 64k source frames, whatever
// the ratio.
//
// Threads: an input is used by one thread at a time, never the audio thread
// (it reads files and allocates when it is made).

#include "tools/TestSignal.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"
#include "choc/audio/choc_SincInterpolator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pentamor::tools
{

/// A stereo signal of known length, read in order.
class InputSignal
{
public:
    virtual ~InputSignal() = default;

    virtual uint64_t frames() const = 0;
    virtual double sampleRate() const = 0;

    /// Reads the next `count` frames (zeros past the end). Throws
    /// std::runtime_error when the source cannot be read.
    virtual void read (float* left, float* right, size_t count) = 0;

    /// Starts again from the first frame.
    virtual void rewind() = 0;
};

class TestSignalInput : public InputSignal
{
public:
    TestSignalInput (uint64_t numFrames, double rate)  : total (numFrames), rate (rate) {}

    uint64_t frames() const override    { return total; }
    double sampleRate() const override  { return rate; }
    void rewind() override              { position = 0; }

    void read (float* left, float* right, size_t count) override
    {
        auto n = static_cast<size_t> (std::min<uint64_t> (count, total - std::min (position, total)));
        makeTestSignalBlock (position, n, total, rate, left, right);
        std::fill (left + n, left + count, 0.0f);
        std::fill (right + n, right + count, 0.0f);
        position += count;
    }

private:
    const uint64_t total;
    const double rate;
    uint64_t position = 0;
};

/// A mono or stereo file (mono plays on both channels), optionally resampled.
class AudioFileInput : public InputSignal
{
public:
    /// Takes a reader of a file with one or two channels and frames. A
    /// targetRate of 0, or the file's own rate, reads the file as it is.
    /// Throws std::runtime_error "Resampling ratio is out-of-range" beyond
    /// 64 x either way, as AudioFileData::resample() does.
    AudioFileInput (std::unique_ptr<choc::audio::AudioFileReader> fileReader, double targetRate)
        : reader (std::move (fileReader))
    {
        const auto& props = reader->getProperties();
        numChannels = props.numChannels;
        numSource = props.numFrames;
        rate = props.sampleRate;

        if (targetRate > 0 && targetRate != rate && numSource > 0)
        {
            if (targetRate > rate * 64.0 || targetRate < rate / 64.0)
                throw std::runtime_error ("Resampling ratio is out-of-range");

            const double ratio = targetRate / rate;
            numDest = std::max<uint64_t> (1, static_cast<uint64_t> (std::floor (ratio * static_cast<double> (numSource) + 0.5)));
            rate = targetRate;
        }
        else
        {
            numDest = numSource;
        }

        if (numDest != numSource)
        {
            step = static_cast<double> (numSource) / static_cast<double> (numDest);

            if (numDest < numSource)
            {
                // Shrinking: a low-pass at the new Nyquist frequency first.
                const double scale = static_cast<double> (numDest) / static_cast<double> (numSource);
                reach = std::min<int64_t> (static_cast<int64_t> (numSource) - 1, static_cast<int64_t> (std::floor (zeroCrossings / scale)));
                taps.resize (static_cast<size_t> (reach) + 1);

                for (int64_t d = 0; d <= reach; ++d)
                    taps[static_cast<size_t> (d)] = scale * choc::interpolation::detail::windowedSinc (scale * static_cast<double> (d), zeroCrossings);
            }

            // Output frames per piece, so that each piece reads about
            // sourceFramesPerPiece source frames.
            framesPerPiece = std::max<uint64_t> (1, static_cast<uint64_t> (std::floor (sourceFramesPerPiece / step)));
            windowFrames = static_cast<uint32_t> (std::ceil (static_cast<double> (framesPerPiece) * step) + 2 * (zeroCrossings + reach) + 4);
            filtered.resize (reach > 0 ? windowFrames : 0);
        }
        else
        {
            windowFrames = static_cast<uint32_t> (sourceFramesPerPiece);
        }

        window = choc::buffer::ChannelArrayBuffer<float> (numChannels, windowFrames);
    }

    uint64_t frames() const override    { return numDest; }
    double sampleRate() const override  { return rate; }
    void rewind() override              { position = 0; }

    void read (float* left, float* right, size_t count) override
    {
        float* out[] = { left, right };

        for (size_t done = 0; done < count;)
        {
            if (position >= numDest)
            {
                std::fill (left + done, left + count, 0.0f);
                std::fill (right + done, right + count, 0.0f);
                position += count - done;
                return;
            }

            auto n = static_cast<size_t> (std::min<uint64_t> ({ count - done, numDest - position,
                                                                numDest == numSource ? windowFrames : framesPerPiece }));

            if (numDest == numSource)
                readPlain (position, n, left + done, right + done);
            else
                resamplePiece (position, n, out, done);

            done += n;
            position += n;
        }
    }

private:
    static constexpr double zeroCrossings = 10.0;
    static constexpr double sourceFramesPerPiece = 65536.0;

    std::unique_ptr<choc::audio::AudioFileReader> reader;
    uint32_t numChannels = 0;
    uint64_t numSource = 0, numDest = 0, position = 0;
    double rate = 0, step = 1;
    int64_t reach = 0;
    std::vector<double> taps, filtered;
    uint64_t framesPerPiece = 0;
    uint32_t windowFrames = 0;
    choc::buffer::ChannelArrayBuffer<float> window;

    /// Source frames [first, first + n) into the window.
    void readSource (uint64_t first, uint32_t n)
    {
        if (! reader->readFrames (first, window.getView().getFrameRange ({ 0, n })))
            throw std::runtime_error ("Failed to read from file");
    }

    void readPlain (uint64_t first, size_t n, float* left, float* right)
    {
        readSource (first, static_cast<uint32_t> (n));

        for (uint32_t f = 0; f < n; ++f)
        {
            left[f] = window.getSample (0, f);
            right[f] = window.getSample (std::min (1u, numChannels - 1), f);
        }
    }

    void resamplePiece (uint64_t first, size_t n, float* const* out, size_t offset)
    {
        const auto last = static_cast<int64_t> (numSource) - 1;
        const double from = static_cast<double> (first) * step, to = static_cast<double> (first + n - 1) * step;

        // The frames the interpolation reads, then the source frames that
        // those need through the low-pass.
        const auto lo = std::max<int64_t> (0, static_cast<int64_t> (std::ceil (from - zeroCrossings)));
        const auto hi = std::min<int64_t> (last, static_cast<int64_t> (std::floor (to + zeroCrossings)));
        const auto sourceLo = std::max<int64_t> (0, lo - reach), sourceHi = std::min<int64_t> (last, hi + reach);

        if (hi < lo)
        {
            for (uint32_t c = 0; c < 2; ++c)
                std::fill (out[c] + offset, out[c] + offset + n, 0.0f);

            return;
        }

        readSource (static_cast<uint64_t> (sourceLo), static_cast<uint32_t> (sourceHi - sourceLo + 1));

        for (uint32_t c = 0; c < 2; ++c)
        {
            const uint32_t channel = std::min (c, numChannels - 1);
            auto sample = [&] (int64_t k) { return static_cast<double> (window.getSample (channel, static_cast<uint32_t> (k - sourceLo))); };
            auto set = [&] (uint64_t i, double v) { out[c][offset + (i - first)] = static_cast<float> (v); };

            if (c == 1 && channel == 0)
            {
                std::copy (out[0] + offset, out[0] + offset + n, out[1] + offset);
                continue;
            }

            if (reach == 0)
            {
                choc::interpolation::detail::interpolateChannel (sample, last + 1, first, first + n, step, zeroCrossings, set);
                continue;
            }

            for (auto k = lo; k <= hi; ++k)
            {
                double sum = 0;
                auto a = std::max<int64_t> (0, k - reach), b = std::min<int64_t> (last, k + reach);

                for (auto j = a; j <= b; ++j)
                    sum += sample (j) * taps[static_cast<size_t> (std::abs (k - j))];

                filtered[static_cast<size_t> (k - lo)] = sum;
            }

            auto get = [&] (int64_t k) { return filtered[static_cast<size_t> (k - lo)]; };
            choc::interpolation::detail::interpolateChannel (get, last + 1, first, first + n, step, zeroCrossings, set);
        }
    }
};

} // namespace pentamor::tools
