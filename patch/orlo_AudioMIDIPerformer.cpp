#include "orlo_AudioMIDIPerformer.h"

#include "choc/containers/choc_Sorting.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>

namespace orlo
{

namespace
{
    constexpr uint32_t valueFlag = 0x80000000u;
    constexpr uint32_t inputHeaderSize = 8;     // handle, type index or value flag with ramp
    constexpr uint32_t outputHeaderSize = 16;   // handle, type index, frame number

    template <typename T>
    T readAt (const uint8_t* bytes) noexcept
    {
        T value;
        std::memcpy (&value, bytes, sizeof (T));
        return value;
    }

    template <typename T>
    void writeAt (uint8_t* bytes, T value) noexcept
    {
        std::memcpy (bytes, &value, sizeof (T));
    }

    void reportException (const char* text) noexcept
    {
        std::fputs ("Exception thrown in audio process callback: ", stderr);
        std::fputs (text, stderr);
        std::fputs ("\n", stderr);
    }

    // The endpoint's channels in turn take host channels from nextHostChannel
    // on, until those run out; a single host channel feeds every one.
    void mapChannelsInTurn (uint32_t numEndpointChannels, uint32_t numHostChannels, uint32_t& nextHostChannel,
                            std::vector<uint32_t>& endpointChannels, std::vector<uint32_t>& hostChannels)
    {
        for (uint32_t e = 0; e < numEndpointChannels && nextHostChannel < numHostChannels; ++e)
        {
            endpointChannels.push_back (e);
            hostChannels.push_back (nextHostChannel);

            if (numHostChannels != 1)
                ++nextHostChannel;
        }
    }

    using Block = AudioMIDIPerformer::Block;
    using Listener = std::shared_ptr<AudioMIDIPerformer::AudioDataListener>;

    template <typename SampleType>
    choc::buffer::InterleavedView<SampleType> interleaved (SampleType* data, uint32_t numChannels, uint32_t numFrames) noexcept
    {
        return { { data, numChannels }, { numChannels, numFrames } };
    }

    // What a host channel's sample becomes on its way into the engine. A
    // NaN or an infinity (one bad sample from a plug-in before us) reads as
    // 0: inside the signal chain it would enter the filter and meter
    // memories and never leave them. A finite magnitude above
    // maxInputMagnitude is clamped to it: multiplied by the largest input
    // and output gains and carried through the half-band stages it could
    // otherwise overflow to an infinity. 2^20 is about +120 dBFS, far above
    // any real signal, so ordinary audio passes bit for bit; from there the
    // worst the chain can make of it (24 dB of input gain, the stages' peak
    // gain at 256x, 48 dB of output gain and compensation) stays below
    // 10^24. A branch-free select, so the copy loops still vectorise.
    constexpr float maxInputMagnitude = 1048576.0f;

    inline float sanitiseInputSample (float x) noexcept
    {
        auto clamped = std::min (std::max (x, -maxInputMagnitude), maxInputMagnitude);
        return std::fabs (x) <= std::numeric_limits<float>::max() ? clamped : 0.0f;
    }

    // Stereo between two separate host channels and an interleaved scratch,
    // in groups of a fixed size that the compiler turns into vector shuffles
    // (a plain strided loop stays scalar). Neither channel may overlap the
    // scratch; the two sources of interleaveStereo may be the same channel.
    // The input side sanitises every sample as it copies.
    constexpr size_t stereoGroup = 8;

    void interleaveStereo (const float* __restrict left, const float* __restrict right,
                           float* __restrict dest, size_t numFrames) noexcept
    {
        size_t f = 0;

        for (; f + stereoGroup <= numFrames; f += stereoGroup)
        {
            for (size_t k = 0; k < stereoGroup; ++k)
            {
                dest[2 * (f + k)] = sanitiseInputSample (left[f + k]);
                dest[2 * (f + k) + 1] = sanitiseInputSample (right[f + k]);
            }
        }

        for (; f < numFrames; ++f)
        {
            dest[2 * f] = sanitiseInputSample (left[f]);
            dest[2 * f + 1] = sanitiseInputSample (right[f]);
        }
    }

