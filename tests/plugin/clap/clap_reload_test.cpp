// A host may close the module and open it again in the same process (a
// plug-in scan followed by a session, a plug-in removed and added again),
// with work still pending on the message thread when it closed: the module
// must come back working, and its main-thread pump must return. With the
// editor in the host's process the module is linked to stay mapped (its
// message loop's sources stay behind in GLib's main context; a copy that was
// really unmapped and mapped again left a source there that was always ready
// and never served); with the editor process it is really unmapped, and
// leaves no thread, file descriptor or process behind. This executable holds
// nothing else, so that the test host's own first load really closes.

#include "clap_test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

namespace
{
using namespace clap_test;

/// Ends the process with a failure if the test has not finished in time: a
/// pump that never returns would otherwise hang until CTest's timeout.
struct Watchdog
{
    explicit Watchdog (std::chrono::seconds limit)
        : thread ([this, limit]
          {
              auto end = std::chrono::steady_clock::now() + limit;

              while (! done.load())
              {
                  if (std::chrono::steady_clock::now() > end)
                  {
                      std::fprintf (stderr, "the reloaded module's main-thread pump did not return\n");
                      std::_Exit (1);
                  }

                  std::this_thread::sleep_for (std::chrono::milliseconds (20));
              }
          })
    {}

    ~Watchdog()
    {
        done = true;
        thread.join();
    }

    std::atomic<bool> done { false };
    std::thread thread;
};

/// Processes small blocks, so that the plug-in posts work to its message
/// thread, and leaves it unserved.
void useAndLeaveWorkPending (Instance& plugin)
{
    ASSERT_TRUE (plugin.activate (48000.0, 1, 32));
    StereoBlock block (32);

    std::thread audio ([&]
    {
        plugin.startProcessing();

        for (int i = 0; i < 2000; ++i)
        {
            block.inEvents.clear();
            block.outEvents.clear();
            block.inEvents.addParamValue (0, 2, (i % 2) != 0 ? 6.0 : -6.0);
            plugin.process (block, 32);
        }

        plugin.stopProcessing();
    });

    audio.join();
}

TEST (ClapModuleReload, LoadsAgainAfterBeingClosedWithWorkPending)
{
    Watchdog watchdog (std::chrono::seconds (20));

    for (int load = 0; load < 3; ++load)
    {
        Module module (builtModulePath(), true);
        Host host;
        Instance plugin (module, host);
        host.pumpFor (std::chrono::milliseconds (20));
        EXPECT_TRUE (plugin.loadStateText (R"({"parameters":[{"name":"kneeParam","value":-3}],"values":{}})"));
        useAndLeaveWorkPending (plugin);
    }
}

#if PENTAMOR_EDITOR_PROCESS
size_t countEntries (const char* folder)
{
    size_t n = 0;

    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator (folder))
        ++n;

    return n;
}

size_t countChildProcesses()
{
    size_t n = 0;
    const auto self = static_cast<unsigned long> (getpid());

    for (auto& e : std::filesystem::directory_iterator ("/proc"))
    {
        std::ifstream status (e.path() / "status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind ("PPid:", 0) == 0 && std::strtoul (line.c_str() + 5, nullptr, 10) == self)
                ++n;
    }

    return n;
}

// Closed, the module goes from the process with everything it made: no
// thread, descriptor or editor process of it stays. With a display, each
// load also opens an editor (which starts the editor process) and closes it.
TEST (ClapModuleReload, AClosedModuleIsUnmappedAndLeavesNothingBehind)
{
    Watchdog watchdog (std::chrono::seconds (60));
    const bool withEditor = std::getenv ("DISPLAY") != nullptr && *std::getenv ("DISPLAY") != 0;

    // A first load and close, so that what the C++ and codec libraries keep
    // once loaded is not counted.
    {
        Module module (builtModulePath(), true);
    }

    const auto threads = countEntries ("/proc/self/task");
    const auto fds = countEntries ("/proc/self/fd");

    for (int load = 0; load < 3; ++load)
    {
        {
            Module module (builtModulePath(), true);
            Host host;
            Instance plugin (module, host);
            host.attach (plugin.plugin());
            useAndLeaveWorkPending (plugin);

            if (withEditor)
            {
                auto gui = plugin.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
                ASSERT_NE (gui, nullptr);
                ASSERT_TRUE (gui->create (plugin.plugin(), CLAP_WINDOW_API_X11, false));
                EXPECT_TRUE (host.pumpUntil ([] { return countChildProcesses() > 0; }, std::chrono::seconds (10)));
                host.pumpFor (std::chrono::milliseconds (100));
                gui->destroy (plugin.plugin());
            }
        }

        EXPECT_EQ (dlopen (builtModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped after load " << load;
        EXPECT_EQ (countEntries ("/proc/self/task"), threads) << load;
        EXPECT_EQ (countEntries ("/proc/self/fd"), fds) << load;
        EXPECT_EQ (countChildProcesses(), 0u) << load;
    }
}
#endif

} // namespace
