#pragma once

// A patch loaded from the embedded manifest (the real generated engine, at
// 44100 Hz and 128 frames, stereo), views that record what they receive, and
// helpers that render blocks and pump the message loop. The test thread is
// both the message thread and the audio thread.

#include "entry/EmbeddedPatch.h"
#include "patch/orlo_ClientEventQueue.h"
#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_PatchView.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orlo::test
{

using namespace std::chrono_literals;

/// Keeps every message it receives.
struct RecordingView  : public PatchView
{
    explicit RecordingView (Patch& p)  : PatchView (p, PatchManifest::View { choc::value::createObject ({}) }) {}

    void sendMessage (const choc::value::ValueView& m) override   { received.emplace_back (m); }

    /// The messages of one type, their "message" contents as single-line JSON.
    std::vector<std::string> contentsOf (std::string_view type) const
    {
        std::vector<std::string> result;

        for (auto& m : received)
            if (m["type"].getString() == type)
                result.push_back (choc::json::toString (m["message"]));

        return result;
    }

    /// Every message as single-line JSON.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;

        for (auto& m : received)
            result.push_back (choc::json::toString (m));

        return result;
    }

    std::vector<choc::value::Value> received;
};

inline std::string stateText (const choc::value::ValueView& state)
{
    choc::json::WriteOptions options;
    options.zeroWithoutPoint = true;
    return choc::json::toString (state, options);
}

struct EmbeddedPatch
{
    EmbeddedPatch()
    {
        choc::messageloop::initialise();
        environment.initialisePatch (patch);
        patch.hostDescription = "CLAP";
        patch.currentPlaybackParams = { 44100.0, 128, 2, 2 };
        load();
    }

    ~EmbeddedPatch()
    {
        choc::messageloop::clearPendingMessages();
    }

    bool load()
    {
        Patch::LoadParams params;
        params.manifest = environment.makePatchManifest ("o-main.gen.orlopatch");
        return patch.loadPatch (params, true);
    }

    /// Renders one block of silence (so that queued values reach the
    /// performer and the client queue is woken), then delivers what the
    /// client queue posted to the views.
    void renderAndDeliver (uint32_t frames = 128)
    {
        if (patch.isPlayable())
            render (frames);

        deliver();
    }

    /// Renders one block whose input sample (channel, frame) is signal (channel, frame).
    void render (uint32_t frames, const std::function<float (uint32_t, uint32_t)>& signal)
    {
        input.assign (2 * frames, 0.0f);

        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < frames; ++f)
                input[c * frames + f] = signal (c, f);

        renderInput (frames);
    }

    void render (uint32_t frames = 128)
    {
        input.assign (2 * frames, 0.0f);
        renderInput (frames);
    }

    void renderInput (uint32_t frames)
    {
        output.assign (2 * frames, 0.0f);
        const float* in[] = { input.data(), input.data() + frames };
        float* out[] = { output.data(), output.data() + frames };
        std::function<void (uint32_t, choc::midi::MessageView)> midiOut;

        choc::audio::AudioMIDIBlockDispatcher::Block block {
            choc::buffer::createChannelArrayView (in, 2, frames),
            choc::buffer::createChannelArrayView (out, 2, frames),
            {}, midiOut };

        patch.process (block);
    }

    /// Pumps the message loop until the condition holds (generous limit).
    bool pumpUntil (const std::function<bool()>& condition)
    {
        return choc::messageloop::runUntil (condition, 20s);
    }

    /// Runs what has been posted so far and drains the client queue at once
    /// (rather than waiting for its thread to post the draining call).
    void deliver()
    {
        choc::messageloop::dispatchPendingMessages();
        patch.clientEventQueue->dispatchClientEvents();
        choc::messageloop::dispatchPendingMessages();
    }

    PatchParameter& parameter (const std::string& id)
    {
        return *patch.renderer->parameterIDMap.at (id);
    }

    float valueOf (const std::string& id)       { return parameter (id).currentValue.load(); }

    plugin::Environment environment = plugin::createGeneratedCppEnvironment<pentamor::Main>();
    Patch patch;
    std::vector<float> input, output;
};

/// A stereo block of `frames` frames of constant input, 0.25, over buffers of
/// its own, for an audio thread that renders it again and again.
struct SteadyStereoBlock
{
    explicit SteadyStereoBlock (uint32_t numFrames)  : frames (numFrames), in (2 * numFrames, 0.25f), out (2 * numFrames) {}
    SteadyStereoBlock (const SteadyStereoBlock&) = delete;

    choc::audio::AudioMIDIBlockDispatcher::Block block()
    {
        return { choc::buffer::createChannelArrayView (inputs, 2, frames),
                 choc::buffer::createChannelArrayView (outputs, 2, frames),
                 {}, midiOut };
    }

    uint32_t frames;
    std::vector<float> in, out;
    const float* inputs[2] = { in.data(), in.data() + frames };
    float* outputs[2] = { out.data(), out.data() + frames };
    std::function<void (uint32_t, choc::midi::MessageView)> midiOut;
};

} // namespace orlo::test