    void deinterleaveStereo (const float* __restrict source, float* __restrict left,
                             float* __restrict right, size_t numFrames) noexcept
    {
        size_t f = 0;

        for (; f + stereoGroup <= numFrames; f += stereoGroup)
        {
            for (size_t k = 0; k < stereoGroup; ++k)
            {
                left[f + k] = source[2 * (f + k)];
                right[f + k] = source[2 * (f + k) + 1];
            }
        }

        for (; f < numFrames; ++f)
        {
            left[f] = source[2 * f];
            right[f] = source[2 * f + 1];
        }
    }
}

//==============================================================================
uint32_t getNumFloatChannelsInStream (const EndpointDetails& endpoint)
{
    if (! endpoint.isStream() || endpoint.dataTypes.empty())
        return 0;

    auto& type = endpoint.dataTypes.front();

    if (type.isFloat())
        return 1;

    if (type.isVector() && type.getElementType().isFloat())
        return type.getNumElements();

    return 0;
}

bool isFloat32 (const choc::value::Type& type)
{
    if (type.isFloat32())
        return true;

    if (type.isVector())
        return isFloat32 (type.getElementType());

    return false;
}

//==============================================================================
AudioMIDIPerformer::AudioMIDIPerformer (Engine e, uint32_t eventQueueSize)  : engine (std::move (e))
{
    inputEventQueue.reset (eventQueueSize);
    outputEventQueue.reset (eventQueueSize);
    coercion.initialise (engine, maxPieceSize, true, true);

    auto loaded = engine.isLoaded();

    for (auto& endpoint : engine.getInputEndpoints())
        inputEndpointHandles.emplace (endpoint.endpointID.toString(),
                                      loaded ? engine.getEndpointHandle (endpoint.endpointID) : 0u);

    allocateScratch();

    pieceMIDIOutput = [this] (uint32_t frame, choc::midi::MessageView message)
    {
        choc::midi::ShortMessage shortMessage (message.data(), message.size());
        (*currentBlockMIDIOutput) (frame + currentPieceStart, shortMessage.getView());
    };
}

AudioMIDIPerformer::~AudioMIDIPerformer()
{
    performer = {};
    engine = {};
}

void AudioMIDIPerformer::allocateScratch()
{
    size_t bytesNeeded = 0;

    for (auto& endpoint : engine.getOutputEndpoints())
    {
        size_t sampleSize = ! endpoint.dataTypes.empty() && isFloat32 (endpoint.dataTypes.front()) ? sizeof (float) : sizeof (double);
        bytesNeeded = std::max (bytesNeeded, getNumFloatChannelsInStream (endpoint) * size_t (maxPieceSize) * sampleSize);
    }

    if (bytesNeeded > 0)
        outputScratch.resize (bytesNeeded, 0);
}

bool AudioMIDIPerformer::prepareToStart()
{
    performer = engine.createPerformer();

    if (! performer)
        return false;

    maxBlockSize = std::clamp (performer.getMaximumBlockSize(), 1u, maxPieceSize);
    midiOutputScratch.reserve (midiOutputEndpoints.size() * performer.getEventBufferSize());
    coercion.setPerformer (performer);
    return true;
}

//==============================================================================
bool AudioMIDIPerformer::postEvent (uint32_t endpointHandle, const choc::value::ValueView& value, uint32_t timeoutMs)
{
    if (doesObjectHaveTypeAsProperty (value))
    {
        // Its class comes from "_type"; the converted object has no "_type"
        // member, so this does not recurse again.
        auto converted = convertTypePropertyToObjectType (value);
        return postEvent (endpointHandle, converted.getView(), timeoutMs);
    }

    auto conversion = coercion.findEventConversion (endpointHandle, value, EndpointType::event);

    if (! conversion)
        return false;

    return pushInputItem (endpointHandle, conversion.typeIndex, conversion, value, timeoutMs);
}

bool AudioMIDIPerformer::postValue (uint32_t endpointHandle, const choc::value::ValueView& value, uint32_t rampFrames, uint32_t timeoutMs)
{
    auto conversion = coercion.findValueConversion (endpointHandle, value);

    if (! conversion)
        return false;

    return pushInputItem (endpointHandle, valueFlag | (rampFrames & ~valueFlag), conversion, value, timeoutMs);
}

bool AudioMIDIPerformer::postEventOrValue (const EndpointID& endpointID, const choc::value::ValueView& value, uint32_t rampFrames, uint32_t timeoutMs)
{
    auto found = inputEndpointHandles.find (endpointID.toString());

    if (found == inputEndpointHandles.end())
        return false;

    auto handle = found->second;

    if (auto input = coercion.findInput (handle); input != nullptr && input->endpointType == EndpointType::event)
        return postEvent (handle, value, timeoutMs);

    return postValue (handle, value, rampFrames, timeoutMs);
}

bool AudioMIDIPerformer::pushInputItem (uint32_t handle, uint32_t word, const EndpointTypeCoercionHelperList::Conversion& conversion,
                                        const choc::value::ValueView& value, uint32_t timeoutMs)
{
    // The value is converted straight into the item, under the queue's writer
    // flag: concurrent posts never share conversion space.
    auto writeItem = [&] (void* destination)
    {
        auto bytes = static_cast<uint8_t*> (destination);
        writeAt (bytes, handle);
        writeAt (bytes + 4, word);
        EndpointTypeCoercionHelperList::writeConversion (conversion, value, bytes + inputHeaderSize);
    };

    auto itemSize = inputHeaderSize + conversion.dataSize;

    if (inputEventQueue.push (itemSize, writeItem))
        return true;

    if (timeoutMs == 0)
        return false;

    auto start = std::chrono::steady_clock::now();

    for (;;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

        if (inputEventQueue.push (itemSize, writeItem))
            return true;

        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds (timeoutMs))
            return false;
    }
}

