// The editor window through Pentamor.clap loaded by dlopen, in X11 windows
// that the test makes as a host does, on a private X server: the GUI table,
// sizes and scale, the editor's own pixels in the host's window, its life
// (destroy, create again, several at once, a host window destroyed first),
// parameters moving between the page and the host, and an editor process
// that is killed or stopped while the host goes on.

#include "clap_test_host.h"

#include "tests/support/editor_page_check.h"
#include "view/x11/orlo_X11HostWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace
{
using namespace clap_test;
using namespace std::chrono_literals;

// A host whose process runs GTK 4 before it loads the plug-in, as a GTK 4
// host does, when PENTAMOR_TEST_HOST_GTK4 is 1 (GTK 3 cannot share such a
// process: the editor must live in a process of its own).
struct Gtk4Host : ::testing::Environment
{
    void SetUp() override
    {
        auto wanted = std::getenv ("PENTAMOR_TEST_HOST_GTK4");

        if (wanted == nullptr || std::strcmp (wanted, "1") != 0)
            return;

        auto gtk = dlopen ("libgtk-4.so.1", RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE (gtk, nullptr) << dlerror();
        auto init = reinterpret_cast<int (*)()> (dlsym (gtk, "gtk_init_check"));
        ASSERT_NE (init, nullptr);
        ASSERT_TRUE (init()) << "GTK 4 could not start";
    }
};

[[maybe_unused]] auto* const gtk4Host = ::testing::AddGlobalTestEnvironment (new Gtk4Host);

constexpr uint32_t hostColour = 0xff00ff;
constexpr uint32_t kneeCurveColour = 0xa7d5d0;   // the knee control's curve
constexpr clap_id gainID = 2, kneeID = 3;

using Size = std::pair<uint32_t, uint32_t>;

/// One host window with one plug-in instance and its GUI table.
struct EditorHost
{
    explicit EditorHost (const Module& module, uint32_t width = 800, uint32_t height = 640, int x = 0, int y = 0,
                         HostOptions options = {})
        : window (width, height, "host", hostColour, x, y), host (options), plugin (module, host)
    {
        gui = plugin.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    }

    const clap_plugin_t* p() const      { return plugin.plugin(); }

    /// Runs the host's main thread (the plug-in's timers drive the editor)
    /// and the window's events until the condition holds.
    bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s)
    {
        return host.pumpUntil ([&] { window.processEvents(); return condition(); }, limit);
    }

    void pumpFor (std::chrono::milliseconds duration)    { pumpUntil ([] { return false; }, duration); }

    bool setParent (unsigned long id, const char* api = CLAP_WINDOW_API_X11)
    {
        clap_window_t parent {};
        parent.api = api;
        parent.x11 = id;
        return gui->set_parent (p(), &parent);
    }

    bool openEditor()
    {
        return gui->create (p(), CLAP_WINDOW_API_X11, false)
                && setParent (window.getWindowID())
                && gui->show (p());
    }

    std::optional<Size> getSize() const
    {
        uint32_t w = 0, h = 0;
        return gui->get_size (p(), &w, &h) ? std::optional<Size> (Size { w, h }) : std::nullopt;
    }

    /// The editor's page, not a blank window or an error text: over the
    /// editor's area the host's colour is gone, most pixels are the page's
    /// dark background, and the knee control draws its curve where the page
    /// puts it (scaled with the editor).
    bool showsEditorPage (Size size)
    {
        auto image = window.capture();

        if (! image)
            return false;

        auto [w, h] = size;
        auto dark = [&] (uint32_t x, uint32_t y, uint32_t cw, uint32_t ch)
        {
            return image->countPixels (0x101214, x, y, cw, ch, 0x0c);
        };

        auto noHost = image->countPixels (hostColour, 0, 0, w, h, 8) == 0;
        auto mostlyBackground = dark (0, 0, w, h) > w * h * 6 / 10;
        auto knee = image->countPixels (kneeCurveColour, w * 178 / 400, h * 210 / 320, w * 44 / 400, h * 69 / 320, 0x18);
        return noHost && mostlyBackground && knee >= 20;
    }

    bool showsOnlyHost()
    {
        auto image = window.capture();
        return image && image->countPixels (hostColour, 0, 0, image->width, image->height, 8) == image->width * image->height;
    }

    /// The pixels of the gain control's box at 400 × 320.
    std::vector<uint32_t> gainControlPixels()
    {
        std::vector<uint32_t> pixels;

        if (auto image = window.capture())
            for (uint32_t y = 212; y < 276; ++y)
                for (uint32_t x = 124; x < 164; ++x)
                    pixels.push_back (image->at (x, y));

        return pixels;
    }

    orlo::X11HostWindow window;
    Host host;
    Instance plugin;
    const clap_plugin_gui_t* gui = nullptr;
};

struct ClapGui : ::testing::Test
{
    Module module { builtModulePath() };
};

/// Tests that look at the editor page itself.
struct ClapEditorPage : ClapGui
{
    void SetUp() override
    {
        static const bool placeholder = pentamor::test::moduleEmbedsPlaceholderPage (builtModulePath());
        PENTAMOR_REQUIRE_EDITOR_PAGE (placeholder);
    }
};

//==============================================================================
TEST_F (ClapGui, OffersTheX11WindowApiEmbeddedOnly)
{
    EditorHost h (module);

    struct Case { const char* api; bool floating; bool supported; };

    for (auto c : { Case { "x11", false, true }, Case { "x11", true, false }, Case { "cocoa", false, false },
                    Case { "win32", false, false }, Case { "X11", false, false }, Case { "", false, false },
                    Case { nullptr, false, false } })
        EXPECT_EQ (h.gui->is_api_supported (h.p(), c.api, c.floating), c.supported) << (c.api ? c.api : "null") << c.floating;

    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE (h.gui->get_preferred_api (h.p(), &api, &floating));
    EXPECT_STREQ (api, "x11");
    EXPECT_FALSE (floating);

    // Before init every entry answers as a plug-in without an editor.
    Host otherHost;
    Instance uninitialised (module, otherHost, false);
    auto p = uninitialised.plugin();
    auto gui = uninitialised.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    ASSERT_NE (gui, nullptr);
    EXPECT_FALSE (gui->is_api_supported (p, "x11", false));
    EXPECT_FALSE (gui->get_preferred_api (p, &api, &floating));
    EXPECT_FALSE (gui->create (p, "x11", false));
    EXPECT_FALSE (gui->show (p));
    uint32_t w = 1, hgt = 1;
    EXPECT_FALSE (gui->get_size (p, &w, &hgt));
    gui->destroy (p);
}

TEST_F (ClapGui, SizesAndScaleAsTheHostSeesThem)
{
    EditorHost h (module, 1200, 900);
    auto window = h.window.getWindowID();

    // No editor yet: nothing answers true, and outputs stay as they were.
    uint32_t w = 7, hgt = 9;
    EXPECT_FALSE (h.gui->get_size (h.p(), &w, &hgt));
    EXPECT_EQ (Size (w, hgt), Size (7, 9));
    EXPECT_FALSE (h.gui->can_resize (h.p()));
    EXPECT_FALSE (h.gui->set_size (h.p(), 100, 100));
    EXPECT_FALSE (h.setParent (window));
    EXPECT_FALSE (h.gui->set_scale (h.p(), 2.0)) << "kept for the editors to come";
    h.gui->destroy (h.p());

    // An editor starts from the scale set before it.
    ASSERT_TRUE (h.gui->create (h.p(), CLAP_WINDOW_API_X11, false));
    EXPECT_EQ (h.getSize(), Size (800, 640));
    EXPECT_TRUE (h.gui->can_resize (h.p()));
    EXPECT_TRUE (h.gui->set_scale (h.p(), 1.0));
    EXPECT_EQ (h.getSize(), Size (400, 320));

    ASSERT_TRUE (h.setParent (window));
    EXPECT_TRUE (h.gui->show (h.p()));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.window.getChildWindowSize() == Size (400, 320); }));

    // A new scale changes the answer, not the window, until the next size.
    EXPECT_TRUE (h.gui->set_scale (h.p(), 2.0));
    EXPECT_EQ (h.getSize(), Size (800, 640));
    h.pumpFor (50ms);
    EXPECT_EQ (h.window.getChildWindowSize(), Size (400, 320));

    EXPECT_TRUE (h.gui->set_size (h.p(), 1000, 700));   // stores 500 × 350
    EXPECT_EQ (h.getSize(), Size (1000, 700));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.window.getChildWindowSize() == Size (1000, 700); }));

    EXPECT_TRUE (h.gui->set_scale (h.p(), 1.5));
    EXPECT_EQ (h.getSize(), Size (750, 525));
    EXPECT_TRUE (h.gui->set_size (h.p(), 301, 301));     // stores 201 × 201
    EXPECT_EQ (h.getSize(), Size (302, 302));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.window.getChildWindowSize() == Size (302, 302); }));

    // Scales that are no positive number are refused and change nothing.
    for (auto bad : { 0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN() })
        EXPECT_FALSE (h.gui->set_scale (h.p(), bad)) << bad;

    EXPECT_EQ (h.getSize(), Size (302, 302));

    clap_gui_resize_hints_t hints {};
    EXPECT_FALSE (h.gui->get_resize_hints (h.p(), &hints));
    w = 123, hgt = 456;
    EXPECT_FALSE (h.gui->adjust_size (h.p(), &w, &hgt));
    EXPECT_EQ (Size (w, hgt), Size (123, 456));
    EXPECT_FALSE (h.gui->set_transient (h.p(), nullptr));
    h.gui->suggest_title (h.p(), "title");

    // A parent of another api, none, or a window id that names no window.
    EXPECT_FALSE (h.setParent (window, CLAP_WINDOW_API_COCOA));
    EXPECT_FALSE (h.gui->set_parent (h.p(), nullptr));
    // A window id that names no window changes nothing: refused at once by
    // an editor in the host's process, and accepted by one in an editor
    // process (which cannot be asked without waiting), which then stays
    // where it is.
    auto child = h.window.getChildWindow();
    ASSERT_NE (child, 0ul);
    h.setParent (0x7ffffff0);
    h.pumpFor (200ms);
    EXPECT_EQ (h.window.getChildWindow(), child);

    h.gui->destroy (h.p());
    EXPECT_FALSE (h.getSize());
    h.gui->destroy (h.p());
}

