/*
 * Places GTK widgets inside real X11 host windows and checks the outcome from outside, mostly by
 * counting coloured pixels in screenshots of the host. The editor's GTK side and the host have to
 * be served in turn, so tests change something and then call pumpUntil, which dispatches both
 * until a screenshot, window ID or focus check holds or time runs out. The cases cover size,
 * visibility, change of parent, loss of the host window, several editors at once, and keyboard
 * focus. Calls are made in varying orders on purpose, since size and visibility may be set before,
 * between or after parents.
 */
#include "view/x11/orlo_X11EditorWindow.h"
#include "view/x11/orlo_X11HostWindow.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace
{
// The two colours must differ, because the screenshot checks tell host from editor by exact pixel
// value alone.
constexpr uint32_t hostColour = 0x102040;
constexpr uint32_t editorColour = 0x30c060;

/// A widget that fills itself with one colour and, when asked, redraws on
/// every frame (so GTK keeps sending requests for its window).
GtkWidget* makeColourWidget (bool redrawEveryFrame = false)
{
    auto widget = gtk_drawing_area_new();

    g_signal_connect (widget, "draw", G_CALLBACK (+[] (GtkWidget*, cairo_t* cr, gpointer) -> gboolean
    {
        // Cairo takes channels from 0 to 1, so each byte is shifted out and divided by 255:
        // 0x30c060 gives 48, 192 and 96 over 255.
        cairo_set_source_rgb (cr, ((editorColour >> 16) & 0xff) / 255.0,
                              ((editorColour >> 8) & 0xff) / 255.0, (editorColour & 0xff) / 255.0);
        cairo_paint (cr);
        // TRUE ends the draw signal here, so no later handler paints over the colour.
        return TRUE;
    }), nullptr);

    if (redrawEveryFrame)
        gtk_widget_add_tick_callback (widget, +[] (GtkWidget* w, GdkFrameClock*, gpointer) -> gboolean
        {
            gtk_widget_queue_draw (w);
            return G_SOURCE_CONTINUE;
        }, nullptr, nullptr);

    // The new widget still has GTK's floating reference, which whoever takes the widget has to
    // sink.
    return widget;
}

/// Runs GTK and the host's connection until the condition holds.
bool pumpUntil (orlo::X11HostWindow& host, const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds (5))
{
    auto end = std::chrono::steady_clock::now() + limit;

    for (;;)
    {
        orlo::X11EditorWindow::dispatchPendingEvents();
        host.processEvents();

        // Tested before the deadline, so the condition is checked at least once even with a limit
        // of zero.
        if (condition())
            return true;

        if (std::chrono::steady_clock::now() > end)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

// The condition never holds, so this runs for the whole duration. It suits checks that something
// does not happen, where there is no event to wait for. A duration of 0 still gives both sides one
// turn.
void pumpFor (orlo::X11HostWindow& host, std::chrono::milliseconds duration)
{
    pumpUntil (host, [] { return false; }, duration);
}

/// True when the host's screenshot shows the editor's colour exactly over
/// (0, 0, w, h) and the host's own background right of and below it.
bool showsEditor (orlo::X11HostWindow& host, uint32_t w, uint32_t h)
{
    auto image = host.capture();

    // The host must be larger both ways, or there would be no background strip to check and the
    // unsigned subtractions below could wrap.
    if (! image || image->width <= w || image->height <= h)
        return false;

    // The three areas cover each pixel once. For a 120 x 80 editor in a 320 x 240 host they are
    // 9600 editor pixels, 200 x 240 = 48000 to the right and 120 x 160 = 19200 below, together
    // 76800. An editor one pixel too large or too small therefore fails.
    return image->countPixels (editorColour, 0, 0, w, h) == w * h
            && image->countPixels (hostColour, w, 0, image->width - w, image->height) == (image->width - w) * image->height
            && image->countPixels (hostColour, 0, h, w, image->height - h) == w * (image->height - h);
}

bool showsOnlyHost (orlo::X11HostWindow& host)
{
    auto image = host.capture();
    return image && image->countPixels (hostColour, 0, 0, image->width, image->height) == image->width * image->height;
}

struct X11EditorWindowTest : ::testing::Test
{
    // The host member is already constructed when this runs, so its validity can be checked here.
    // A failed assertion keeps the test body from running.
    void SetUp() override
    {
        ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "run under cmake/run-under-xvfb.sh";
        ASSERT_TRUE (gtk_init_check (nullptr, nullptr));
        ASSERT_TRUE (host.isValid());
    }

    // GoogleTest makes a new fixture for each test, so each gets its own host. It outlives the
    // editors, which are locals of the test bodies.
    orlo::X11HostWindow host { 320, 240, "host", hostColour };
};

TEST_F (X11EditorWindowTest, EmbedsTheWidgetAtTheHostWindowsOrigin)
{
    orlo::X11EditorWindow editor (makeColourWidget());
    ASSERT_TRUE (editor.isValid());
    EXPECT_EQ (editor.getWindowID(), 0u);

    EXPECT_TRUE (editor.setSize (120, 80));
    EXPECT_TRUE (editor.show());
    pumpFor (host, std::chrono::milliseconds (100));
    EXPECT_TRUE (showsOnlyHost (host)) << "nothing is mapped before a parent is set";

    ASSERT_TRUE (editor.setParent (host.getWindowID()));
    EXPECT_NE (editor.getWindowID(), 0u);
    EXPECT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 120, 80); }));

    std::string error;
    auto path = ::testing::TempDir() + "x11-editor-window.png";
    ASSERT_TRUE (host.capture()->writePNG (path, error)) << error;
}