//==============================================================================
bool AudioMIDIPerformer::process (const Block& block, bool replaceOutput)
{
    ORLO_ASSERT_AUDIO_THREAD (audioThread);

    if (! performer)
        return false;

    auto numFrames = block.audioOutput.getNumFrames();

    if (numFrames <= maxBlockSize)
        return processPiece (block, replaceOutput);

    // Each piece forwards its MIDI output to the block's callback with the
    // piece's start added; a block without a callback gives pieces none, so
    // that they behave as a block that needs no splitting.
    currentBlockMIDIOutput = std::addressof (block.onMidiOutputMessage);
    const auto& pieceCallback = block.onMidiOutputMessage ? pieceMIDIOutput : noMIDIOutput;

    for (uint32_t done = 0; done < numFrames;)
    {
        auto pieceSize = std::min (numFrames - done, maxBlockSize);
        currentPieceStart = done;

        Block piece { block.audioInput.getFrameRange ({ done, done + pieceSize }),
                      block.audioOutput.getFrameRange ({ done, done + pieceSize }),
                      done == 0 ? block.midiMessages : choc::span<const choc::audio::AudioMIDIBlockDispatcher::MIDIMessage>(),
                      pieceCallback };

        if (! processPiece (piece, replaceOutput))
            return false;

        done += pieceSize;
    }

    return true;
}

bool AudioMIDIPerformer::processPiece (const Block& block, bool replaceOutput)
{
    auto numFrames = block.audioOutput.getNumFrames();
    busyCounter.fetch_add (1, std::memory_order_acq_rel);

    try
    {
        performer.setBlockSize (numFrames);

        // Queued values and events go first: an event may replace what holds
        // the staged input (an oversampling change swaps the signal chain's
        // variant), and input staged before it would be lost with the old one.
        applyQueuedInputs();

        for (auto& copyInput : inputCopyFunctions)
            copyInput (block);

        sendBlockMIDI (block);
        performer.advance();
        dispatchMIDIOutputEvents (block);

        for (auto& copyOutput : (replaceOutput ? outputReplaceFunctions : outputAddFunctions))
            copyOutput (block);

        if (outputEventHandler && moveOutputEventsToQueue())
            outputEventHandler();

        framesProcessed += numFrames;
        busyCounter.fetch_add (1, std::memory_order_acq_rel);
        return true;
    }
    catch (const std::exception& e)
    {
        reportException (e.what());
    }
    catch (...)
    {
        std::fputs ("Unknown exception thrown in audio process callback\n", stderr);
    }

    midiOutputScratch.clear();
    busyCounter.fetch_add (1, std::memory_order_acq_rel);
    return false;
}

