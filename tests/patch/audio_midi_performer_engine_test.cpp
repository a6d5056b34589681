// The performer over the real generated engine: host blocks of any length,
// with parameter changes, give exactly what the engine renders when it is
// driven directly in 512-frame blocks.

#include "patch/orlo_AudioMIDIPerformer.h"
#include "patch/orlo_GeneratedCppEngine.h"

#include "dsp/Vesk_Main.h"

#include "performer_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

using namespace runtime_test;
using choc::value::Value;

namespace
{

using VeskEngine = orlo::GeneratedCppEngine<Vesk_Main>;
using H = Vesk_Main::EndpointHandle;

orlo::Engine makeLinkedVeskEngine()
{
    orlo::Engine engine (choc::com::create<VeskEngine>());
    engine.setBuildSettings (orlo::BuildSettings().setFrequency (48000));
    orlo::DiagnosticMessageList messages;
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (engine.link (messages, nullptr));
    return engine;
}

float inputSample (uint32_t channel, uint64_t frame)
{
    return 0.9f * std::sin (0.013f * float (frame) + float (channel));
}

using Event = std::tuple<uint64_t, std::string, std::string>;   // frame, endpoint, value as JSON

TEST (AudioMIDIPerformerWithTheGeneratedEngine, AnyBlockLengthsRenderAsTheEngineDoesDirectly)
{
    const std::vector<uint32_t> blockSizes { 1, 511, 512, 513, 1300, 4096, 0, 7, 600 };
    uint64_t total = 0;

    for (auto n : blockSizes)
        total += n;

    // The performer, fed host blocks of those lengths; the oversampling
    // changes at frame 1024 (the start of the fourth block).
    auto engine = makeLinkedVeskEngine();
    AudioMIDIPerformer::Builder builder (engine, 65536);
    builder.connectEndpoints (2, 2, {});
    EXPECT_TRUE (builder.setEventOutputHandler ([] {}));
    auto performer = builder.createPerformer();
    ASSERT_TRUE (performer->prepareToStart());
    EXPECT_EQ (performer->maxBlockSize, 512u);

    ASSERT_TRUE (performer->postEvent (H::inputGainParam, Value (12.0), 0));    // converted to float32
    ASSERT_TRUE (performer->postEventOrValue (orlo::EndpointID::create ("kneeParam"), Value (-6.0f), 0, 0));

    std::vector<float> viaPerformer[2];
    std::vector<Event> performerEvents;
    uint64_t start = 0;

    for (auto n : blockSizes)
    {
        if (start == 1024)
        {
            ASSERT_TRUE (performer->postEvent (H::oversampling, Value (4), 0));
        }

        HostBlock host (2, 2, n);

        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < n; ++f)
                host.input.getSample (c, f) = inputSample (c, start + f);

        ASSERT_TRUE (performer->process (host.block(), true));

        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < n; ++f)
                viaPerformer[c].push_back (host.output.getSample (c, f));

        performer->handlePendingOutputEvents ([&] (uint64_t frame, std::string_view id, const choc::value::ValueView& v)
        {
            performerEvents.push_back ({ frame, std::string (id), choc::json::toString (v) });
        });

        start += n;
    }

    EXPECT_EQ (performer->framesProcessed, total);

    // The reference: the engine performer driven directly in 512-frame blocks.
    auto reference = engine.createPerformer();
    float gain = 12.0f, knee = -6.0f;
    int32_t factor = 4;
    reference.addInputEvent (H::inputGainParam, 0, &gain);
    reference.addInputEvent (H::kneeParam, 0, &knee);

    std::vector<float> direct[2];
    std::vector<Event> directEvents;
    std::vector<float> in (2 * 512), out (2 * 512);
    auto outputs = engine.getOutputEndpoints();
    orlo::EndpointTypeCoercionHelperList::Dictionary strings;   // the console's text handles
    strings.setPerformer (reference);

    for (uint64_t done = 0; done < total; done += 512)
    {
        auto n = uint32_t (std::min<uint64_t> (512, total - done));

        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                in[2 * f + c] = inputSample (c, done + f);

        reference.setBlockSize (n);

        // Queued events come before the piece's input frames, as in the
        // performer, so an oversampling change keeps the piece's input.
        if (done == 1024)
            reference.addInputEvent (H::oversampling, 0, &factor);

        reference.setInputFrames (H::in, in.data(), n);

        reference.advance();
        reference.copyOutputFrames (H::out, out.data(), n);

        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                direct[c].push_back (out[2 * f + c]);

        for (auto& endpoint : outputs)
        {
            if (! endpoint.isEvent())
                continue;

            auto handle = engine.getEndpointHandle (endpoint.endpointID);
            reference.iterateOutputEvents (handle, [&] (uint32_t, uint32_t typeIndex, uint32_t frame, const void* data, uint32_t)
            {
                auto view = choc::value::ValueView (endpoint.dataTypes[typeIndex], const_cast<void*> (data), &strings);
                directEvents.push_back ({ done + frame, endpoint.endpointID.toString(), choc::json::toString (view) });
                return true;
            });
        }
    }

    for (uint32_t c = 0; c < 2; ++c)
    {
        ASSERT_EQ (viaPerformer[c].size(), direct[c].size());

        for (size_t f = 0; f < direct[c].size(); ++f)
            ASSERT_EQ (viaPerformer[c][f], direct[c][f]) << "channel " << c << " frame " << f;
    }

    EXPECT_NE (direct[0][3000], 0.0f);

    // The same events, at the same frames, whatever the pieces were.
    std::stable_sort (performerEvents.begin(), performerEvents.end());
    std::stable_sort (directEvents.begin(), directEvents.end());
    EXPECT_GT (directEvents.size(), 10u);
    EXPECT_EQ (performerEvents, directEvents);
}

} // namespace