TEST_F (ClapEditorPage, ShowsTheEditorsOwnPixelsInTheHostsWindow)
{
    EditorHost h (module);
    ASSERT_TRUE (h.plugin.activate (48000, 32, 512));
    ASSERT_TRUE (h.openEditor());
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));

    std::string error;
    ASSERT_TRUE (h.window.capture()->writePNG (::testing::TempDir() + "pentamor-editor.png", error)) << error;

    // A click in the editor gives it the keyboard focus.
    EXPECT_NE (h.window.getFocusWindow(), h.window.getChildWindow());
    ASSERT_TRUE (h.window.click (60, 150));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.window.getFocusWindow() == h.window.getChildWindow(); }));

    EXPECT_TRUE (h.gui->hide (h.p()));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsOnlyHost(); }));
    EXPECT_TRUE (h.gui->show (h.p()));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));

    // At scale 2 the page fills the larger window, scaled with it.
    EXPECT_TRUE (h.gui->set_scale (h.p(), 2.0));
    EXPECT_TRUE (h.gui->set_size (h.p(), 800, 640));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 800, 640 }); }));

    h.gui->destroy (h.p());
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsOnlyHost(); }));
}

TEST_F (ClapEditorPage, DestroyedAndCreatedAgainOrReplaced)
{
    EditorHost h (module);

    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE (h.openEditor());
        EXPECT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); })) << round;
        h.gui->destroy (h.p());
        EXPECT_TRUE (h.pumpUntil ([&] { return h.showsOnlyHost(); })) << round;
    }

    // A second create replaces the editor: the new one waits for its parent.
    ASSERT_TRUE (h.openEditor());
    ASSERT_TRUE (h.gui->create (h.p(), CLAP_WINDOW_API_X11, false));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsOnlyHost(); }));
    ASSERT_TRUE (h.setParent (h.window.getWindowID()));
    EXPECT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));
    h.gui->destroy (h.p());
}

