// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses: the FLAC reader, over libFLAC's stream decoder.
#include "choc/audio/audio_file_formats/choc_AudioFileFormat_FLAC.h"
#include "choc/audio/audio_file_formats/choc_AudioFileDecoding.h"

#include <FLAC/stream_decoder.h>

#include <deque>

namespace choc::audio::detail
{

namespace
{
    // Turns a FLAC stream into blocks of interleaved floats. open() sets up libFLAC, reads the
    // metadata into `properties` and must succeed before any decoding or seeking. After that,
    // decodeNextBlock() drives the decoder until writeCallback() has put a block into `pending`,
    // then hands out the oldest one. The callbacks get this object as their context and share
    // `decodeFailed` with the decoding methods, which is how damage found inside libFLAC reaches
    // the caller. seekDecoder() empties the queue and clears that flag.
    struct FLACReader : public DecodingReader
    {
        std::shared_ptr<std::istream> stream;
        FLAC__StreamDecoder* decoder = nullptr;
        // Negative means unknown: lengthCallback() then reports the length as unsupported, and
        // eofCallback() has only the stream's own eof flag to go by.
        int64_t streamLength = -1;
        uint32_t bitsPerSample = 0;
        bool gotStreamInfo = false;
        std::deque<std::vector<float>> pending;   // decoded blocks not yet handed out

        explicit FLACReader (std::shared_ptr<std::istream> s)  : stream (std::move (s)) {}

        ~FLACReader() override
        {
            if (decoder != nullptr)
            {
                FLAC__stream_decoder_finish (decoder);
                FLAC__stream_decoder_delete (decoder);
            }
        }

        bool open()
        {
            // Needed before decoding starts, because the length and eof callbacks use it.
            streamLength = getStreamLength (*stream);
            decoder = FLAC__stream_decoder_new();

            if (decoder == nullptr)
                return false;

            // The MD5 sum covers the whole decoded stream in order, so it is of no use to a reader
            // that seeks.
            FLAC__stream_decoder_set_md5_checking (decoder, false);

            if (FLAC__stream_decoder_init_stream (decoder, readCallback, seekCallback, tellCallback, lengthCallback,
                                                  eofCallback, writeCallback, metadataCallback, errorCallback, this)
                  != FLAC__STREAM_DECODER_INIT_STATUS_OK)
                return false;

            // Success of the call alone does not prove that a STREAMINFO block arrived, and
            // without one the rate and channel count would still be 0.
            if (! FLAC__stream_decoder_process_until_end_of_metadata (decoder) || ! gotStreamInfo || decodeFailed)
                return false;

            if (properties.numChannels == 0 || properties.sampleRate <= 0)
                return false;

            properties.formatName = "FLAC";
            // Odd depths go up to the next size, so 12 bits report int16 and 20 bits int24.
            // Scaling does not use this value; it takes the depth from each frame.
            properties.bitDepth = bitsPerSample <= 8 ? BitDepth::int8 : bitsPerSample <= 16 ? BitDepth::int16
                                : bitsPerSample <= 24 ? BitDepth::int24 : BitDepth::int32;

            // In STREAMINFO a total of 0 means that the length was not recorded, not that the
            // stream is empty.
            if (properties.numFrames == 0)
                return countFramesByDecoding();

            return true;
        }

        // Streams that do not state their length are measured once.
        bool countFramesByDecoding()
        {
            uint64_t total = 0;

            for (;;)
            {
                std::vector<float> scratch;
                auto n = decodeNextBlock (scratch);

                // A result of 0 stands for both the end and a failure, so the flag has to be
                // tested first.
                if (decodeFailed)
                    return false;

                if (n == 0)
                    break;

                total += n;
            }

            properties.numFrames = total;
            pending.clear();
            // Counting leaves the decoder at the end, so it must go back to frame 0 or the first
            // read would find nothing. A stream without samples has no frame to seek to and is
            // accepted as it is.
            return total == 0 || seekDecoder (0);
        }

        uint32_t decodeNextBlock (std::vector<float>& out) override
        {
            // One step of the decoder may consume metadata or otherwise yield no audio, hence the
            // loop.
            while (pending.empty())
            {
                auto state = FLAC__stream_decoder_get_state (decoder);

                if (state == FLAC__STREAM_DECODER_END_OF_STREAM)
                    return 0;

                // libFLAC numbers its error states after END_OF_STREAM, so the comparison catches
                // them all.
                if (state > FLAC__STREAM_DECODER_END_OF_STREAM || ! FLAC__stream_decoder_process_single (decoder))
                {
                    decodeFailed = true;
                    return 0;
                }

                // errorCallback() may have set the flag although the step itself returned true.
                if (decodeFailed)
                    return 0;
            }

            out = std::move (pending.front());
            pending.pop_front();
            return static_cast<uint32_t> (out.size() / properties.numChannels);
        }