TEST (AudioMIDIPerformerWithTheGeneratedEngine, AnOversamplingChangeKeepsThePiecesInput)
{
    // The change swaps the signal chain's variant; the piece's input frames
    // must reach the new one, not vanish with the old one.
    for (int32_t factor : { 1, 8, 256 })
    {
        auto engine = makeLinkedVeskEngine();
        AudioMIDIPerformer::Builder builder (engine, 65536);
        builder.connectEndpoints (2, 2, {});
        auto performer = builder.createPerformer();
        ASSERT_TRUE (performer->prepareToStart());
        ASSERT_TRUE (performer->postEvent (H::oversampling, Value (factor), 0));

        HostBlock host (2, 2, 512);

        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < 512; ++f)
                host.input.getSample (c, f) = 0.5f;

        ASSERT_TRUE (performer->process (host.block(), true));

        // Past the resamplers' delay the output follows the 0.5 input.
        for (uint32_t c = 0; c < 2; ++c)
            EXPECT_NEAR (host.output.getSample (c, 400), 0.5f, 0.01f) << "factor " << factor;
    }
}

//==============================================================================
namespace
{

/// A performer over the real engine at 48 kHz with the given parameters
/// posted, which it applies with its first piece.
std::unique_ptr<AudioMIDIPerformer> makeVeskPerformer (int32_t factor, bool diff)
{
    auto engine = makeLinkedVeskEngine();
    AudioMIDIPerformer::Builder builder (engine, 65536);
    builder.connectEndpoints (2, 2, {});
    EXPECT_TRUE (builder.setEventOutputHandler ([] {}));
    auto performer = builder.createPerformer();
    EXPECT_TRUE (performer->prepareToStart());

    // The loudest the parameters allow: every state sees the most it can.
    EXPECT_TRUE (performer->postEvent (H::oversampling, Value (factor), 0));
    EXPECT_TRUE (performer->postEvent (H::inputGainParam, Value (24.0f), 0));
    EXPECT_TRUE (performer->postEvent (H::kneeParam, Value (-16.0f), 0));
    EXPECT_TRUE (performer->postEvent (H::outputGainParam, Value (24.0f), 0));
    EXPECT_TRUE (performer->postValue (H::diff, Value (diff), 0, 0));
    return performer;
}

/// Every float the output events carried is finite.
bool allEventsFinite (AudioMIDIPerformer& performer)
{
    bool finite = true;

    performer.handlePendingOutputEvents ([&] (uint64_t, std::string_view, const choc::value::ValueView& v)
    {
        if (v.isFloat32())
            finite = finite && std::isfinite (v.getFloat32());

        if (v.isObject())
            for (uint32_t i = 0; i < v.size(); ++i)
                if (auto member = v.getObjectMemberAt (i).value; member.isFloat32())
                    finite = finite && std::isfinite (member.getFloat32());
    });

    return finite;
}

/// Renders host blocks of `blockSize` frames of the test signal, with
/// `override` given the chance to change each input sample; the output
/// channels one after the other.
template <typename Override>
std::vector<float> renderThrough (AudioMIDIPerformer& performer, uint32_t blockSize, uint32_t numBlocks,
                                  Override&& override, bool& eventsFinite)
{
    std::vector<float> out;
    HostBlock host (2, 2, blockSize);

    for (uint32_t b = 0; b < numBlocks; ++b)
    {
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < blockSize; ++f)
                host.input.getSample (c, f) = override (c, b, f, inputSample (c, uint64_t (b) * blockSize + f));

        EXPECT_TRUE (performer.process (host.block(), true));

        for (uint32_t f = 0; f < blockSize; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                out.push_back (host.output.getSample (c, f));

        eventsFinite = allEventsFinite (performer) && eventsFinite;
    }

    return out;
}

} // namespace