// The sizes grow, shrink below the first size and end on an odd one, so both newly covered and
// newly uncovered host pixels are checked.
TEST_F (X11EditorWindowTest, ResizesInPhysicalPixels)
{
    orlo::X11EditorWindow editor (makeColourWidget());
    editor.setSize (100, 60);
    ASSERT_TRUE (editor.setParent (host.getWindowID()));
    editor.show();
    ASSERT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 100, 60); }));

    for (auto [w, h] : { std::pair { 250u, 180u }, { 40u, 30u }, { 301u, 201u } })
    {
        EXPECT_TRUE (editor.setSize (w, h));
        // An odd size cannot be shown exactly at GTK scale 2: the window then
        // covers it with the next even size.
        auto scale = gdk_window_get_scale_factor (gdk_get_default_root_window());
        // Rounds up to a multiple of the scale: at scale 2, 301 becomes (301 + 1) / 2 * 2 = 302
        // and 250 stays 250; at scale 1 nothing changes.
        auto shownW = (w + scale - 1) / scale * scale, shownH = (h + scale - 1) / scale * scale;
        EXPECT_TRUE (pumpUntil (host, [&] { return showsEditor (host, shownW, shownH); })) << w << " x " << h;
    }

    EXPECT_FALSE (editor.setSize (0, 10));
}

TEST_F (X11EditorWindowTest, HidesAndShowsInsideTheHostWindow)
{
    orlo::X11EditorWindow editor (makeColourWidget());
    editor.setSize (100, 100);
    ASSERT_TRUE (editor.setParent (host.getWindowID()));
    EXPECT_TRUE (pumpUntil (host, [&] { return showsOnlyHost (host); })) << "hidden until shown";

    editor.show();
    EXPECT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 100, 100); }));
    editor.hide();
    EXPECT_TRUE (pumpUntil (host, [&] { return showsOnlyHost (host); }));
    editor.show();
    EXPECT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 100, 100); }));
}

TEST_F (X11EditorWindowTest, MovesToAnotherParent)
{
    orlo::X11HostWindow secondHost { 200, 200, "second host", hostColour, 400, 0 };
    orlo::X11EditorWindow editor (makeColourWidget());
    editor.setSize (50, 50);
    // Shown before there is any parent, so the visible state has to carry over into setParent.
    editor.show();
    ASSERT_TRUE (editor.setParent (host.getWindowID()));
    ASSERT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 50, 50); }));

    ASSERT_TRUE (editor.setParent (secondHost.getWindowID()));
    // Both halves must hold in the same turn: the editor is in the new host and has left no pixels
    // in the old one.
    EXPECT_TRUE (pumpUntil (secondHost, [&] { return showsEditor (secondHost, 50, 50) && showsOnlyHost (host); }));
}

TEST_F (X11EditorWindowTest, RefusesAParentThatIsNoWindow)
{
    orlo::X11EditorWindow editor (makeColourWidget());
    EXPECT_FALSE (editor.setParent (0));
    EXPECT_FALSE (editor.setParent (0x7ffffff0));   // no such window
    EXPECT_EQ (editor.getWindowID(), 0u);
    // The refused parents must leave the editor usable, so a real window is still accepted
    // afterwards.
    EXPECT_TRUE (editor.setParent (host.getWindowID()));

    orlo::X11EditorWindow noWidget (nullptr);
    EXPECT_FALSE (noWidget.isValid());
    EXPECT_FALSE (noWidget.setParent (host.getWindowID()));
    EXPECT_FALSE (noWidget.setSize (10, 10));
    EXPECT_FALSE (noWidget.show());
}