bool AudioMIDIPerformer::resetProcessingState()
{
    ORLO_ASSERT_AUDIO_THREAD (audioThread);

    if (! performer)
        return false;

    try
    {
        performer.reset();
        return true;
    }
    catch (const std::exception& e)
    {
        reportException (e.what());
    }
    catch (...)
    {
        std::fputs ("Unknown exception thrown in audio process callback\n", stderr);
    }

    return false;
}

void AudioMIDIPerformer::applyQueuedInputs()
{
    // Only items present now: what is posted meanwhile waits for the next piece.
    // An item the engine throws on is released with the ones before it, so it
    // is not offered again and nothing is applied twice; the items after it
    // wait for the next piece, and the exception ends this one.
    std::exception_ptr failure;

    inputEventQueue.popAllAvailable ([this, &failure] (const void* data, uint32_t size) -> bool
    {
        if (failure)
            return false;

        if (size < inputHeaderSize)
            return true;

        auto bytes = static_cast<const uint8_t*> (data);
        auto handle = readAt<uint32_t> (bytes);
        auto word = readAt<uint32_t> (bytes + 4);
        auto isValue = (word & valueFlag) != 0;
        auto typeIndex = isValue ? 0u : word;
        auto payload = bytes + inputHeaderSize;

        // Items may also come from other code than the post functions: never
        // hand the engine fewer bytes than the endpoint's data type has.
        auto input = coercion.findInput (handle);

        if (input == nullptr || typeIndex >= input->scratchSpaces.size()
             || input->endpointType != (isValue ? EndpointType::value : EndpointType::event)
             || size - inputHeaderSize < input->scratchSpaces[typeIndex].dataSize)
            return true;

        try
        {
            if (isValue)
                performer.setInputValue (handle, payload, word & ~valueFlag);
            else
                performer.addInputEvent (handle, typeIndex, payload);
        }
        catch (...)
        {
            failure = std::current_exception();
        }

        return true;
    });

    if (failure)
        std::rethrow_exception (failure);
}

void AudioMIDIPerformer::sendBlockMIDI (const Block& block)
{
    if (midiInputEndpoints.empty())
        return;

    for (auto& midi : block.midiMessages)
    {
        auto length = midi.message.size();

        if (length < 1 || length > 3)
            continue;

        auto bytes = midi.message.data();
        auto packed = static_cast<int32_t> ((uint32_t (bytes[0]) << 16)
                                             | (length > 1 ? uint32_t (bytes[1]) << 8 : 0u)
                                             | (length > 2 ? uint32_t (bytes[2]) : 0u));

        for (auto handle : midiInputEndpoints)
            performer.addInputEvent (handle, 0, &packed);
    }
}

void AudioMIDIPerformer::dispatchMIDIOutputEvents (const Block& block)
{
    if (! block.onMidiOutputMessage)
        return;

    for (auto handle : midiOutputEndpoints)
    {
        performer.iterateOutputEvents (handle, [this] (uint32_t, uint32_t, uint32_t frame, const void* data, uint32_t size)
        {
            int32_t packed = 0;
            std::memcpy (&packed, data, std::min<uint32_t> (size, sizeof (packed)));

            // Room for every event a piece can produce was reserved; never grow here.
            if (midiOutputScratch.size() < midiOutputScratch.capacity())
                midiOutputScratch.push_back ({ choc::midi::ShortMessage (static_cast<uint8_t> (packed >> 16),
                                                                         static_cast<uint8_t> (packed >> 8),
                                                                         static_cast<uint8_t> (packed)), frame });
            return true;
        });
    }

    if (midiOutputScratch.empty())
        return;

    choc::sorting::stable_sort (midiOutputScratch.begin(), midiOutputScratch.end(),
                                [] (const auto& a, const auto& b) { return a.second < b.second; });

    for (auto& [message, frame] : midiOutputScratch)
        block.onMidiOutputMessage (frame, message.getView());

    midiOutputScratch.clear();
}

