#pragma once

// Audio-file values: patch files decoded into values of class "AudioFile",
// with the members "frames" (an array of frames, each a vector of float32
// samples, one per channel) and "sampleRate" (float64). They serve the
// manifest's "externals" (a string there may name an audio file of the
// patch) and the patch worker's requests for audio data.
//
// [any thread] No shared state: each call opens its own stream and builds
// its own values (the resolver runs on the thread that loads the program, a
// worker's request on the message thread).

#include "orlo_PatchManifest.h"

#include "choc/audio/audio_file_formats/choc_AudioFileFormat.h"
#include "choc/audio/choc_SampleBuffers.h"
#include "choc/containers/choc_Value.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace orlo
{

/// At most this many channels and frames are decoded from one file.
constexpr uint32_t maxAudioFileChannels = 16;
constexpr uint64_t maxAudioFileFrames = 4800000;

/// The value with every string in it (inside objects and arrays too) that
/// names a readable audio file of the patch replaced by that file's
/// "AudioFile" value; strings naming no readable audio file stay strings.
/// The annotation ("resample", "sourceChannel") applies to every file.
choc::value::Value replaceFilenameStringsWithAudioData (const PatchManifest&,
                                                        const choc::value::ValueView& value,
                                                        const choc::value::ValueView& annotation);

/// The patch file decoded as an "AudioFile" value (Ogg-Vorbis, MP3, FLAC or
/// WAV; at most 16 channels and 4,800,000 frames), or void when it is
/// missing or cannot be decoded. The annotation's "resample" (Hz) converts
/// the rate; its "sourceChannel" (an integer) keeps one channel.
/// Throws std::bad_function_call when the manifest has no file functions.
choc::value::Value readManifestResourceAsAudioData (const PatchManifest&, const std::string& fileName,
                                                    const choc::value::ValueView& annotation);

/// Decodes a stream with the given formats into `result`. Returns "" on
/// success, else the error text (CHOC's loader errors, "sourceChannel index
/// is out-of-range", "Failed to decode file"); `result` is changed only on
/// success. Never throws.
std::string readAudioFileAsValue (choc::value::Value& result,
                                  const choc::audio::AudioFileFormatList&,
                                  std::shared_ptr<std::istream> stream,
                                  const choc::value::ValueView& annotation,
                                  uint32_t maxNumChannels, uint64_t maxNumFrames);

/// The frames interleaved into an "AudioFile" value, written straight into
/// the new object (no intermediate copy). Data without channels gives an
/// empty "frames" array. Throws choc::value::Error for more than
/// 256 channels or more frames than a value's array can hold.
choc::value::Value convertAudioDataToObject (choc::buffer::ChannelArrayView<float> frames, double sampleRate);

/// An object of class "AudioFile" with a copy of `frames` and the rate.
choc::value::Value createAudioFileObject (const choc::value::ValueView& frames, double sampleRate);

} // namespace orlo