TEST_F (ClapEditorPage, SeveralInstancesAtOnce)
{
    std::vector<std::unique_ptr<EditorHost>> hosts;

    for (int i = 0; i < 3; ++i)
    {
        hosts.push_back (std::make_unique<EditorHost> (module, 420, 340, 420 * i, 0));
        ASSERT_TRUE (hosts.back()->openEditor());
    }

    for (auto& h : hosts)
        EXPECT_TRUE (h->pumpUntil ([&]
        {
            for (auto& other : hosts)
                other->host.pump();

            return h->showsEditorPage ({ 400, 320 });
        }));

    for (auto& h : hosts)
        h->gui->destroy (h->p());
}

TEST_F (ClapEditorPage, AHostThatDestroysItsWindowFirst)
{
    EditorHost h (module);
    ASSERT_TRUE (h.openEditor());
    ASSERT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));

    h.window.destroy();
    h.pumpFor (200ms);
    EXPECT_TRUE (h.gui->set_size (h.p(), 500, 400));
    EXPECT_TRUE (h.gui->hide (h.p()));
    EXPECT_TRUE (h.gui->show (h.p()));

    // The same editor goes into the host's next window.
    orlo::X11HostWindow next (800, 640, "next", hostColour);
    ASSERT_TRUE (h.setParent (next.getWindowID()));
    EXPECT_TRUE (h.host.pumpUntil ([&] { next.processEvents(); return next.getChildWindowSize() == Size (500, 400); }, 10s));
    h.gui->destroy (h.p());

    // And a new editor opens there as usual.
    ASSERT_TRUE (h.gui->create (h.p(), CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE (h.setParent (next.getWindowID()));
    EXPECT_TRUE (h.host.pumpUntil ([&]
    {
        next.processEvents();
        auto image = next.capture();
        return image && image->countPixels (kneeCurveColour, 178, 210, 44, 69, 0x18) >= 20;
    }, 15s));
    h.gui->destroy (h.p());
}

//==============================================================================
// The editor channel is served through the host's posix-fd-support where it
// offers it (the host's poll wakes the plug-in), else by the timer alone.
struct ClapEditorChannel : ClapEditorPage, ::testing::WithParamInterface<bool> {};

TEST_P (ClapEditorChannel, APageChangeReachesTheHost)
{
    const bool hostPollsFds = GetParam();
    HostOptions options;
    options.posixFdSupport = hostPollsFds;
    EditorHost h (module, 800, 640, 0, 0, options);
    ASSERT_TRUE (h.plugin.activate (48000, 32, 512));
    ASSERT_TRUE (h.plugin.startProcessing());
    ASSERT_TRUE (h.openEditor());
    ASSERT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));

    // With the extension, the channel's socket is registered for reading
    // (an editor in the host's process has no channel).
    auto fds = h.host.fds();

    if (hostPollsFds && PENTAMOR_EDITOR_PROCESS)
    {
        ASSERT_EQ (fds.size(), 1u);
        EXPECT_NE (fds.front().second & CLAP_POSIX_FD_READ, 0u);
        EXPECT_GT (h.host.fdCallbacks(), 0u);
    }
    else
    {
        EXPECT_TRUE (fds.empty());
        EXPECT_EQ (h.host.fdCallbacks(), 0u);
    }

    auto fdCallsBeforeDrag = h.host.fdCallbacks();

    // The user drags the gain control up.
    ASSERT_TRUE (h.window.drag (144, 250, 144, 200));

    StereoBlock block (512);
    std::vector<std::string> events;

    EXPECT_TRUE (h.pumpUntil ([&]
    {
        block.outEvents.clear();
        h.plugin.process (block, 512);

        for (auto& e : block.outEvents.describe())
            events.push_back (e);

        return ! events.empty() && events.back().rfind ("gesture_end", 0) == 0;
    })) << ::testing::PrintToString (events);

    ASSERT_GE (events.size(), 3u);
    EXPECT_EQ (events.front(), "gesture_begin@0 2");
    EXPECT_EQ (events.back(), "gesture_end@0 2");
    EXPECT_EQ (events[1].rfind ("param_value@0 2=", 0), 0u) << events[1];

    auto gain = h.plugin.paramValue (gainID);
    ASSERT_TRUE (gain);
    EXPECT_GT (*gain, 0.5) << "dragging up raises the gain";

    if (hostPollsFds && PENTAMOR_EDITOR_PROCESS)
    {
        EXPECT_GT (h.host.fdCallbacks(), fdCallsBeforeDrag) << "the drag's messages woke the host's poll";
    }

    h.gui->destroy (h.p());
}