bool AudioMIDIPerformer::moveOutputEventsToQueue()
{
    bool seen = false;

    for (auto& output : eventOutputEndpoints)
    {
        performer.iterateOutputEvents (output.handle, [this, &seen] (uint32_t handle, uint32_t typeIndex, uint32_t frame,
                                                                     const void* data, uint32_t size)
        {
            seen = true;
            const uint64_t frameNumber = framesProcessed + frame;

            // A full queue drops the rest of this endpoint's events in this piece.
            return outputEventQueue.push (outputHeaderSize + size, [&] (void* destination)
            {
                auto bytes = static_cast<uint8_t*> (destination);
                writeAt (bytes, handle);
                writeAt (bytes + 4, typeIndex);
                writeAt (bytes + 8, frameNumber);

                if (size > 0)
                    std::memcpy (bytes + outputHeaderSize, data, size);
            });
        });
    }

    return seen;
}

void AudioMIDIPerformer::handlePendingOutputEvents (OutputEventHandler&& handler)
{
    outputEventQueue.popAllAvailable ([&] (const void* data, uint32_t size)
    {
        if (size < outputHeaderSize)
            return;

        auto bytes = static_cast<const uint8_t*> (data);
        auto handle = readAt<uint32_t> (bytes);
        auto typeIndex = readAt<uint32_t> (bytes + 4);
        auto frame = readAt<uint64_t> (bytes + 8);

        auto output = std::find_if (eventOutputEndpoints.begin(), eventOutputEndpoints.end(),
                                    [handle] (const EventOutput& o) { return o.handle == handle; });

        if (output == eventOutputEndpoints.end())
            return;

        auto view = coercion.getOutputView (handle, typeIndex);

        if (view == nullptr || size - outputHeaderSize < view->getType().getValueDataSize())
            return;

        auto event = *view;
        event.setRawData (const_cast<uint8_t*> (bytes + outputHeaderSize));
        handler (frame, output->endpointID, event);
    });
}

//==============================================================================
AudioMIDIPerformer::Builder::Builder (Engine engine, uint32_t eventQueueSize)
    : result (std::make_unique<AudioMIDIPerformer> (std::move (engine), eventQueueSize))
{
    uint32_t totalOutputChannels = 0;

    for (auto& endpoint : result->engine.getOutputEndpoints())
        totalOutputChannels += getNumFloatChannelsInStream (endpoint);

    outputChannelsUsed.assign (totalOutputChannels, false);
}

void AudioMIDIPerformer::Builder::connectEndpoints (uint32_t numInputChannels, uint32_t numOutputChannels, const ListenerFactory& createListener)
{
    auto listenerFor = [&] (const EndpointDetails& endpoint) -> Listener
    {
        return createListener ? createListener (endpoint.endpointID) : nullptr;
    };

    // One host-channel counter runs across all input endpoints; a single host
    // channel feeds every endpoint channel.
    uint32_t hostChannel = 0;

    for (auto& endpoint : result->engine.getInputEndpoints())
    {
        auto numChannels = endpoint.getNumAudioChannels();

        if (numChannels == 0)
        {
            if (endpoint.isMIDI())
                connectMIDIInputTo (endpoint);

            continue;
        }

        std::vector<uint32_t> endpointChannels, hostChannels;
        mapChannelsInTurn (numChannels, numInputChannels, hostChannel, endpointChannels, hostChannels);
        connectAudioInputTo (hostChannels, endpoint, endpointChannels, listenerFor (endpoint));
    }

    auto outputs = result->engine.getOutputEndpoints();
    uint32_t totalOutputChannels = 0;

    for (auto& endpoint : outputs)
        totalOutputChannels += endpoint.getNumAudioChannels();

    hostChannel = 0;

    for (auto& endpoint : outputs)
    {
        auto numChannels = endpoint.getNumAudioChannels();

        if (numChannels == 0)
        {
            if (endpoint.isMIDI())
                connectMIDIOutputTo (endpoint);

            continue;
        }

        std::vector<uint32_t> endpointChannels, hostChannels;

        if (totalOutputChannels == 1 && numOutputChannels >= 2)
        {
            // a single mono output feeds the first two host channels
            endpointChannels = { 0, 0 };
            hostChannels = { 0, 1 };
        }
        else
        {
            mapChannelsInTurn (numChannels, numOutputChannels, hostChannel, endpointChannels, hostChannels);
        }

        connectAudioOutputTo (endpoint, endpointChannels, hostChannels, listenerFor (endpoint));
    }
}