        bool seekDecoder (uint64_t frame) override
        {
            // Must come before the seek, not after it: a successful seek already delivers the
            // samples from the target frame onwards through writeCallback(), and they have to stay
            // queued.
            pending.clear();
            decodeFailed = false;

            if (FLAC__stream_decoder_seek_absolute (decoder, frame))
            {
                decodeFailed = false;   // a seek's search may report lost sync on the way
                return true;
            }

            // After a seek error libFLAC decodes again only once it has been flushed.
            if (FLAC__stream_decoder_get_state (decoder) == FLAC__STREAM_DECODER_SEEK_ERROR)
                FLAC__stream_decoder_flush (decoder);

            pending.clear();
            return false;
        }

        //==============================================================================
        static FLACReader& get (void* context)   { return *static_cast<FLACReader*> (context); }

        static FLAC__StreamDecoderReadStatus readCallback (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* context)
        {
            auto& s = *get (context).stream;

            if (*bytes == 0)
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

            *bytes = readFromStream (s, buffer, *bytes);

            // An I/O error must not pass as a normal end. A short read still counts as CONTINUE;
            // the end is reported by the next call, which gets 0 bytes.
            if (s.bad())
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

            return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                               : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }

        static FLAC__StreamDecoderSeekStatus seekCallback (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* context)
        {
            return seekStream (*get (context).stream, offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                              : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        }

        static FLAC__StreamDecoderTellStatus tellCallback (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* context)
        {
            auto p = tellStream (*get (context).stream);

            if (p < 0)
                return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;

            *offset = static_cast<FLAC__uint64> (p);
            return FLAC__STREAM_DECODER_TELL_STATUS_OK;
        }

        static FLAC__StreamDecoderLengthStatus lengthCallback (const FLAC__StreamDecoder*, FLAC__uint64* length, void* context)
        {
            auto& r = get (context);

            if (r.streamLength < 0)
                return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;

            *length = static_cast<FLAC__uint64> (r.streamLength);
            return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
        }

        static FLAC__bool eofCallback (const FLAC__StreamDecoder*, void* context)
        {
            auto& r = get (context);
            auto p = tellStream (*r.stream);
            // The eof flag is set only by an attempt to read past the end, so a stream standing
            // exactly at its length needs the position test.
            return r.stream->eof() || (r.streamLength >= 0 && p >= r.streamLength);
        }

        static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                             const FLAC__int32* const buffer[], void* context)
        {
            auto& r = get (context);
            const auto numChannels = r.properties.numChannels;
            const auto blockSize = frame->header.blocksize;

            // The channel count from STREAMINFO fixes the layout of every block and the range of
            // `buffer`, so a frame with another count cannot be used. The depth limits keep the
            // shift below between 0 and 31.
            if (frame->header.channels != numChannels || frame->header.bits_per_sample == 0
                 || frame->header.bits_per_sample > 32)
            {
                r.decodeFailed = true;
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }

            // For 16 bits the divisor is 32767: 32767 becomes 1.0 and -32768 about -1.00003, so
            // the most negative sample lies slightly outside -1 to 1.
            const double scale = 1.0 / (static_cast<double> (1ull << (frame->header.bits_per_sample - 1)) - 1.0);
            std::vector<float> block (static_cast<size_t> (blockSize) * numChannels);

            // libFLAC gives one array per channel, while blocks are interleaved: in stereo, sample
            // 5 of channel 1 goes to index 11.
            for (uint32_t c = 0; c < numChannels; ++c)
                for (uint32_t i = 0; i < blockSize; ++i)
                    block[static_cast<size_t> (i) * numChannels + c] = static_cast<float> (buffer[c][i] * scale);

            // An empty block would make decodeNextBlock() return 0, which means end of stream.
            if (blockSize > 0)
                r.pending.push_back (std::move (block));

            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }

        static void metadataCallback (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* context)
        {
            auto& r = get (context);

            // `data` is a union, so `stream_info` may be read only for this block type.
            if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
            {
                const auto& info = metadata->data.stream_info;
                r.properties.sampleRate = info.sample_rate;
                r.properties.numChannels = info.channels;
                r.properties.numFrames = info.total_samples;
                r.bitsPerSample = info.bits_per_sample;
                r.gotStreamInfo = true;
            }
        }

        static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context)
        {
            // Lost sync or a bad frame: the data can no longer be trusted.
            get (context).decodeFailed = true;
        }
    };
}

// Native FLAC starts with the marker fLaC, which tells it from FLAC wrapped in Ogg, whose first
// bytes are OggS.
std::unique_ptr<AudioFileReader> createFLACReader (std::shared_ptr<std::istream> stream)
{
    return createCodecReader<FLACReader> (std::move (stream), [] (std::istream& s) { return streamStartsWith (s, "fLaC"); });
}

} // namespace choc::audio::detail
