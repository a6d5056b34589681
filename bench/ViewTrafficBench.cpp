// pentamor-view-traffic-bench: the main thread's work for an open view while
// the audio is rendered as fast as it goes (a host's offline export). Not a
// test: it prints figures.
//
// The embedded patch at 48 kHz in 512-frame blocks, rendered on an audio
// thread of its own with a loud signal, and one view registered in-process
// that listens to what the editor page listens to (the waveform, distortion,
// RMS-difference and true-peak events) plus the input's levels and the CPU
// load. The view does what the editor's web view does with each message up
// to the page (turns it into the JavaScript call's text); the page's own
// work is not included. The main thread is served as a host serves a
// plug-in: a 15 ms timer and a callback soon after each wake-up request,
// each dispatching for at most 20 ms as the plug-in does.
//
// Prints, while rendering with the view served: the render speed, the main
// thread's share of the wall-clock time spent dispatching, the longest
// dispatch and the most messages the view received in one, and the messages
// per second the view received. Then, with the
// main thread not served at all for a stretch of audio: the memory the
// process gained per second of audio, and what it kept after being served.
//
// Options: --seconds N (audio per phase, default 120), --factor F
// (oversampling, default 1).

#include "entry/EmbeddedPatch.h"
#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_PatchView.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

#include "bench/BenchPatch.h"
#include "bench/BenchSignal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

/// What the editor's web view does with a message before the page sees it.
struct PageLikeView  : public orlo::PatchView
{
    explicit PageLikeView (orlo::Patch& p)  : orlo::PatchView (p, orlo::PatchManifest::View { choc::value::createObject ({}) }) {}

    void sendMessage (const choc::value::ValueView& message) override
    {
        auto script = "window.orlo_deliverMessageFromServer?.(" + choc::json::toString (message, true) + ");";
        bytes += script.size();
        ++messages;
    }

    uint64_t messages = 0, bytes = 0;
};

double residentMiB()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double> (resident) * 4096.0 / (1024.0 * 1024.0);
}

/// The host's side of serving the plug-in's main thread: wake-up requests
/// and a 15 ms timer, each dispatch limited to 20 ms.
struct HostMainThread
{
    HostMainThread()
    {
        handlerID = choc::messageloop::addWakeUpHandler ([this]
        {
            {
                std::lock_guard<std::mutex> l (lock);
                requested = true;
            }

            condition.notify_one();
        });
    }

    ~HostMainThread()   { choc::messageloop::removeWakeUpHandler (handlerID); }

    /// Serves the loop until done() holds; returns when it does. `messages`
    /// is the view's count, read around each dispatch.
    void serveUntil (const std::function<bool()>& done, const uint64_t& messages)
    {
        const auto start = Clock::now();

        while (! done())
        {
            {
                std::unique_lock<std::mutex> l (lock);
                condition.wait_for (l, std::chrono::milliseconds (15), [this] { return requested; });
                requested = false;
            }

            auto t0 = Clock::now();
            const auto messagesBefore = messages;
            choc::messageloop::dispatchPendingMessages (std::chrono::milliseconds (20));
            auto spent = Clock::now() - t0;
            busy += spent;
            longest = std::max (longest, spent);
            mostMessages = std::max (mostMessages, messages - messagesBefore);
            ++dispatches;
        }

        wall += Clock::now() - start;
    }

    std::mutex lock;
    std::condition_variable condition;
    bool requested = false;
    int handlerID = 0;
    Clock::duration busy {}, longest {}, wall {};
    uint64_t dispatches = 0, mostMessages = 0;
};

double ms (Clock::duration d)   { return std::chrono::duration<double, std::milli> (d).count(); }

/// Renders `seconds` of the signal, looped, on a thread of its own; returns
/// at once with the thread running. `finished` is set at the end.
std::thread startRendering (orlo::Patch& patch, const std::vector<float>& left, const std::vector<float>& right,
                            double seconds, double fs, std::atomic<bool>& finished, double& wallSeconds)
{
    return std::thread ([&patch, &left, &right, seconds, fs, &finished, &wallSeconds]
    {
        constexpr uint32_t blockSize = 512;
        std::vector<float> outLeft (blockSize), outRight (blockSize);
        const choc::audio::AudioMIDIBlockDispatcher::HandleMIDIMessageFn noMIDI;
        const auto total = static_cast<uint64_t> (seconds * fs);
        const auto length = left.size() - left.size() % blockSize;
        const auto start = Clock::now();

        for (uint64_t done = 0, pos = 0; done < total; done += blockSize, pos = (pos + blockSize) % length)
        {
            const float* inputs[] = { left.data() + pos, right.data() + pos };
            float* outputs[] = { outLeft.data(), outRight.data() };
            patch.process ({ { { inputs, 0 }, { 2, blockSize } }, { { outputs, 0 }, { 2, blockSize } }, {}, noMIDI });
        }

        wallSeconds = std::chrono::duration<double> (Clock::now() - start).count();
        finished = true;
    });
}
}

