// What only the GLib variant of the message loop does: its work is a source of
// GLib's default main context, beside the sources of GTK and WebKitGTK.
#include "choc/gui/choc_MessageLoop.h"
#include "message_loop_test_fixture.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace ml = choc::messageloop;

using GLibMessageLoopTest = MessageLoopTest;

// Posted work, timers and GLib's own sources share the default main context:
// they all run on the message thread, and work posted around a GLib source
// keeps its order with it.
TEST_F (GLibMessageLoopTest, GLibSourcesRunOnTheMessageThreadInTheOrderTheyBecomeReady)
{
    std::vector<std::string> order;
    bool glibSourceOnMessageThread = false;

    ml::postMessage ([&] { order.push_back ("first post"); });

    auto* source = g_timeout_source_new (0);
    auto callback = +[] (gpointer data) -> gboolean
    {
        auto& args = *static_cast<std::pair<std::vector<std::string>*, bool*>*> (data);
        args.first->push_back ("glib");
        *args.second = ml::callerIsOnMessageThread();
        return G_SOURCE_REMOVE;
    };
    std::pair<std::vector<std::string>*, bool*> args { &order, &glibSourceOnMessageThread };
    g_source_set_callback (source, callback, &args, nullptr);
    g_source_attach (source, g_main_context_default());
    g_source_unref (source);

    ml::postMessage ([&] { order.push_back ("second post"); });
    std::this_thread::sleep_for (2ms);

    EXPECT_EQ (ml::dispatchPendingMessages(), 2u);   // counts posted work, not GLib's sources
    EXPECT_EQ (order, (std::vector<std::string> { "first post", "glib", "second post" }));
    EXPECT_TRUE (glibSourceOnMessageThread);
}
