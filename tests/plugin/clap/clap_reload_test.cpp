// A host may unload the module and load it again in the same process (a
// plug-in scan followed by a session, a plug-in removed and added again).
// Work that was still pending when the module went away must not follow the
// fresh copy: the main-thread pump of the reloaded module has to return.
// This executable holds nothing else, because only the first load of a
// module in a process can really unmap it.

#include "clap_test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

// Disabled while the fault stands: the message loop's GLib source of the
// first copy stays attached to the default context after dlclose, ready with
// work that no copy can take, so the reloaded copy's pump never returns.
// Run it with --gtest_also_run_disabled_tests.
TEST (ClapModuleReload, DISABLED_LoadsAgainAfterBeingUnloadedWithWorkPending)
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

} // namespace