INSTANTIATE_TEST_SUITE_P (HostPoll, ClapEditorChannel, ::testing::Bool(),
                          [] (auto& info) { return info.param ? "WithPosixFdSupport" : "WithoutPosixFdSupport"; });

// Instances share the module's one editor channel: the oldest whose host
// polls fds registers its socket; when that instance goes, it unregisters
// the socket first and the next one registers it; the channel keeps working.
TEST_F (ClapEditorPage, TheChannelsSocketPassesToTheNextInstanceWhenItsOwnerGoes)
{
    if (! PENTAMOR_EDITOR_PROCESS)
        GTEST_SKIP() << "the editor runs in the host's process: there is no channel";

    HostOptions withoutFds;
    withoutFds.posixFdSupport = false;
    EditorHost noPoll (module, 420, 340, 0, 0, withoutFds);

    // The first instance that can register it, made so that its host outlives it.
    orlo::X11HostWindow firstWindow (420, 340, "first", hostColour, 420, 0);
    Host firstHost;
    std::optional<Instance> first;
    first.emplace (module, firstHost);
    firstHost.attach (first->plugin());
    auto firstGui = first->extension<clap_plugin_gui_t> (CLAP_EXT_GUI);

    EditorHost second (module, 420, 340, 840, 0);
    ASSERT_TRUE (second.plugin.activate (48000, 32, 512));
    ASSERT_TRUE (second.plugin.startProcessing());

    ASSERT_TRUE (noPoll.openEditor());
    clap_window_t parent {};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = firstWindow.getWindowID();
    ASSERT_TRUE (firstGui->create (first->plugin(), CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE (firstGui->set_parent (first->plugin(), &parent));
    ASSERT_TRUE (firstGui->show (first->plugin()));
    ASSERT_TRUE (second.openEditor());

    auto pumpAll = [&] (auto condition)
    {
        return second.pumpUntil ([&]
        {
            noPoll.host.pump();
            firstHost.pump();
            firstWindow.processEvents();
            return condition();
        });
    };

    EXPECT_TRUE (pumpAll ([&] { return second.showsEditorPage ({ 400, 320 }); }));
    ASSERT_EQ (firstHost.fds().size(), 1u);
    auto socket = firstHost.fds().front().first;
    EXPECT_TRUE (second.host.fds().empty());
    EXPECT_TRUE (noPoll.host.fds().empty());

    firstGui->destroy (first->plugin());
    firstHost.clearCalls();
    first.reset();
    EXPECT_EQ (firstHost.callNames ("fd."), (std::vector<std::string> { "fd.unregister(" + std::to_string (socket) + ")" }));
    EXPECT_TRUE (firstHost.fds().empty());

    ASSERT_EQ (second.host.fds().size(), 1u);
    EXPECT_EQ (second.host.fds().front().first, socket);

    // The channel still carries the remaining editors' messages, now woken
    // by the second host's poll: a drag on its page reaches its host.
    auto fdCalls = second.host.fdCallbacks();
    ASSERT_TRUE (second.window.drag (144, 250, 144, 200));
    StereoBlock block (512);
    bool ended = false;

    EXPECT_TRUE (pumpAll ([&]
    {
        block.outEvents.clear();
        second.plugin.process (block, 512);

        for (auto& e : block.outEvents.describe())
            ended = ended || e.rfind ("gesture_end", 0) == 0;

        return ended;
    }));
    EXPECT_GT (second.host.fdCallbacks(), fdCalls);

    second.gui->destroy (second.p());
    noPoll.gui->destroy (noPoll.p());
}

TEST_F (ClapEditorPage, AHostValueMovesThePagesControl)
{
    EditorHost h (module);
    ASSERT_TRUE (h.plugin.activate (48000, 32, 512));
    ASSERT_TRUE (h.plugin.startProcessing());
    ASSERT_TRUE (h.openEditor());
    ASSERT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));
    h.pumpFor (300ms);
    auto before = h.gainControlPixels();

    StereoBlock block (512);
    block.inEvents.addParamValue (0, gainID, 18.0);
    block.inEvents.addParamValue (0, kneeID, -12.0);
    h.plugin.process (block, 512);
    EXPECT_TRUE (block.outEvents.describe().empty()) << "the host's own values are not sent back";

    EXPECT_TRUE (h.pumpUntil ([&] { return h.gainControlPixels() != before; }));
    h.gui->destroy (h.p());
}

