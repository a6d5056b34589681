#pragma once

// Host-side helpers for driving an AudioMIDIPerformer in tests: host buffers
// that make blocks, a recording listener, and a performer built over a fake
// engine.

#include "patch/orlo_AudioMIDIPerformer.h"

#include "fake_engine.h"

#include "choc/audio/choc_SampleBuffers.h"

#include <functional>
#include <memory>
#include <vector>

namespace runtime_test
{

using orlo::AudioMIDIPerformer;

/// The host's side of a block: input and output channels, incoming MIDI and
/// a MIDI-output callback that records what it gets.
struct HostBlock
{
    HostBlock (uint32_t numInputs, uint32_t numOutputs, uint32_t numFrames)
        : input (numInputs, numFrames), output (numOutputs, numFrames) {}

    /// Input channel c holds (c + 1) * 1000 + frame.
    void fillInputWithChannelPattern()
    {
        for (uint32_t c = 0; c < input.getNumChannels(); ++c)
            for (uint32_t f = 0; f < input.getNumFrames(); ++f)
                input.getSample (c, f) = float ((c + 1) * 1000 + f);
    }

    void addMIDI (std::vector<uint8_t> bytes)
    {
        midiBytes.push_back (std::move (bytes));
    }

    void recordMIDIOutput()
    {
        onMIDIOutput = [this] (uint32_t frame, choc::midi::MessageView m)
        {
            midiOut.push_back ({ frame, std::vector<uint8_t> (m.data(), m.data() + m.size()) });
        };
    }

    AudioMIDIPerformer::Block block()
    {
        midiMessages.clear();

        for (auto& b : midiBytes)
            midiMessages.push_back ({ {}, nullptr, choc::midi::MessageView (b.data(), b.size()) });

        return { input.getView(), output.getView(), midiMessages, onMIDIOutput };
    }

    choc::buffer::ChannelArrayBuffer<float> input, output;
    std::vector<std::vector<uint8_t>> midiBytes;
    std::vector<choc::audio::AudioMIDIBlockDispatcher::MIDIMessage> midiMessages;
    choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn onMIDIOutput;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> midiOut;
};

/// Records the views it is shown (allocating: not for allocation tests).
struct RecordingListener  : public AudioMIDIPerformer::AudioDataListener
{
    void process (const choc::buffer::InterleavedView<float>& v) override    { record (v, false); }
    void process (const choc::buffer::InterleavedView<double>& v) override   { record (v, true); }

    template <typename View>
    void record (const View& v, bool isDouble)
    {
        usedDouble = isDouble;
        numChannels = v.getNumChannels();
        stride = v.data.stride;
        frames.clear();

        for (uint32_t f = 0; f < v.getNumFrames(); ++f)
            for (uint32_t c = 0; c < v.getNumChannels(); ++c)
                frames.push_back (double (v.getSample (c, f)));

        ++calls;
    }

    double sample (uint32_t frame, uint32_t channel) const    { return frames[size_t (frame) * numChannels + channel]; }

    int calls = 0;
    bool usedDouble = false;
    uint32_t numChannels = 0, stride = 0;
    std::vector<double> frames;
};

/// A prepared performer over a fake engine, wired for the given host channels.
struct FakePerformerRig
{
    FakePerformerRig (choc::com::Ptr<FakeEngine> e, uint32_t numInputs, uint32_t numOutputs,
                      uint32_t queueSize = 65536, bool withEventHandler = true, bool prepare = true)
        : engine (std::move (e))
    {
        AudioMIDIPerformer::Builder builder (engine->makeLinkedHandle(), queueSize);
        builder.connectEndpoints (numInputs, numOutputs, [this] (const orlo::EndpointID& id)
        {
            auto l = std::make_shared<RecordingListener>();
            listeners[id.toString()] = l;
            return l;
        });

        if (withEventHandler)
            builder.setEventOutputHandler ([this] { ++outputEventCallbacks; });

        performer = builder.createPerformer();

        if (prepare)
            this->prepare();
    }

    bool prepare()
    {
        auto ok = performer->prepareToStart();
        fake = engine->lastPerformer.get();
        return ok;
    }

    uint32_t handle (std::string_view id) const      { return engine->handleOf (id); }

    struct Received
    {
        uint64_t frame;
        std::string endpointID;
        choc::value::Value value;
    };

    std::vector<Received> takeOutputEvents()
    {
        std::vector<Received> events;
        performer->handlePendingOutputEvents ([&] (uint64_t frame, std::string_view id, const choc::value::ValueView& v)
        {
            events.push_back ({ frame, std::string (id), choc::value::Value (v) });
        });
        return events;
    }

    choc::com::Ptr<FakeEngine> engine;
    std::unique_ptr<AudioMIDIPerformer> performer;
    FakePerformer* fake = nullptr;
    std::unordered_map<std::string, std::shared_ptr<RecordingListener>> listeners;
    int outputEventCallbacks = 0;
};

/// The fake program most performer tests use: stereo audio in and out,
/// parameters, MIDI in and out and an event output.
inline choc::com::Ptr<FakeEngine> makeTypicalEngine()
{
    return FakeEngine::create ({
        streamEndpoint ("in", 2),
        eventEndpoint ("gain", { Type::createFloat32() }),
        eventEndpoint ("multi", { Type::createFloat32(), Type::createInt32() }),
        valueEndpoint ("bypass", Type::createBool()),
        midiEndpoint ("midiIn"),
    }, {
        streamEndpoint ("out", 2),
        midiEndpoint ("midiOut"),
        midiEndpoint ("midiOut2"),
        eventEndpoint ("level", { Type::createFloat32() }),
    });
}

} // namespace runtime_test
