// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::audio: reading audio files.
//  - An AudioFileFormat recognises a stream's header and makes an
//    AudioFileReader for it; the readers decode to float or double channels.
//  - AudioFileFormatList tries several formats in the order they were added,
//    and loadFileContent() decodes a whole stream into memory, with limits on
//    frames and channels and optional resampling.
//  - Errors: createReader() returns null for a stream it cannot read;
//    readFrames() returns false on a read or decode failure; loadFileContent()
//    and AudioFileData::resample() throw std::runtime_error with the texts
//    given below. Truncated or corrupt data never crashes.
// Readers keep a shared reference to their stream. A reader is used by one
// thread at a time; nothing here is meant for the audio thread.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "choc/audio/choc_SampleBuffers.h"

namespace choc::audio
{

enum class BitDepth
{
    unknown,
    int8,
    int16,
    int24,
    int32,
    float32,
    float64
};

struct AudioFileProperties
{
    std::string formatName;
    double sampleRate = 0;
    uint64_t numFrames = 0;
    uint32_t numChannels = 0;
    BitDepth bitDepth = BitDepth::unknown;
};

/// A whole file in memory. `frames` owns the samples; an empty file has no
/// channels, no frames and a sampleRate of 0.
struct AudioFileData
{
    choc::buffer::ChannelArrayBuffer<float> frames;
    double sampleRate = 0;

    /// Changes the data to the target rate with a windowed-sinc interpolator
    /// of 10 zero-crossings; the frame count becomes floor (ratio x frames
    /// + 0.5) (at least 1 when there were frames) and `sampleRate` becomes
    /// the target. A targetRate of 0 or less, or equal to the current rate,
    /// changes nothing. Throws std::runtime_error:
    ///   "Resampling ratio is out-of-range" when the target is above 64 x or
    ///     below 1/64 x the current rate (exactly 64 x and 1/64 x are allowed);
    ///   "File too long" when maxFrames is not 0 and the new frame count is
    ///     above it.
    /// On a throw the data is unchanged.
    void resample (double targetRate, uint32_t maxFrames = 0);
};

class AudioFileReader
{
public:
    virtual ~AudioFileReader() = default;

    virtual const AudioFileProperties& getProperties() = 0;

    /// Reads frames from startFrame into the view, which must have exactly the
    /// file's channel count (otherwise false). Frames past the end of the
    /// file are zero-filled. Returns false when reading or decoding fails.
    virtual bool readFrames (uint64_t startFrame, const choc::buffer::ChannelArrayView<float>& destination) = 0;
    virtual bool readFrames (uint64_t startFrame, const choc::buffer::ChannelArrayView<double>& destination) = 0;

    /// Decodes the whole file; see AudioFileFormatList::loadFileContent.
    AudioFileData loadFileContent (double targetSampleRate = 0,
                                   uint32_t maxNumFrames = 4800000,
                                   uint32_t maxNumChannels = 16);
};

class AudioFileFormat
{
public:
    virtual ~AudioFileFormat() = default;

    /// e.g. "WAV", "FLAC", "Ogg-Vorbis", "MP3".
    virtual std::string getFormatName() = 0;

    /// Suffixes without dots, separated by spaces, e.g. "wav bwf".
    virtual std::string getFileSuffixes() = 0;

    virtual uint32_t getMaximumNumChannels() = 0;

    /// The format's writing-support flag. This subset implements reading
    /// only: no format makes writers, whatever the flag says.
    virtual bool canWrite() = 0;

    /// A reader when the stream holds this format, else null (also for a
    /// null or failed stream). May leave the stream at any position.
    virtual std::unique_ptr<AudioFileReader> createReader (std::shared_ptr<std::istream>) = 0;
};

class AudioFileFormatList
{
public:
    AudioFileFormatList() = default;

    template <typename FormatType, typename... Args>
    void addFormat (Args&&... args)     { addFormat (std::make_unique<FormatType> (std::forward<Args> (args)...)); }

    void addFormat (std::unique_ptr<AudioFileFormat> format);

    const std::vector<std::unique_ptr<AudioFileFormat>>& getFormats() const    { return formats; }

    /// Asks each format in order, rewinding the stream to where it was after
    /// each refusal, and returns the first reader; null when none can read it
    /// or when a format throws (the remaining formats are not tried then).
    std::unique_ptr<AudioFileReader> createReader (std::shared_ptr<std::istream>) const;

    /// Opens a file by name, then as createReader (stream).
    std::unique_ptr<AudioFileReader> createReader (const std::string& filename) const;

    /// Decodes a whole stream. Steps and texts (std::runtime_error):
    ///  1. no format can read it, or its sample rate is 0 or less: "Cannot open file";
    ///  2. more frames than maxNumFrames: "File is too long";
    ///  3. more channels than maxNumChannels: "File contains too many channels";
    ///  4. no frames: an empty AudioFileData (no channels, no frames, rate 0);
    ///  5. reading fails: "Failed to read from file". The frames are read in
    ///     steps of 65536, so memory grows with what actually decodes, not
    ///     with the frame count that the header claims;
    ///  6. targetSampleRate above 0: AudioFileData::resample (targetSampleRate, maxNumFrames).
    AudioFileData loadFileContent (std::shared_ptr<std::istream>,
                                   double targetSampleRate = 0,
                                   uint32_t maxNumFrames = 4800000,
                                   uint32_t maxNumChannels = 16) const;

    AudioFileData loadFileContent (const std::string& filename,
                                   double targetSampleRate = 0,
                                   uint32_t maxNumFrames = 4800000,
                                   uint32_t maxNumChannels = 16) const;

private:
    std::vector<std::unique_ptr<AudioFileFormat>> formats;
};

} // namespace choc::audio