bool AudioMIDIPerformer::Builder::connectAudioInputTo (const std::vector<uint32_t>& hostChannels, const EndpointDetails& endpoint,
                                                       const std::vector<uint32_t>& endpointChannels, Listener listener)
{
    auto numChannels = getNumFloatChannelsInStream (endpoint);

    if (numChannels == 0)
        return false;

    auto& p = *result;

    if (p.inputScratch.size() < size_t (numChannels) * maxPieceSize)
        p.inputScratch.resize (size_t (numChannels) * maxPieceSize, 0.0f);

    auto handle = p.engine.getEndpointHandle (endpoint.endpointID);

    struct Pair { uint32_t endpointChannel, hostChannel; };
    std::vector<Pair> pairs;
    std::vector<bool> fed (numChannels, false);

    for (size_t i = 0; i < std::min (hostChannels.size(), endpointChannels.size()); ++i)
    {
        if (endpointChannels[i] < numChannels)
        {
            pairs.push_back ({ endpointChannels[i], hostChannels[i] });
            fed[endpointChannels[i]] = true;
        }
    }

    // Endpoint channels that no host channel feeds get silence, not whatever
    // another endpoint left in the shared scratch.
    std::vector<uint32_t> unfed;

    for (uint32_t e = 0; e < numChannels; ++e)
        if (! fed[e])
            unfed.push_back (e);

    // Endpoint channel 0 then 1, each fed once: the common stereo case.
    if (pairs.size() == 2 && pairs[0].endpointChannel == 1 && pairs[1].endpointChannel == 0)
        std::swap (pairs[0], pairs[1]);

    const bool stereo = numChannels == 2 && pairs.size() == 2
                         && pairs[0].endpointChannel == 0 && pairs[1].endpointChannel == 1;

    p.inputCopyFunctions.push_back ([&p, handle, numChannels, stereo, pairs = std::move (pairs), unfed = std::move (unfed),
                                     listener = std::move (listener)] (const Block& block)
    {
        // The piece's frames are its output frames: input beyond them is not
        // part of it (and could exceed what the engine was sized for).
        auto& input = block.audioInput;
        auto numFrames = std::min<size_t> ({ input.getNumFrames(), block.audioOutput.getNumFrames(),
                                             p.inputScratch.size() / numChannels });
        auto scratch = p.inputScratch.data();

        auto clearChannel = [&] (uint32_t e)
        {
            for (size_t f = 0; f < numFrames; ++f)
                scratch[f * numChannels + e] = 0.0f;
        };

        for (auto e : unfed)
            clearChannel (e);

        // Both channels of a stereo endpoint from host channels the block has.
        if (stereo && pairs[0].hostChannel < input.getNumChannels() && pairs[1].hostChannel < input.getNumChannels())
        {
            interleaveStereo (input.data.getChannelPointer (pairs[0].hostChannel),
                              input.data.getChannelPointer (pairs[1].hostChannel), scratch, numFrames);
        }
        else for (auto& pair : pairs)
        {
            // A block may have fewer channels than the playback parameters said.
            if (pair.hostChannel >= input.getNumChannels())
            {
                clearChannel (pair.endpointChannel);
                continue;
            }

            auto source = input.data.getChannelPointer (pair.hostChannel);
            auto dest = scratch + pair.endpointChannel;

            // A constant stride for stereo lets the compiler vectorise the copy.
            if (numChannels == 2)
                for (size_t f = 0; f < numFrames; ++f)
                    dest[f * 2] = sanitiseInputSample (source[f]);
            else
                for (size_t f = 0; f < numFrames; ++f)
                    dest[f * numChannels] = sanitiseInputSample (source[f]);
        }

        auto frames = static_cast<uint32_t> (numFrames);

        if (listener != nullptr)
            listener->process (interleaved (scratch, numChannels, frames));

        p.performer.setInputFrames (handle, scratch, frames);
    });

    return true;
}