int main (int argc, char** argv)
{
    double seconds = 120;
    int factor = 1;

    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];

        if (arg == "--seconds" && i + 1 < argc)       seconds = std::atof (argv[++i]);
        else if (arg == "--factor" && i + 1 < argc)   factor = std::atoi (argv[++i]);
        else
        {
            std::printf ("usage: pentamor-view-traffic-bench [--seconds N] [--factor F]\n");
            return arg == "--help" ? 0 : 1;
        }
    }

    choc::messageloop::initialise();
    const double fs = 48000;
    orlo::Patch patch;

    if (! pentamor::bench::loadEmbeddedPatch (patch, { fs, 512, 2, 2 }))
        return 1;

    patch.renderer->parameterIDMap.at ("oversampling")->setValue (static_cast<float> (factor), true, 0, 0);
    patch.renderer->parameterIDMap.at ("inputGainParam")->setValue (12.0f, true, 0, 0);
    patch.renderer->parameterIDMap.at ("kneeParam")->setValue (-6.0f, true, 0, 0);

    PageLikeView view (patch);

    for (auto request : { R"({"type": "add_endpoint_listener", "endpoint": "waveformEvent", "replyType": "event_waveformEvent"})",
                          R"({"type": "add_endpoint_listener", "endpoint": "distortionLevelEvent", "replyType": "event_distortionLevelEvent"})",
                          R"({"type": "add_endpoint_listener", "endpoint": "rmsDifferenceEvent", "replyType": "event_rmsDifferenceEvent"})",
                          R"({"type": "add_endpoint_listener", "endpoint": "truePeakEvent", "replyType": "event_truePeakEvent"})",
                          R"({"type": "add_endpoint_listener", "endpoint": "in", "replyType": "levels", "granularity": 256})",
                          R"({"type": "set_cpu_info_rate", "framesPerCallback": 2048})" })
        patch.handleClientMessage (view, choc::json::parse (request));

    // Ten seconds of loud signal, looped.
    auto signal = pentamor::bench::makeLoudSignal (static_cast<size_t> (fs * 10.0), fs);
    std::vector<float> left (signal.size() / 2), right (signal.size() / 2);

    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = signal[2 * i];
        right[i] = signal[2 * i + 1];
    }

    std::printf ("pentamor-view-traffic-bench: %.0f s of audio at %.0f Hz, %dx, 512-frame blocks,\n"
                 "one in-process view listening as the editor does (the page's own work not included)\n\n",
                 seconds, fs, factor);

    // Served as a host serves the plug-in.
    {
        HostMainThread host;
        std::atomic<bool> finished { false };
        double renderWall = 0;
        auto audio = startRendering (patch, left, right, seconds, fs, finished, renderWall);
        host.serveUntil ([&] { return finished.load(); }, view.messages);
        audio.join();
        choc::messageloop::dispatchPendingMessages();

        std::printf ("Main thread served (15 ms timer and wake-up callbacks)\n");
        std::printf ("  render speed:            %.0fx real time\n", seconds / renderWall);
        std::printf ("  main thread busy:        %.1f %% of the wall-clock time (%llu dispatches)\n",
                     100.0 * ms (host.busy) / ms (host.wall), static_cast<unsigned long long> (host.dispatches));
        std::printf ("  longest dispatch:        %.2f ms (at most %llu messages to the view; up to %zu output\n"
                     "                           events per event endpoint wait for the main thread)\n",
                     ms (host.longest), static_cast<unsigned long long> (host.mostMessages),
                     orlo::Patch::PatchRenderer::outputEventsKeptPerEndpoint);
        std::printf ("  messages to the view:    %.0f per wall-clock second (%.0f per second of audio)\n",
                     view.messages / (ms (host.wall) / 1000.0), view.messages / seconds);
    }

    // Not served at all, then served again.
    {
        choc::messageloop::dispatchPendingMessages();
        const auto before = residentMiB();
        std::atomic<bool> finished { false };
        double renderWall = 0;
        auto audio = startRendering (patch, left, right, seconds, fs, finished, renderWall);
        audio.join();
        std::this_thread::sleep_for (std::chrono::milliseconds (100));   // the output-event thread's last round
        const auto stalled = residentMiB();

        auto t0 = Clock::now();
        auto calls = choc::messageloop::dispatchPendingMessages();
        auto drain = Clock::now() - t0;
        const auto after = residentMiB();

        std::printf ("\nMain thread not served for %.0f s of audio\n", seconds);
        std::printf ("  memory grew by:          %.3f MiB (%.4f MiB per second of audio)\n",
                     stalled - before, (stalled - before) / seconds);
        std::printf ("  waiting calls:           %u, run in %.2f ms once served\n", calls, ms (drain));
        std::printf ("  memory kept after:       %.3f MiB\n", after - before);
    }

    return 0;
}
