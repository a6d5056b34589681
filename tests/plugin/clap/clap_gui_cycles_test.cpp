// Many editors made and destroyed through Pentamor.clap loaded by dlopen, in
// a host's X11 window on a private X server, half of them while their page is
// still loading: afterwards the host's process is back where it was, in
// threads, in memory and in what the plug-in's timer costs the host's main
// thread with no editor open. Alone in its executable, since it measures the
// whole process.

#include "clap_test_host.h"

#include "view/x11/orlo_X11HostWindow.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace
{
using namespace clap_test;
using namespace std::chrono_literals;

#if defined (__SANITIZE_ADDRESS__)
 constexpr bool underAddressSanitizer = true;
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer)
  constexpr bool underAddressSanitizer = true;
 #else
  constexpr bool underAddressSanitizer = false;
 #endif
#else
 constexpr bool underAddressSanitizer = false;
#endif

size_t countThreads()
{
    size_t n = 0;

    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        ++n;

    return n;
}

/// The names of the process's threads, with how many carry each name.
std::string describeThreads()
{
    std::map<std::string, int> names;

    for (auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream file (entry.path() / "comm");
        std::string name;
        std::getline (file, name);
        ++names[name];
    }

    std::string text;

    for (auto& [name, count] : names)
        text += name + " x" + std::to_string (count) + ", ";

    return text;
}

/// Bytes in use by malloc (zero where a sanitizer replaces malloc).
size_t heapInUse()
{
    return underAddressSanitizer ? 0 : mallinfo2().uordblks;
}

double threadCPUSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1.0e-9;
}

struct EditorCycles : ::testing::Test
{
    Module module { builtModulePath() };
    orlo::X11HostWindow window { 800, 640, "host", 0xff00ff };
    Host host;
    Instance plugin { module, host };
    const clap_plugin_gui_t* gui = plugin.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);

    const clap_plugin_t* p() const      { return plugin.plugin(); }

    bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        return host.pumpUntil ([&] { window.processEvents(); return condition(); }, limit);
    }

    void pumpFor (std::chrono::milliseconds duration)    { pumpUntil ([] { return false; }, duration); }

    bool openEditor()
    {
        clap_window_t parent {};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = window.getWindowID();
        return gui->create (p(), CLAP_WINDOW_API_X11, false) && gui->set_parent (p(), &parent) && gui->show (p());
    }

    /// The editor's page, not a blank view: the knee control's curve is
    /// drawn where the page puts it.
    bool showsEditorPage()
    {
        auto image = window.capture();
        return image && image->countPixels (0xa7d5d0, 178, 210, 44, 69, 0x18) >= 20;
    }

    /// One editor's life. A page that is let load is waited for until the
    /// editor shows; else the editor is destroyed after `loadingTime` of
    /// pumping, while its page is still on its way.
    void cycle (bool letLoad, std::chrono::milliseconds loadingTime)
    {
        ASSERT_TRUE (openEditor());

        if (letLoad)
            EXPECT_TRUE (pumpUntil ([&] { return showsEditorPage(); }, 30s));
        else
            pumpFor (loadingTime);

        gui->destroy (p());
    }

    /// The main thread's CPU time, in seconds, spent in the plug-in's timer
    /// and main-thread callbacks over a second with no editor open: the least
    /// of three seconds, so that a moment of load on the machine counts less.
    double idleTimerCost()
    {
        double least = 1.0;

        for (int round = 0; round < 3; ++round)
        {
            double spent = 0;

            for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;)
            {
                window.processEvents();
                auto start = threadCPUSeconds();
                host.pump();
                spent += threadCPUSeconds() - start;
                std::this_thread::sleep_for (1ms);
            }

            least = std::min (least, spent);
        }

        return least;
    }

    /// Pumps until the threads of destroyed editors (and of their web
    /// context) have ended, or the time is up; the last count.
    size_t settleThreads (size_t target)
    {
        size_t n = 0;
        pumpUntil ([&] { n = countThreads(); return n <= target; }, 15s);
        return n;
    }
};

TEST_F (EditorCycles, DestroyedWhileLoadingOrLoadedLeaveNothingBehind)
{
    ASSERT_NE (gui, nullptr);

    // Warm-up: what the process keeps for good once it has shown an editor
    // (GTK, fonts, the display connection, WebKit's start-up).
    cycle (true, 0ms);
    cycle (false, 5ms);
    cycle (false, 0ms);
    pumpFor (1500ms);

    auto threadsBefore = countThreads();
    auto heapBefore = heapInUse();
    auto costBefore = idleTimerCost();
    auto namesBefore = describeThreads();

    // Destroyed at several points of the page's load: before its first
    // request, while its modules arrive, while its scripts start.
    constexpr int numCycles = 40;
    const std::chrono::milliseconds loadingTimes[] = { 0ms, 10ms, 40ms, 120ms };

    for (int i = 0; i < numCycles; ++i)
    {
        SCOPED_TRACE (i);
        cycle (i % 2 == 0, loadingTimes[(i / 2) % 4]);
    }

    auto threadsAfter = settleThreads (threadsBefore + 1);
    pumpFor (500ms);
    auto heapAfter = heapInUse();
    auto costAfter = idleTimerCost();

    std::cout << "threads " << threadsBefore << " -> " << threadsAfter
              << ", heap in use " << heapBefore / 1024 << " kB -> " << heapAfter / 1024 << " kB"
              << ", idle timer cost " << costBefore * 1000.0 << " ms/s -> " << costAfter * 1000.0 << " ms/s" << std::endl;

    // A destroyed editor ends every thread it started; one thread of slack
    // for a worker of GLib's that comes and goes.
    EXPECT_LE (threadsAfter, threadsBefore + 1) << "before: " << namesBefore << "\nafter: " << describeThreads();

    // A leaked web view keeps tens of kilobytes each; 40 editors may leave
    // allocator slack and caches, not a web view's worth each.
    if (! underAddressSanitizer)
    {
        EXPECT_LT (heapAfter, heapBefore + 20 * 16 * 1024);
    }

    // With no editor open the timer only looks for pending work: what it
    // costs does not grow with the editors that came and went.
    EXPECT_LT (costAfter, costBefore * 1.5 + 0.001);
}

} // namespace