bool AudioMIDIPerformer::Builder::connectAudioOutputTo (const EndpointDetails& endpoint, const std::vector<uint32_t>& endpointChannels,
                                                        const std::vector<uint32_t>& hostChannels, Listener listener)
{
    auto numChannels = getNumFloatChannelsInStream (endpoint);

    if (numChannels == 0)
        return false;

    auto handle = result->engine.getEndpointHandle (endpoint.endpointID);

    if (isFloat32 (endpoint.dataTypes.front()))
        addOutputCopyFunction<float> (handle, numChannels, endpointChannels, hostChannels, std::move (listener));
    else
        addOutputCopyFunction<double> (handle, numChannels, endpointChannels, hostChannels, std::move (listener));

    return true;
}

template <typename SampleType>
void AudioMIDIPerformer::Builder::addOutputCopyFunction (uint32_t handle, uint32_t numChannels, const std::vector<uint32_t>& endpointChannels,
                                                         const std::vector<uint32_t>& hostChannels, Listener listener)
{
    auto& p = *result;
    // The scratch was sized for the widest output at construction and never
    // moves afterwards.
    auto scratch = reinterpret_cast<SampleType*> (p.outputScratch.data());

    struct Pair { uint32_t endpointChannel, hostChannel; };
    std::vector<Pair> pairs, firstWriters, laterWriters;

    for (size_t i = 0; i < std::min (hostChannels.size(), endpointChannels.size()); ++i)
        if (endpointChannels[i] < numChannels)
            pairs.push_back ({ endpointChannels[i], hostChannels[i] });

    // Copies the piece's frames into the scratch and shows them to the listener.
    auto render = [&p, handle, numChannels, scratch, listener] (uint32_t numFrames)
    {
        p.performer.copyOutputFrames (handle, scratch, numFrames);

        if (listener != nullptr)
            listener->process (interleaved (scratch, numChannels, numFrames));
    };

    if (pairs.empty())
    {
        if (listener != nullptr)
        {
            auto listenOnly = [render] (const Block& block)    { render (block.audioOutput.getNumFrames()); };
            p.outputAddFunctions.push_back (listenOnly);
            p.outputReplaceFunctions.push_back (listenOnly);
        }

        return;
    }

    for (auto& pair : pairs)
    {
        if (pair.hostChannel < outputChannelsUsed.size() && outputChannelsUsed[pair.hostChannel])
        {
            laterWriters.push_back (pair);
        }
        else
        {
            if (pair.hostChannel >= outputChannelsUsed.size())
                outputChannelsUsed.resize (pair.hostChannel + 1, false);

            outputChannelsUsed[pair.hostChannel] = true;
            firstWriters.push_back (pair);
        }
    }

    // Host channels that the block does not have are left alone.
    auto mix = [numChannels, scratch] (const Block& block, const std::vector<Pair>& writers, bool add)
    {
        auto& output = block.audioOutput;
        auto numFrames = output.getNumFrames();

        if constexpr (std::is_same_v<SampleType, float>)
        {
            // Both channels of a stereo endpoint into two different host
            // channels that the block has.
            if (numChannels == 2 && ! add && writers.size() == 2
                 && writers[0].endpointChannel == 0 && writers[1].endpointChannel == 1
                 && writers[0].hostChannel < output.getNumChannels() && writers[1].hostChannel < output.getNumChannels())
            {
                auto left = output.data.getChannelPointer (writers[0].hostChannel);
                auto right = output.data.getChannelPointer (writers[1].hostChannel);

                if (left != right)
                {
                    deinterleaveStereo (scratch, left, right, numFrames);
                    return;
                }
            }
        }

        for (auto& pair : writers)
        {
            if (pair.hostChannel >= output.getNumChannels())
                continue;

            auto dest = output.data.getChannelPointer (pair.hostChannel);
            auto source = scratch + pair.endpointChannel;

            // A constant stride for stereo lets the compiler vectorise the copy.
            if (numChannels == 2)
            {
                if (add)
                    for (uint32_t f = 0; f < numFrames; ++f)
                        dest[f] += static_cast<float> (source[size_t (f) * 2]);
                else
                    for (uint32_t f = 0; f < numFrames; ++f)
                        dest[f] = static_cast<float> (source[size_t (f) * 2]);
            }
            else if (add)
            {
                for (uint32_t f = 0; f < numFrames; ++f)
                    dest[f] += static_cast<float> (source[size_t (f) * numChannels]);
            }
            else
            {
                for (uint32_t f = 0; f < numFrames; ++f)
                    dest[f] = static_cast<float> (source[size_t (f) * numChannels]);
            }
        }
    };

    p.outputAddFunctions.push_back ([render, mix, pairs] (const Block& block)
    {
        render (block.audioOutput.getNumFrames());
        mix (block, pairs, true);
    });

    if constexpr (std::is_same_v<SampleType, float>)
    {
        if (numChannels == 1 && laterWriters.empty())
        {
            // The engine writes straight into the first host channel, which is
            // then copied to the others (a mono output on a stereo host).
            p.outputReplaceFunctions.push_back ([&p, handle, scratch, listener, firstWriters] (const Block& block)
            {
                auto& output = block.audioOutput;
                auto numFrames = output.getNumFrames();
                auto firstChannel = firstWriters.front().hostChannel;
                auto target = firstChannel < output.getNumChannels() ? output.data.getChannelPointer (firstChannel) : scratch;

                p.performer.copyOutputFrames (handle, target, numFrames);

                if (listener != nullptr)
                    listener->process (interleaved (target, 1u, numFrames));

                for (size_t i = 1; i < firstWriters.size(); ++i)
                    if (auto channel = firstWriters[i].hostChannel; channel < output.getNumChannels())
                        std::copy (target, target + numFrames, output.data.getChannelPointer (channel));
            });

            return;
        }
    }

    p.outputReplaceFunctions.push_back ([render, mix, firstWriters, laterWriters] (const Block& block)
    {
        render (block.audioOutput.getNumFrames());
        mix (block, firstWriters, false);
        mix (block, laterWriters, true);
    });
}

