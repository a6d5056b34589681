// What only the plug-in's own message loop (without GLib) promises: a host
// that iterates GLib's default main context on its main thread, as GTK hosts
// do, never runs our work; only our own dispatch does.
#include "choc/gui/choc_MessageLoop.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
namespace ml = choc::messageloop;

TEST (PosixMessageLoopTest, AHostsGLibLoopNeverRunsOurWork)
{
    ml::initialise();
    ml::clearPendingMessages();

    int posted = 0, timerCalls = 0;
    ml::postMessage ([&] { ++posted; });
    ml::Timer timer (0, [&] { ++timerCalls; return true; });
    std::this_thread::sleep_for (2ms);

    auto* context = g_main_context_default();

    for (int i = 0; i < 20; ++i)
        g_main_context_iteration (context, FALSE);

    EXPECT_EQ (posted, 0);
    EXPECT_EQ (timerCalls, 0);

    EXPECT_EQ (ml::dispatchPendingMessages(), 2u);
    EXPECT_EQ (posted, 1);
    EXPECT_EQ (timerCalls, 1);
}
