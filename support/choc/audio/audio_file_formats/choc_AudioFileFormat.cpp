// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the format list, whole-file loading and resampling.
#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"
#include "choc/audio/choc_SincInterpolator.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace choc::audio
{

// Changes length and rate in place. Every check that can throw comes before the first change to
// frames or sampleRate, so a refused call leaves the data as it was. A maxFrames of 0 means no
// limit beyond what a uint32_t can count.
void AudioFileData::resample (double targetRate, uint32_t maxFrames)
{
    // Written as a negated comparison so that NaN is also turned away here.
    if (! (targetRate > 0) || targetRate == sampleRate)
        return;

    const auto oldFrames = frames.getNumFrames();

    // Comes before the ratio check, so empty data without a valid rate returns quietly instead of
    // throwing.
    if (oldFrames == 0 || frames.getNumChannels() == 0)
        return;

    if (! (sampleRate > 0) || targetRate > sampleRate * 64.0 || targetRate < sampleRate / 64.0)
        throw std::runtime_error ("Resampling ratio is out-of-range");

    const double ratio = targetRate / sampleRate;
    // Rounds to the nearest frame: 1000 frames from 44100 to 48000 give 1088.4, so 1088. The
    // length stays a double until it has passed the limit, because converting an out-of-range
    // double to uint32_t is undefined.
    const double newLength = std::floor (ratio * static_cast<double> (oldFrames) + 0.5);
    const double limit = maxFrames != 0 ? static_cast<double> (maxFrames)
                                        : static_cast<double> (std::numeric_limits<uint32_t>::max());

    if (newLength > limit)
        throw std::runtime_error ("File too long");

    // A very short file at a much lower rate would round to nothing: keep
    // one frame rather than lose the data altogether.
    const auto newFrames = std::max<uint32_t> (1, static_cast<uint32_t> (newLength));

    // A small rate change can round to the same length, as 100 frames from 44100 to 44101 do; the
    // samples then stay and only the rate changes.
    if (newFrames != oldFrames)
    {
        choc::buffer::ChannelArrayBuffer<float> resampled (frames.getNumChannels(), newFrames);
        choc::interpolation::sincInterpolate<choc::buffer::ChannelArrayView<float>,
                                             choc::buffer::ChannelArrayView<float>, 10> (resampled.getView(), frames.getView());
        frames = std::move (resampled);
    }

    sampleRate = targetRate;
}

// Applies maxNumFrames twice: to the file's own length, then to the length after resampling. A
// limit of 0 refuses every file that has frames, so resample() never receives it as its "no limit"
// value.
AudioFileData AudioFileReader::loadFileContent (double targetSampleRate, uint32_t maxNumFrames, uint32_t maxNumChannels)
{
    const auto& props = getProperties();

    if (! (props.sampleRate > 0) || (props.numChannels == 0 && props.numFrames != 0))
        throw std::runtime_error ("Cannot open file");

    if (props.numFrames > maxNumFrames)
        throw std::runtime_error ("File is too long");

    if (props.numChannels > maxNumChannels)
        throw std::runtime_error ("File contains too many channels");

    AudioFileData result;

    // An empty file returns before the rate is copied, so the result's sampleRate keeps its
    // default.
    if (props.numFrames == 0)
        return result;

    // The header's frame count is only a claim: a few bytes can announce
    // millions of frames. The samples are read in steps, so memory grows
    // only with frames that actually decoded.
    constexpr uint32_t framesPerStep = 65536;
    const auto numFrames = static_cast<uint32_t> (props.numFrames);
    std::vector<choc::buffer::ChannelArrayBuffer<float>> steps;

    for (uint32_t done = 0; done < numFrames;)
    {
        // The last step takes the remainder: 150000 frames are read as 65536, 65536 and 18928.
        auto count = std::min (framesPerStep, numFrames - done);
        choc::buffer::ChannelArrayBuffer<float> step (props.numChannels, count);

        if (! readFrames (done, step.getView()))
            throw std::runtime_error ("Failed to read from file");

        steps.push_back (std::move (step));
        done += count;
    }

    if (steps.size() == 1)
    {
        result.frames = std::move (steps.front());
    }
    else
    {
        // Allocated while all the steps are still held, so the samples briefly take about twice
        // their final size.
        result.frames = choc::buffer::ChannelArrayBuffer<float> (props.numChannels, numFrames);
        uint32_t start = 0;

        for (auto& step : steps)
        {
            auto count = step.getNumFrames();
            choc::buffer::copy (result.frames.getView().getFrameRange ({ start, start + count }), step.getView());
            start += count;
            step = {};
        }
    }

    result.sampleRate = props.sampleRate;

    // A target of 0, a negative one or NaN keeps the file's rate. The rate must already be set
    // above, as resample() divides by it.
    if (targetSampleRate > 0)
        result.resample (targetSampleRate, maxNumFrames);

    return result;
}

//==============================================================================
void AudioFileFormatList::addFormat (std::unique_ptr<AudioFileFormat> format)
{
    // Null is dropped here because createReader() dereferences each entry unchecked.
    if (format != nullptr)
        formats.push_back (std::move (format));
}

// Formats are tried in the order they were added, and the first to return a reader wins.
std::unique_ptr<AudioFileReader> AudioFileFormatList::createReader (std::shared_ptr<std::istream> stream) const
{
    if (stream == nullptr || stream->fail())
        return {};

    // An exception from one format ends the search with null; later formats are not tried.
    try
    {
        const auto start = stream->tellg();

        for (auto& format : formats)
        {
            if (auto reader = format->createReader (stream))
                return reader;

            // The flags must be cleared first: seekg() does nothing on a stream whose fail bit is
            // set.
            stream->clear();
            stream->seekg (start);

            if (stream->fail())
                return {};
        }
    }
    catch (...) {}

    return {};
}

std::unique_ptr<AudioFileReader> AudioFileFormatList::createReader (const std::string& filename) const
{
    auto stream = std::make_shared<std::ifstream> (filename, std::ios::binary | std::ios::in);

    if (! stream->is_open())
        return {};

    return createReader (std::shared_ptr<std::istream> (std::move (stream)));
}

// Unlike createReader(), reports failure by throwing.
AudioFileData AudioFileFormatList::loadFileContent (std::shared_ptr<std::istream> stream, double targetSampleRate,
                                                    uint32_t maxNumFrames, uint32_t maxNumChannels) const
{
    auto reader = createReader (std::move (stream));

    if (reader == nullptr)
        throw std::runtime_error ("Cannot open file");

    return reader->loadFileContent (targetSampleRate, maxNumFrames, maxNumChannels);
}

AudioFileData AudioFileFormatList::loadFileContent (const std::string& filename, double targetSampleRate,
                                                    uint32_t maxNumFrames, uint32_t maxNumChannels) const
{
    // A file that cannot be opened and one that no format accepts both give null, hence the same
    // error.
    auto reader = createReader (filename);

    if (reader == nullptr)
        throw std::runtime_error ("Cannot open file");

    return reader->loadFileContent (targetSampleRate, maxNumFrames, maxNumChannels);
}

} // namespace choc::audio