//==============================================================================
/// The editor processes of this (host) process: its children whose first
/// argument is "pentamor-editor" (none when the editor lives in the host's
/// process). One that has been let go may still be ending.
std::vector<pid_t> editorProcesses()
{
    std::vector<pid_t> found;

    for (auto& entry : std::filesystem::directory_iterator ("/proc"))
    {
        std::ifstream stat (entry.path() / "stat"), cmdline (entry.path() / "cmdline");
        std::string line, program;

        if (! std::getline (stat, line) || ! std::getline (cmdline, program, '\0'))
            continue;

        auto close = line.rfind (')');

        if (close == std::string::npos || close + 4 >= line.size() || line[close + 2] == 'Z')
            continue;

        if (program == "pentamor-editor" && std::atol (line.c_str() + close + 4) == getpid())
            found.push_back (static_cast<pid_t> (std::atol (line.c_str())));
    }

    return found;
}

/// An audio thread that renders a tone through the plug-in and moves the
/// gain now and then, until it is stopped.
struct AudioThread
{
    explicit AudioThread (Instance& plugin) : thread ([this, &plugin]
    {
        StereoBlock block (512);

        for (uint32_t f = 0; f < 512; ++f)
            block.inL[f] = block.inR[f] = 0.9f * std::sin (0.07f * static_cast<float> (f));

        if (! plugin.startProcessing())
            ++errors;

        for (uint32_t n = 0; ! stop.load(); ++n)
        {
            block.inEvents.clear();
            block.outEvents.clear();

            if (n % 20 == 0)
            {
                auto gain = -static_cast<double> (n / 20 % 24);
                block.inEvents.addParamValue (0, gainID, gain);
                lastGain.store (gain);
            }

            if (plugin.process (block, 512) == CLAP_PROCESS_ERROR)
                ++errors;

            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        plugin.stopProcessing();
    })
    {
    }

    ~AudioThread()
    {
        stop = true;
        thread.join();
    }

    std::atomic<bool> stop { false };
    std::atomic<uint32_t> blocks { 0 }, errors { 0 };
    std::atomic<double> lastGain { 1.0 };
    std::thread thread;
};

// The editor process killed, stopped and continued, or stopped for good,
// while the editor is open and audio runs on its own thread: the host's calls
// (its main-thread pump, the GUI calls, state save and load) never block,
// audio goes on, parameters follow the host, and then the same editor (once
// continued) or the next one made shows the editor page again.
TEST_F (ClapEditorPage, AKilledOrStoppedEditorProcessLeavesTheHostWorking)
{
    enum class Fault { kill, stopThenContinue, stopForGood };

    for (auto fault : { Fault::kill, Fault::stopThenContinue, Fault::stopForGood })
    {
        SCOPED_TRACE (fault == Fault::kill ? "SIGKILL" : fault == Fault::stopThenContinue ? "SIGSTOP, SIGCONT" : "SIGSTOP");
        EditorHost h (module);
        ASSERT_TRUE (h.plugin.activate (48000, 32, 512));
        AudioThread audio (h.plugin);
        ASSERT_TRUE (h.openEditor());
        ASSERT_TRUE (h.pumpUntil ([&] { return h.showsEditorPage ({ 400, 320 }); }));

        // Another instance's editor, open all along, keeps the process in use.
        EditorHost other (module, 420, 340, 820, 0);
        ASSERT_TRUE (other.openEditor());
        ASSERT_TRUE (other.pumpUntil ([&] { h.host.pump(); return other.showsEditorPage ({ 400, 320 }); }));

        // Those of editors before these have ended.
        EXPECT_TRUE (h.pumpUntil ([&] { return editorProcesses().size() <= 1; }, 10s));
        auto processes = editorProcesses();

        if (processes.empty())
            GTEST_SKIP() << "the editor lives in the host's process";

        auto pid = processes.front();

        ASSERT_EQ (kill (pid, fault == Fault::kill ? SIGKILL : SIGSTOP), 0);

        // Long enough for a stopped process to be known as one that no
        // longer answers: its last ping may go out up to a second after the
        // stop and is given 4 s, so 5 s at most, with room for a busy machine.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds (7);
        auto longest = std::chrono::steady_clock::duration();
        auto blocksAtTheFault = audio.blocks.load();
        int round = 0;

        auto timed = [&] (const std::function<void()>& call)
        {
            auto start = std::chrono::steady_clock::now();
            call();
            longest = std::max (longest, std::chrono::steady_clock::now() - start);
        };

        while (std::chrono::steady_clock::now() < end)
        {
            timed ([&] { h.host.pump(); h.window.processEvents(); other.host.pump(); });

            if (++round % 100 == 0)
            {
                timed ([&] { h.gui->hide (h.p()); h.gui->show (h.p()); h.gui->set_size (h.p(), 400, 320); });
                auto knee = -1.0 - static_cast<double> (round / 100 % 15);
                auto text = R"({"parameters": [{"name": "kneeParam", "value": )" + std::to_string (knee) + "}], \"values\": {}}";
                std::string state;
                timed ([&] { EXPECT_TRUE (h.plugin.loadStateText (text)); });
                EXPECT_EQ (h.plugin.paramValue (kneeID), knee);
                timed ([&] { state = h.plugin.saveStateText(); });
                EXPECT_NE (state.find ("kneeParam"), std::string::npos) << state;
            }

            std::this_thread::sleep_for (1ms);
        }

        EXPECT_LT (longest, 2s) << "the longest call of the host's main thread: it never waits for the editor";
        EXPECT_GT (audio.blocks.load(), blocksAtTheFault + 100) << "audio went on";
        EXPECT_EQ (audio.errors.load(), 0u);
        EXPECT_TRUE (h.pumpUntil ([&] { return h.plugin.paramValue (gainID) == audio.lastGain.load(); }, 5s))
            << "the host's values reach the plug-in's parameters";

        if (fault == Fault::stopThenContinue)
        {
            ASSERT_EQ (kill (pid, SIGCONT), 0);
            // The same editor follows the host again (a stopped one keeps its
            // last pixels, but could not resize).
            EXPECT_TRUE (h.gui->set_size (h.p(), 500, 400));
            EXPECT_TRUE (h.pumpUntil ([&] { other.host.pump(); return h.window.getChildWindowSize() == Size (500, 400); }))
                << "the same editor";
            EXPECT_TRUE (h.gui->set_size (h.p(), 400, 320));
            EXPECT_TRUE (h.pumpUntil ([&] { other.host.pump(); return h.window.getChildWindowSize() == Size (400, 320); }));
            EXPECT_TRUE (h.pumpUntil ([&] { other.host.pump(); return h.showsEditorPage ({ 400, 320 }); }));
            EXPECT_TRUE (other.pumpUntil ([&] { h.host.pump(); return other.showsEditorPage ({ 400, 320 }); })) << "the other editor";
            EXPECT_EQ (editorProcesses(), std::vector<pid_t> { pid });
        }

        h.gui->destroy (h.p());
        ASSERT_TRUE (h.openEditor());
        // (A stopped process's windows keep their last pixels: it must be
        // gone before the page seen is the next editor's.)
        EXPECT_TRUE (h.pumpUntil ([&]
        {
            other.host.pump();
            auto processesNow = editorProcesses();
            bool oldOneGone = std::find (processesNow.begin(), processesNow.end(), pid) == processesNow.end();
            return (fault == Fault::stopThenContinue || oldOneGone) && h.showsEditorPage ({ 400, 320 });
        })) << "the next editor";

        if (fault != Fault::stopThenContinue)
        {
            EXPECT_TRUE (h.pumpUntil ([&] { auto now = editorProcesses(); return now.size() == 1 && now.front() != pid; }, 10s))
                << "a fresh process, and the old one ended";
        }

        // The other instance's next editor too.
        other.gui->destroy (other.p());
        ASSERT_TRUE (other.openEditor());
        EXPECT_TRUE (other.pumpUntil ([&] { h.host.pump(); return other.showsEditorPage ({ 400, 320 }); }));

        other.gui->destroy (other.p());
        h.gui->destroy (h.p());
    }
}

} // namespace