TEST (AudioMIDIPerformerWithTheGeneratedEngine, BadHostSamplesNeverReachTheSignalChainsState)
{
    // Block 1 holds bad samples: one on the left, eight in a row on the
    // right, and the last four frames of both channels (which the copy takes
    // one by one, not in groups). A fresh instance that got silence there
    // instead is the reference: a non-finite sample reads as exactly that
    // silence, a huge one is clamped and its trace dies away in the filters.
    const float huge = std::numeric_limits<float>::max();
    const float infinity = std::numeric_limits<float>::infinity();
    const float badValues[] { std::numeric_limits<float>::quiet_NaN(), infinity, -infinity, huge, -huge };
    constexpr uint32_t blockSize = 500, numBlocks = 12, badBlock = 1;
    constexpr size_t settled = size_t (2 * blockSize) * 2;   // two blocks after the bad one, in samples

    auto isBad = [] (uint32_t c, uint32_t b, uint32_t f)
    {
        return b == badBlock && ((c == 0 && f == 100) || (c == 1 && f >= 200 && f < 208) || f >= blockSize - 4);
    };

    for (int32_t factor : { 1, 2, 4, 8, 16, 32, 64, 128, 256 })
    {
        for (bool diff : { false, true })
        {
            bool eventsFinite = true;
            auto freshPerformer = makeVeskPerformer (factor, diff);
            auto reference = renderThrough (*freshPerformer, blockSize, numBlocks, [&] (uint32_t c, uint32_t b, uint32_t f, float x)
            {
                return isBad (c, b, f) ? 0.0f : x;
            }, eventsFinite);

            for (float bad : badValues)
            {
                SCOPED_TRACE (testing::Message() << "factor " << factor << (diff ? ", diff" : "") << ", bad sample " << bad);
                auto performer = makeVeskPerformer (factor, diff);
                bool finite = true;
                auto out = renderThrough (*performer, blockSize, numBlocks, [&] (uint32_t c, uint32_t b, uint32_t f, float x)
                {
                    return isBad (c, b, f) ? bad : x;
                }, finite);

                EXPECT_TRUE (finite) << "an output event was not finite";
                ASSERT_EQ (out.size(), reference.size());
                const auto badStart = size_t (badBlock * blockSize) * 2;
                size_t nonFinite = 0, different = 0;

                for (size_t i = 0; i < out.size(); ++i)
                {
                    if (! std::isfinite (out[i]))
                        ++nonFinite;

                    if (i < badStart)
                        different += out[i] != reference[i];
                    else if (std::isfinite (bad))
                        different += i >= badStart + settled && std::abs (out[i] - reference[i]) > 1.0e-5f;
                    else
                        different += out[i] != reference[i];
                }

                EXPECT_EQ (nonFinite, 0u);
                EXPECT_EQ (different, 0u);
            }

            EXPECT_TRUE (eventsFinite);
        }
    }
}

TEST (AudioMIDIPerformerWithTheGeneratedEngine, AResetClearsTheSignalStateAndKeepsTheValues)
{
    // After loud audio and a reset, a performer renders what a fresh one with
    // the same parameter values renders, bit for bit, events included.
    for (int32_t factor : { 1, 8, 256 })
    {
        SCOPED_TRACE (testing::Message() << "factor " << factor);
        bool finite = true;
        auto used = makeVeskPerformer (factor, false);
        ASSERT_TRUE (used->postValue (H::gainCompensation, Value (true), 0, 0));
        renderThrough (*used, 512, 6, [] (uint32_t, uint32_t, uint32_t, float x) { return 4.0f * x; }, finite);
        ASSERT_TRUE (used->resetProcessingState());

        auto fresh = makeVeskPerformer (factor, false);
        ASSERT_TRUE (fresh->postValue (H::gainCompensation, Value (true), 0, 0));
        std::vector<Event> afterReset, fromFresh;
        auto record = [] (std::vector<Event>& events, uint64_t firstFrame)
        {
            return [&events, firstFrame] (uint64_t frame, std::string_view id, const choc::value::ValueView& v)
            {
                events.push_back ({ frame - firstFrame, std::string (id), choc::json::toString (v) });
            };
        };

        std::vector<float> a, b;
        HostBlock host (2, 2, 512);

        for (uint32_t block = 0; block < 12; ++block)
        {
            for (auto* p : { used.get(), fresh.get() })
            {
                for (uint32_t c = 0; c < 2; ++c)
                    for (uint32_t f = 0; f < 512; ++f)
                        host.input.getSample (c, f) = inputSample (c, uint64_t (block) * 512 + f);

                ASSERT_TRUE (p->process (host.block(), true));
                auto& out = p == used.get() ? a : b;

                for (uint32_t f = 0; f < 512; ++f)
                    out.push_back (host.output.getSample (0, f));

                if (p == used.get())
                    p->handlePendingOutputEvents (record (afterReset, 6 * 512));
                else
                    p->handlePendingOutputEvents (record (fromFresh, 0));
            }
        }

        EXPECT_EQ (a, b);
        EXPECT_GT (fromFresh.size(), 10u);
        EXPECT_EQ (afterReset, fromFresh);
    }
}