TEST_F (X11EditorWindowTest, SurvivesTheHostDestroyingItsWindowFirst)
{
    auto widget = makeColourWidget (true);
    // Sinking the floating reference makes it the test's own, which keeps the widget alive after
    // the editor is gone so that its count can be read at the end.
    g_object_ref_sink (widget);     // the caller's own reference, like a web view's

    {
        orlo::X11EditorWindow editor (widget);
        editor.setSize (120, 80);
        editor.show();
        ASSERT_TRUE (editor.setParent (host.getWindowID()));
        ASSERT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 120, 80); }));

        // Keep requests for the editor's window in flight while it dies.
        auto oldHostWindow = host.getWindowID();
        host.destroy();
        EXPECT_FALSE (editor.setSize (0, 0));
        EXPECT_TRUE (editor.setSize (150, 90));
        pumpUntil (host, [&] { return editor.wasOrphaned(); });
        EXPECT_TRUE (editor.wasOrphaned());
        EXPECT_EQ (editor.getWindowID(), 0u);
        // The widget must outlast the window that held it and be left without a parent, as GTK
        // only lets a widget without one be added to a container.
        EXPECT_FALSE (gtk_widget_in_destruction (widget));
        EXPECT_EQ (gtk_widget_get_parent (widget), nullptr);

        // Calls after the host's window went are harmless.
        EXPECT_TRUE (editor.setSize (200, 100));
        EXPECT_TRUE (editor.hide());
        EXPECT_TRUE (editor.show());
        EXPECT_FALSE (editor.setParent (oldHostWindow));

        // The same editor can be placed again, in a new window.
        orlo::X11HostWindow newHost { 320, 240, "new host", hostColour };
        ASSERT_TRUE (editor.setParent (newHost.getWindowID()));
        EXPECT_FALSE (editor.wasOrphaned());
        // The size and visibility come from the calls made while the editor had no window: 200 x
        // 100 and shown.
        EXPECT_TRUE (pumpUntil (newHost, [&] { return showsEditor (newHost, 200, 100); }));

        // And the new host destroys its window too, then the editor goes.
        newHost.destroy();
        pumpUntil (newHost, [&] { return editor.wasOrphaned(); });
        EXPECT_TRUE (editor.wasOrphaned());
    }

    EXPECT_EQ (G_OBJECT (widget)->ref_count, 1u) << "the editor window released its reference";
    g_object_unref (widget);
}

TEST_F (X11EditorWindowTest, SurvivesHostWindowsDestroyedAtAnyMoment)
{
    // Host windows that go while the editor is being resized, redrawn,
    // shown or hidden, before or after it was ever drawn.
    orlo::X11EditorWindow editor (makeColourWidget (true));
    editor.show();

    // The delay and both conditions depend only on round % 6, so 24 rounds run six different
    // sequences four times. Round 4, for example, sets 64 x 40, pumps for 16 ms, hides, loses its
    // host, then resizes to 90 x 50 and shows again.
    for (int round = 0; round < 24; ++round)
    {
        orlo::X11HostWindow roundHost { 200, 150, "host", hostColour, 0, 300 };
        ASSERT_TRUE (editor.setParent (roundHost.getWindowID()));
        editor.setSize (60 + (uint32_t) round, 40);
        pumpFor (roundHost, std::chrono::milliseconds (round % 6 * 4));

        if (round % 3 == 1)
            editor.hide();

        roundHost.destroy();

        if (round % 2 == 0)
            editor.setSize (90, 50);

        // Undoes the hide above, so each round starts with the editor set to be shown.
        if (round % 3 == 1)
            editor.show();

        // The loss must be noticed before the next round gives the same editor a new parent.
        ASSERT_TRUE (pumpUntil (roundHost, [&] { return editor.wasOrphaned(); })) << round;
    }
}

TEST_F (X11EditorWindowTest, DestroyingTheEditorLeavesTheHostWindow)
{
    {
        orlo::X11EditorWindow editor (makeColourWidget (true));
        editor.setSize (120, 80);
        editor.show();
        ASSERT_TRUE (editor.setParent (host.getWindowID()));
        ASSERT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 120, 80); }));
    }

    EXPECT_TRUE (pumpUntil (host, [&] { return showsOnlyHost (host); }));
    EXPECT_TRUE (host.isValid());
}

TEST_F (X11EditorWindowTest, SeveralEditorsInSeveralHostWindows)
{
    std::vector<std::unique_ptr<orlo::X11HostWindow>> hosts;
    std::vector<std::unique_ptr<orlo::X11EditorWindow>> editors;

    for (uint32_t i = 0; i < 4; ++i)
    {
        hosts.push_back (std::make_unique<orlo::X11HostWindow> (200, 150, "host", hostColour, 400 + 210 * (int) i, 300));
        editors.push_back (std::make_unique<orlo::X11EditorWindow> (makeColourWidget()));
        editors.back()->setSize (40 + 20 * i, 30 + 10 * i);
        editors.back()->show();
        ASSERT_TRUE (editors.back()->setParent (hosts.back()->getWindowID()));
    }

    // Checked only after all four are placed, so the editors exist side by side. Their sizes
    // differ (40 x 30, 60 x 40, 80 x 50, 100 x 60), so a mix-up between them would show.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE (pumpUntil (*hosts[i], [&] { return showsEditor (*hosts[i], 40 + 20 * i, 30 + 10 * i); })) << i;
}

