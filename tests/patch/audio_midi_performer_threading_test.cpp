// The performer's queues across threads: one thread processes while others
// post values and events (converted, with timeouts, into a queue small enough
// to fill) and another drains the output events.

#include "performer_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace runtime_test;
using choc::value::Value;

namespace
{

// Three posters, the audio thread and a reader share one performer. Each poster has its own pair
// of endpoints, so the recorded calls can be checked per poster without assuming anything about
// how the threads interleave.
TEST (AudioMIDIPerformerThreading, PostsFromManyThreadsArriveInOrderWhileProcessing)
{
    constexpr int numPosters = 3;
    constexpr int postsPerThread = 1500;

    std::vector<FakeEndpoint> inputs { streamEndpoint ("in", 2) };

    for (int t = 0; t < numPosters; ++t)
    {
        inputs.push_back (eventEndpoint ("seq" + std::to_string (t), { Type::createInt32() }));
        inputs.push_back (valueEndpoint ("value" + std::to_string (t), Type::createInt64()));
    }

    auto engine = FakeEngine::create (inputs, { streamEndpoint ("out", 2), eventEndpoint ("level", { Type::createFloat32() }) });
    engine->scriptEvent ({ 0, engine->handleOf ("level"), 0, bytesOf (1.0f), 97 });

    std::atomic<int> handlerCalls { 0 };
    AudioMIDIPerformer::Builder builder (engine->makeLinkedHandle(), 512);    // small: posts must wait for room
    builder.connectEndpoints (2, 2, {});
    builder.setEventOutputHandler ([&] { ++handlerCalls; });
    auto performer = builder.createPerformer();
    // This ASSERT has to come before the threads start: it returns from the test on failure, and
    // destroying a joinable std::thread terminates the process.
    ASSERT_TRUE (performer->prepareToStart());
    auto* fake = engine->lastPerformer.get();

    std::atomic<int> postersRunning { numPosters };
    std::atomic<bool> stopReading { false };
    std::atomic<int> failedPosts { 0 };

    // The audio thread: blocks of changing lengths until every poster is done
    // and the queue has been drained once more.
    std::thread audio ([&]
    {
        const uint32_t sizes[] = { 1, 64, 511, 512, 513, 1300 };
        int i = 0;

        for (;;)
        {
            // Read before processing, not after. Posters decrement the counter after their last
            // post, so a zero seen here means everything is already queued and the process call
            // below can drain it. Reading it after processing could end the loop with posts still
            // waiting.
            auto finished = postersRunning.load() == 0;
            HostBlock block (2, 2, sizes[i++ % 6]);
            EXPECT_TRUE (performer->process (block.block(), true));

            if (finished)
                break;

            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    std::vector<std::thread> posters;

    for (int t = 0; t < numPosters; ++t)
    {
        posters.emplace_back ([&, t]
        {
            auto seq = engine->handleOf ("seq" + std::to_string (t));
            auto value = engine->handleOf ("value" + std::to_string (t));

            for (int n = 0; n < postsPerThread; ++n)
            {
                // float64 into int32 and int32 into int64: every post is converted
                if (! performer->postEvent (seq, Value (double (n) + 0.25), 5000))
                    ++failedPosts;

                // The third argument comes back as number on the recorded call, which ties each
                // value to its own post.
                if (! performer->postValue (value, Value (int32_t (n)), uint32_t (n), 5000))
                    ++failedPosts;
            }

            --postersRunning;
        });
    }

    // These are plain variables: only the reader touches them until reader.join(), which makes its
    // writes visible to the checks.
    uint64_t lastFrame = 0;
    int eventsRead = 0;
    bool framesInOrder = true;

    std::thread reader ([&]
    {
        while (! stopReading)
        {
            performer->handlePendingOutputEvents ([&] (uint64_t frame, std::string_view, const choc::value::ValueView& v)
            {
                // Events may share a frame, so only a decrease counts as disorder. Once false, the
                // flag stays false.
                framesInOrder = framesInOrder && frame >= lastFrame && v.getFloat32() == 1.0f;
                lastFrame = frame;
                ++eventsRead;
            });

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    // Posters are joined first, while the audio thread still makes room for them; it ends by
    // itself once their count reaches zero.
    for (auto& p : posters)
        p.join();

    audio.join();
    stopReading = true;
    reader.join();

    EXPECT_EQ (failedPosts.load(), 0);
    EXPECT_TRUE (framesInOrder);
    // The reader makes no final pass after stopReading is set, so the exact number of events is
    // not fixed.
    EXPECT_GT (eventsRead, 0);
    EXPECT_GT (handlerCalls.load(), 0);

    for (int t = 0; t < numPosters; ++t)
    {
        auto events = fake->callsOf (PerformerCall::addInputEvent, engine->handleOf ("seq" + std::to_string (t)));
        auto values = fake->callsOf (PerformerCall::setInputValue, engine->handleOf ("value" + std::to_string (t)));
        ASSERT_EQ (events.size(), size_t (postsPerThread));
        ASSERT_EQ (values.size(), size_t (postsPerThread));

        for (int n = 0; n < postsPerThread; ++n)
        {
            // At n = 7 the poster sent 7.25, so the int32 must be 7. A lost, repeated or swapped
            // post breaks the sequence.
            ASSERT_EQ (events[size_t (n)].get<int32_t>(), n) << "poster " << t;
            ASSERT_EQ (values[size_t (n)].get<int64_t>(), n) << "poster " << t;
            ASSERT_EQ (values[size_t (n)].number, uint32_t (n));
        }
    }
}

TEST (AudioMIDIPerformerThreading, AWaitingPostSucceedsOnceTheAudioThreadMakesRoom)
{
    FakePerformerRig rig (makeTypicalEngine(), 2, 2, 64);
    auto gain = rig.handle ("gain");

    // Nothing is processing yet, so the queue fills until a post with timeout 0 finds no room and
    // returns false.
    while (rig.performer->postEvent (gain, Value (1.0f), 0)) {}

    std::atomic<bool> posted { false };
    std::thread poster ([&] { posted = rig.performer->postEvent (gain, Value (2.0f), 10000); });

    // Drain until the waiting post has gone in, within a generous limit.
    HostBlock host (2, 2, 32);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    // posted also stays false if the post fails, so the deadline is what keeps this loop finite.
    while (! posted && std::chrono::steady_clock::now() < deadline)
    {
        rig.performer->process (host.block(), true);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    poster.join();
    EXPECT_TRUE (posted.load());
}

} // namespace
