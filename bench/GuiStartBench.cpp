// pentamor-gui-bench: how fast the plug-in's editor opens in a host's X11
// window. Not a test: it prints figures. Needs a display (xvfb-run -a ...).
//
// Each editor is made as the GUI extension makes it (its view holder: the
// editor web view and its window, then placed in the host's window) on the
// embedded patch, and the message loop is driven as a host drives it: by a
// timer every 15 ms that dispatches everything pending (the plug-in's
// timer), or, for comparison, continuously. For each editor it prints the
// time from the start of creation to
//   - creation done, and the editor placed in the host's window,
//   - the page's first message reaching the patch (its "req_status", seen as
//     the status that the patch then sends to every view),
//   - the editor's controls drawn in the host's window (from screenshots).
// The first editor also pays for starting GTK and the web context.
// Target: the first message within about half a second.
//
// Then it makes and destroys 40 editors, half of them while their page is
// still loading, and prints the process's threads and the share of a core
// that the host's timer takes with no editor open, before and after.
// Target: both back where they were.

#include "bench/BenchPatch.h"
#include "entry/EmbeddedPatch.h"
#include "patch/orlo_Patch.h"
#include "patch/orlo_PatchRenderer.h"
#include "patch/orlo_PatchView.h"
#include "plugin/clap/orlo_ClapGui.h"
#include "view/x11/orlo_X11HostWindow.h"

#include "choc/gui/choc_MessageLoop.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <time.h>
#include <optional>
#include <thread>

namespace
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    double millisecondsBetween (Clock::time_point start, Clock::time_point end)
    {
        return std::chrono::duration<double, std::milli> (end - start).count();
    }

    /// A view of the patch that notes when the patch first sends a status.
    struct StatusWatcher  : public orlo::PatchView
    {
        using PatchView::PatchView;

        void sendMessage (const choc::value::ValueView& message) override
        {
            if (! firstStatus && message["type"].isString() && message["type"].getString() == "status")
                firstStatus = Clock::now();
        }

        std::optional<Clock::time_point> firstStatus;
    };

    /// The knee control's curve at the editor's own size, 400 × 320.
    bool controlsDrawn (orlo::X11HostWindow& window)
    {
        auto image = window.capture();
        return image && image->countPixels (0xa7d5d0, 178, 210, 44, 69, 0x18) >= 20;
    }

    size_t countThreads()
    {
        size_t n = 0;

        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
            ++n;

        return n;
    }

    double threadCPUSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1.0e-9;
    }

    /// The share of a core (in percent) that the host's 15 ms timer takes
    /// over two seconds with no editor open.
    double idleTimerLoad()
    {
        auto start = Clock::now();
        auto cpuStart = threadCPUSeconds();
        auto nextTick = start + 15ms;

        while (Clock::now() - start < 2s)
        {
            std::this_thread::sleep_until (nextTick);
            nextTick += 15ms;
            choc::messageloop::dispatchPendingMessages();
        }

        return 100.0 * (threadCPUSeconds() - cpuStart) / std::chrono::duration<double> (Clock::now() - start).count();
    }

    /// Runs the message loop once, as the host's timer tick or continuously.
    void serveLoop (bool hostTimer, Clock::time_point& nextTick)
    {
        if (hostTimer)
        {
            std::this_thread::sleep_until (nextTick);
            nextTick += 15ms;
            choc::messageloop::dispatchPendingMessages();
        }
        else
        {
            choc::messageloop::pumpFor (1ms);
        }
    }
}

int main()
{
    choc::messageloop::initialise();

    orlo::Patch patch;

    if (! pentamor::bench::loadEmbeddedPatch (patch, { 48000.0, 512, 2, 2 }))
        return 1;

    orlo::X11HostWindow window (400, 320, "pentamor-gui-bench", 0xff00ff);

    if (! window.isValid())
    {
        std::fprintf (stderr, "no X display: run it with one (xvfb-run -a)\n");
        return 1;
    }

    StatusWatcher watcher (patch, *patch.renderer->manifest.findDefaultView());

    std::printf ("editor in a host's X11 window, ms from the start of creation\n");
    std::printf ("%-22s %8s %9s %15s %15s\n", "message loop", "editor", "placed", "first message", "controls drawn");

    for (bool hostTimer : { true, false })
    {
        for (int run = 1; run <= 4; ++run)
        {
            watcher.firstStatus.reset();

            auto start = Clock::now();
            std::optional<orlo::plugin::clap::detail::ViewHolder> holder;
            holder.emplace (patch, std::nullopt);
            auto created = Clock::now();

            if (holder->getNativeWindow() == nullptr)
            {
                std::fprintf (stderr, "no native web view: run it with a display (xvfb-run -a)\n");
                return 1;
            }

            holder->setParent (window.getWindowID());
            holder->updateNativeViewSize();
            auto placed = Clock::now();
            auto nextTick = placed + 15ms;

            while (! watcher.firstStatus && Clock::now() - start < 20s)
                serveLoop (hostTimer, nextTick);

            if (! watcher.firstStatus)
            {
                std::fprintf (stderr, "the page sent no message within 20 s\n");
                return 1;
            }

            while (! controlsDrawn (window) && Clock::now() - start < 20s)
            {
                serveLoop (hostTimer, nextTick);
                window.processEvents();
            }

            auto drawn = Clock::now();

            std::printf ("%-18s #%d %8.1f %9.1f %15.1f %15.1f\n", hostTimer ? "host timer, 15 ms" : "continuous", run,
                         millisecondsBetween (start, created), millisecondsBetween (start, placed),
                         millisecondsBetween (start, *watcher.firstStatus), millisecondsBetween (start, drawn));
            std::fflush (stdout);

            holder.reset();
            choc::messageloop::pumpFor (100ms);
        }
    }

    // Editors that come and go, half destroyed while their page loads.
    choc::messageloop::pumpFor (500ms);
    auto threadsBefore = countThreads();
    auto loadBefore = idleTimerLoad();

    for (int i = 0; i < 40; ++i)
    {
        orlo::plugin::clap::detail::ViewHolder holder (patch, std::nullopt);
        holder.setParent (window.getWindowID());
        holder.updateNativeViewSize();

        auto start = Clock::now();
        auto loadingTime = i % 2 == 0 ? 20s : std::chrono::milliseconds (15 * (i % 8));
        auto nextTick = start + 15ms;

        while (Clock::now() - start < loadingTime && ! (i % 2 == 0 && controlsDrawn (window)))
        {
            serveLoop (true, nextTick);
            window.processEvents();
        }
    }

    choc::messageloop::pumpFor (2s);
    auto threadsAfter = countThreads();
    auto loadAfter = idleTimerLoad();

    std::printf ("\n40 editors made and destroyed, 20 while loading; no editor open:\n");
    std::printf ("%-22s %8s %8s\n", "", "before", "after");
    std::printf ("%-22s %8zu %8zu\n", "threads", threadsBefore, threadsAfter);
    std::printf ("%-22s %7.2f%% %7.2f%%\n", "host timer, 15 ms", loadBefore, loadAfter);
    return 0;
}