bool AudioMIDIPerformer::Builder::connectMIDIInputTo (const EndpointDetails& endpoint)
{
    if (! endpoint.isMIDI())
        return false;

    result->midiInputEndpoints.push_back (result->engine.getEndpointHandle (endpoint.endpointID));
    return true;
}

bool AudioMIDIPerformer::Builder::connectMIDIOutputTo (const EndpointDetails& endpoint)
{
    if (! endpoint.isMIDI())
        return false;

    result->midiOutputEndpoints.push_back (result->engine.getEndpointHandle (endpoint.endpointID));
    return true;
}

bool AudioMIDIPerformer::Builder::setEventOutputHandler (std::function<void()> handler)
{
    auto& p = *result;
    p.outputEventHandler = std::move (handler);
    p.eventOutputEndpoints.clear();

    if (! p.outputEventHandler)
        return false;

    for (auto& endpoint : p.engine.getOutputEndpoints())
        if (endpoint.isEvent())
            if (auto handle = p.engine.getEndpointHandle (endpoint.endpointID); handle != 0)
                p.eventOutputEndpoints.push_back ({ handle, endpoint.endpointID.toString() });

    return ! p.eventOutputEndpoints.empty();
}

void AudioMIDIPerformer::Builder::createOutputChannelClearAction()
{
    uint32_t top = 0;

    for (uint32_t i = 0; i < outputChannelsUsed.size(); ++i)
        if (outputChannelsUsed[i])
            top = i + 1;

    std::vector<uint32_t> unwritten;

    for (uint32_t i = 0; i < top; ++i)
        if (! outputChannelsUsed[i])
            unwritten.push_back (i);

    // Host channels that no output writes, and every channel from `top` on.
    result->outputReplaceFunctions.push_back ([top, unwritten] (const Block& block)
    {
        auto& output = block.audioOutput;
        auto numFrames = output.getNumFrames();

        auto clear = [&] (uint32_t channel)
        {
            auto dest = output.data.getChannelPointer (channel);
            std::fill (dest, dest + numFrames, 0.0f);
        };

        for (auto channel : unwritten)
            if (channel < output.getNumChannels())
                clear (channel);

        for (auto channel = top; channel < output.getNumChannels(); ++channel)
            clear (channel);
    });
}

std::unique_ptr<AudioMIDIPerformer> AudioMIDIPerformer::Builder::createPerformer()
{
    createOutputChannelClearAction();
    return std::move (result);
}

} // namespace orlo