TEST_F (X11EditorWindowTest, AClickGivesTheEditorTheKeyboardFocus)
{
    orlo::X11EditorWindow editor (makeColourWidget());
    editor.setSize (120, 80);
    editor.show();
    ASSERT_TRUE (editor.setParent (host.getWindowID()));
    ASSERT_TRUE (pumpUntil (host, [&] { return showsEditor (host, 120, 80); }));
    EXPECT_NE (host.getFocusWindow(), editor.getWindowID());

    ASSERT_TRUE (host.click (30, 30));
    EXPECT_TRUE (pumpUntil (host, [&] { return host.getFocusWindow() == editor.getWindowID(); }));
}

/// A window manager (openbox) on the display while it lives, when the test
/// run asks for one (PENTAMOR_TEST_WINDOW_MANAGER); else nothing.
struct WindowManager
{
    WindowManager()
    {
        if (std::getenv ("PENTAMOR_TEST_WINDOW_MANAGER") == nullptr)
            return;

        process = fork();

        if (process == 0)
        {
            execlp ("openbox", "openbox", "--sm-disable", (char*) nullptr);
            // Reached only when execlp fails. _exit ends the child without running the exit
            // handlers or flushing the stdio buffers it copied from the test process.
            _exit (127);
        }

        // Ready once it has announced itself on the root window.
        auto display = XOpenDisplay (nullptr);
        auto supportingCheck = XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False);

        // Waits at most about 200 x 25 ms = 5 s; running stays false if the announcement never
        // comes.
        for (int i = 0; i < 200 && ! running; ++i)
        {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, remaining = 0;
            unsigned char* data = nullptr;

            // A missing property also returns Success, with no items, so the item count is what
            // shows that a window manager is there.
            if (XGetWindowProperty (display, DefaultRootWindow (display), supportingCheck, 0, 1, False,
                                    AnyPropertyType, &type, &format, &items, &remaining, &data) == Success && items > 0)
                running = true;

            if (data != nullptr)
                XFree (data);

            std::this_thread::sleep_for (std::chrono::milliseconds (25));
        }

        XCloseDisplay (display);
    }

    ~WindowManager()
    {
        // The value is 0 when no window manager was asked for and -1 when fork failed. Passed to
        // kill, these would signal the whole process group or every process it may reach.
        if (process > 0)
        {
            kill (process, SIGTERM);
            // Collects the ended child so that it does not stay behind as a zombie.
            waitpid (process, nullptr, 0);
        }
    }

    pid_t process = 0;
    bool running = false;
};

TEST_F (X11EditorWindowTest, KeysReachTheEditorAfterAClick)
{
    WindowManager windowManager;

    // Without the environment variable the test still runs, on a display where this object started
    // no window manager.
    if (windowManager.process > 0)
    {
        ASSERT_TRUE (windowManager.running) << "openbox did not start (bash scripts/setup.sh installs it)";
    }

    orlo::X11HostWindow managedHost { 320, 240, "managed host", hostColour, 100, 100 };
    auto entry = gtk_entry_new();
    orlo::X11EditorWindow editor (entry);
    editor.setSize (200, 40);
    editor.show();
    ASSERT_TRUE (editor.setParent (managedHost.getWindowID()));
    pumpFor (managedHost, std::chrono::milliseconds (300));

    // Keys typed before the click go elsewhere; after it, to the editor,
    // wherever the pointer is.
    managedHost.typeText ("no");
    ASSERT_TRUE (managedHost.click (20, 20));
    EXPECT_TRUE (pumpUntil (managedHost, [&] { return managedHost.getFocusWindow() == editor.getWindowID(); }));
    // With the root window as destination the coordinates are absolute, so the pointer goes to
    // (1000, 900), away from the editor. Keys that still arrive must come through the focus and
    // not the pointer's position.
    XWarpPointer (GDK_DISPLAY_XDISPLAY (gdk_display_get_default()), 0, gdk_x11_get_default_root_xwindow(), 0, 0, 0, 0, 1000, 900);
    pumpFor (managedHost, std::chrono::milliseconds (100));
    ASSERT_TRUE (managedHost.typeText ("keys reach it"));
    // The exact comparison also proves that the "no" typed before the click never reached the
    // entry.
    EXPECT_TRUE (pumpUntil (managedHost, [&] { return std::string (gtk_entry_get_text (GTK_ENTRY (entry))) == "keys reach it"; }))
        << "the entry has \"" << gtk_entry_get_text (GTK_ENTRY (entry)) << "\"";
}

} // namespace
