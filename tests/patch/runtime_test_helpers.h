#pragma once

// Shared pieces of the patch runtime's tests: the message loop pumped by the
// test, a view that records what it receives, a patch set up with the
// embedded (generated) patch, and stereo audio blocks.

#include "entry/EmbeddedPatch.h"
#include "patch/orlo_ClientEventQueue.h"
#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchBuild.h"
#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_PatchView.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlo::test
{

using namespace std::chrono_literals;

/// Pumps the message loop until the condition holds, with a generous limit;
/// the condition is checked at least every few milliseconds, also while
/// nothing is posted.
inline bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        choc::messageloop::runUntil (condition, 2ms);
    }

    return true;
}

/// Runs what has been posted so far (and what that posts), briefly.
inline void pumpBriefly (std::chrono::milliseconds duration = 20ms)
{
    choc::messageloop::pumpFor (duration);
}

//==============================================================================
/// A view that records every message the patch sends it, as JSON text and
/// by type.
struct RecordingView  : public PatchView
{
    RecordingView (Patch& p, const PatchManifest::View& v = {})  : PatchView (p, v) {}

    void sendMessage (const choc::value::ValueView& message) override
    {
        messages.push_back (choc::value::Value (message));
        ++counts[message["type"].toString()];
    }

    std::vector<choc::value::Value> messagesOfType (std::string_view type) const
    {
        std::vector<choc::value::Value> result;

        for (auto& m : messages)
            if (m["type"].toString() == type)
                result.push_back (m["message"]);

        return result;
    }

    size_t count (const std::string& type) const
    {
        auto found = counts.find (type);
        return found != counts.end() ? found->second : 0;
    }

    std::vector<choc::value::Value> messages;
    std::unordered_map<std::string, size_t> counts;
};

//==============================================================================
/// Everything the patch reports through its callbacks, in order.
struct PatchRecorder
{
    std::vector<std::string> calls;           ///< "stop", "start", "changed"
    std::vector<Patch::Status> statuses;

    struct OutputEvent
    {
        uint64_t frame;
        std::string endpointID;
        choc::value::Value value;
    };

    std::vector<OutputEvent> outputEvents;

    void attach (Patch& patch)
    {
        patch.stopPlayback = [this] { calls.push_back ("stop"); };
        patch.startPlayback = [this] { calls.push_back ("start"); };
        patch.patchChanged = [this] { calls.push_back ("changed"); };
        patch.statusChanged = [this] (const Patch::Status& s) { statuses.push_back (s); };
        patch.handleOutputEvent = [this] (uint64_t frame, std::string_view id, const choc::value::ValueView& v)
        {
            outputEvents.push_back ({ frame, std::string (id), choc::value::Value (v) });
        };
    }

    std::vector<std::string> statusTexts() const
    {
        std::vector<std::string> texts;

        for (auto& s : statuses)
            texts.push_back (s.statusMessage);

        return texts;
    }
};

inline plugin::Environment makeEmbeddedEnvironment()
{
    return plugin::createGeneratedCppEnvironment<pentamor::Main>();
}

inline PatchManifest makeEmbeddedManifest()
{
    return makeEmbeddedEnvironment().makePatchManifest ("o-main.gen.orlopatch");
}

inline Patch::LoadParams makeEmbeddedLoadParams()
{
    Patch::LoadParams params;
    params.manifest = makeEmbeddedManifest();
    return params;
}

/// A patch set up as the plug-in sets it up, with recording callbacks.
struct EmbeddedPatchFixture  : public ::testing::Test
{
    void SetUp() override
    {
        choc::messageloop::initialise();
        environment.initialisePatch (patch);
        recorder.attach (patch);
        patch.hostDescription = "CLAP";
        patch.currentPlaybackParams = { 44100.0, 512, 2, 2 };
    }

    void TearDown() override
    {
        pumpBriefly (5ms);
        choc::messageloop::clearPendingMessages();
    }

    bool loadEmbedded (bool synchronous = true)
    {
        return patch.loadPatch (makeEmbeddedLoadParams(), synchronous);
    }

    std::shared_ptr<PatchParameter> parameter (const std::string& endpointID)
    {
        auto found = patch.renderer->parameterIDMap.find (endpointID);
        return found != patch.renderer->parameterIDMap.end() ? found->second : nullptr;
    }

    plugin::Environment environment = makeEmbeddedEnvironment();
    PatchRecorder recorder;
    Patch patch;
};

//==============================================================================
/// Stereo input and output buffers and blocks over them.
struct StereoAudio
{
    explicit StereoAudio (uint32_t totalFrames)
        : input (2, std::vector<float> (totalFrames)), output (2, std::vector<float> (totalFrames, 0.0f))
    {
        for (uint32_t f = 0; f < totalFrames; ++f)
        {
            // Loud enough to clip: a sine of amplitude 1.5 and a second one.
            input[0][f] = 1.5f * std::sin (0.031f * static_cast<float> (f));
            input[1][f] = 0.9f * std::sin (0.007f * static_cast<float> (f) + 1.0f);
        }

        inputPointers = { input[0].data(), input[1].data() };
        outputPointers = { output[0].data(), output[1].data() };
    }

    /// A block of `frames` frames starting at frame `start` of the buffers.
    choc::audio::AudioMIDIBlockDispatcher::Block block (uint32_t start, uint32_t frames,
                                                        choc::span<const choc::audio::AudioMIDIBlockDispatcher::MIDIMessage> midi = {})
    {
        return { { { inputPointers.data(), start }, { 2, frames } },
                 { { outputPointers.data(), start }, { 2, frames } },
                 midi,
                 midiOut };
    }

    std::vector<std::vector<float>> input, output;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn midiOut;
};

} // namespace orlo::test
