#include "view/x11/orlo_X11EditorWindow.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include <algorithm>

namespace orlo
{

namespace
{
//==============================================================================
// X errors about windows that a host destroyed.
//
// GDK ends the process on any X error that no GDK error trap covers. When a
// host destroys its window, the editor's windows die with it, and until GDK
// has read the destroy notification it goes on sending requests for them (it
// paints them on every frame). Their errors arrive later, often inside one of
// GDK's own short traps, which covers only its own requests: so a handler of
// ours in front of GDK's would never see them. Instead, while any editor
// window exists, one GDK trap stays open: every X error on GTK's display is
// then taken by GDK and dropped instead of ending the host. The last editor
// window waits for the server's answers before it closes that trap.

uint32_t numOpenTrapUsers = 0;

void openLongTrap()
{
    if (numOpenTrapUsers++ == 0)
        gdk_x11_display_error_trap_push (gdk_display_get_default());
}

void closeLongTrap()
{
    if (--numOpenTrapUsers == 0)
    {
        auto display = gdk_display_get_default();
        XSync (GDK_DISPLAY_XDISPLAY (display), False);
        gdk_x11_display_error_trap_pop_ignored (display);
    }
}

/// A GDK error trap around requests whose failure matters to us.
struct ErrorTrap
{
    ErrorTrap()  : display (gdk_display_get_default())
    {
        gdk_x11_display_error_trap_push (display);
    }

    ~ErrorTrap()
    {
        if (display != nullptr)
            gdk_x11_display_error_trap_pop_ignored (display);
    }

    /// Ends the trap; waits for the server and answers the X error code of
    /// the first failed request inside the trap, or 0.
    int end()
    {
        auto error = gdk_x11_display_error_trap_pop (display);
        display = nullptr;
        return error;
    }

    ErrorTrap (const ErrorTrap&) = delete;
    ErrorTrap& operator= (const ErrorTrap&) = delete;

    GdkDisplay* display;
};

bool openDisplay()
{
    // gtk_init_check is safe to call again; it answers false without a display.
    static const bool ok = gtk_init_check (nullptr, nullptr)
                            && GDK_IS_X11_DISPLAY (gdk_display_get_default());
    return ok;
}

} // namespace

//==============================================================================
struct X11EditorWindow::Native
{
    GtkWidget* content = nullptr;       // our reference
    GtkWidget* window = nullptr;        // null until placed, and after the host's window took it
    GtkWidget* deadWindow = nullptr;    // a window the host's took, until it is destroyed
    guint deadWindowIdleSource = 0;
    GtkGesture* clickGesture = nullptr;
    unsigned long parent = 0;
    uint32_t width = 0, height = 0;     // physical pixels; 0 until set
    double contentScale = 1.0;
    bool visible = false;
    bool orphaned = false;
    bool destroyingWindow = false;

    ~Native()
    {
        destroyWindow();

        if (content != nullptr)
            g_object_unref (content);
    }

    GdkDisplay* getDisplay() const      { return gdk_display_get_default(); }
    Display* getXDisplay() const        { return GDK_DISPLAY_XDISPLAY (getDisplay()); }

    bool parentExists (unsigned long id) const
    {
        XWindowAttributes attributes {};
        ErrorTrap trap;
        auto status = XGetWindowAttributes (getXDisplay(), id, &attributes);
        return trap.end() == 0 && status != 0;
    }

    void makeWindow()
    {
        window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated (GTK_WINDOW (window), FALSE);
        gtk_window_set_skip_taskbar_hint (GTK_WINDOW (window), TRUE);
        gtk_window_set_skip_pager_hint (GTK_WINDOW (window), TRUE);
        gtk_container_add (GTK_CONTAINER (window), content);
        g_signal_connect (window, "destroy", G_CALLBACK (windowDestroyed), this);

        // A capture-phase gesture sees every press before the web view does,
        // and leaves the press to it.
        clickGesture = gtk_gesture_multi_press_new (window);
        gtk_gesture_single_set_button (GTK_GESTURE_SINGLE (clickGesture), 0);
        gtk_event_controller_set_propagation_phase (GTK_EVENT_CONTROLLER (clickGesture), GTK_PHASE_CAPTURE);
        g_signal_connect (clickGesture, "pressed", G_CALLBACK (windowPressed), this);

        applySize();
        gtk_widget_show (content);
        gtk_widget_realize (window);

        if (auto gdkWindow = gtk_widget_get_window (window))
        {
            gdk_window_add_filter (gdkWindow, filterWindowEvents, this);

            // No window manager manages a window inside a host's window, so
            // no compositor ever tells it that a frame was drawn: GDK must
            // not wait for that before it paints the next frame.
            gdk_x11_window_set_frame_sync_enabled (gdkWindow, FALSE);
        }
    }

    void destroyWindow()
    {
        destroyDeadWindow();

        if (window == nullptr)
            return;

        destroyingWindow = true;
        releaseGesture();

        if (auto gdkWindow = gtk_widget_get_window (window))
            gdk_window_remove_filter (gdkWindow, filterWindowEvents, this);

        if (gtk_widget_get_parent (content) == window)
            gtk_container_remove (GTK_CONTAINER (window), content);

        gtk_widget_destroy (window);
        destroyingWindow = false;
        window = nullptr;
    }

    /// Destroys an empty GTK window whose X window the host destroyed. GDK
    /// still takes it for alive; the errors of its requests for it are
    /// dropped by the long trap.
    void destroyDeadWindow()
    {
        if (deadWindowIdleSource != 0)
        {
            g_source_remove (deadWindowIdleSource);
            deadWindowIdleSource = 0;
        }

        if (deadWindow != nullptr)
        {
            destroyingWindow = true;
            gtk_widget_destroy (deadWindow);
            destroyingWindow = false;
            deadWindow = nullptr;
        }
    }

    /// The host destroyed its window, and ours with it: takes the content
    /// out while GTK still has a window for it (so nothing of it is destroyed
    /// or left half torn down), and lets the empty window go soon after.
    void hostWindowDestroyed()
    {
        releaseGesture();

        if (gtk_widget_get_parent (content) == window)
            gtk_container_remove (GTK_CONTAINER (window), content);

        if (auto gdkWindow = gtk_widget_get_window (window))
            gdk_window_remove_filter (gdkWindow, filterWindowEvents, this);

        deadWindow = window;
        window = nullptr;
        parent = 0;
        orphaned = true;

        deadWindowIdleSource = g_idle_add (+[] (gpointer userData) -> gboolean
        {
            auto& self = *static_cast<Native*> (userData);
            self.deadWindowIdleSource = 0;
            self.destroyDeadWindow();
            return G_SOURCE_REMOVE;
        }, this);
    }

    static GdkFilterReturn filterWindowEvents (GdkXEvent* xevent, GdkEvent*, gpointer userData)
    {
        auto& self = *static_cast<Native*> (userData);
        auto& event = *static_cast<XEvent*> (xevent);

        if (event.type == DestroyNotify && self.window != nullptr && ! self.destroyingWindow
             && event.xdestroywindow.window == self.getXID())
        {
            self.hostWindowDestroyed();
            return GDK_FILTER_REMOVE;
        }

        return GDK_FILTER_CONTINUE;
    }

    void releaseGesture()
    {
        if (clickGesture != nullptr)
        {
            g_object_unref (clickGesture);
            clickGesture = nullptr;
        }
    }

    ::Window getXID() const
    {
        if (window == nullptr)
            return 0;

        auto gdkWindow = gtk_widget_get_window (window);
        return gdkWindow != nullptr ? GDK_WINDOW_XID (gdkWindow) : 0;
    }

    int getScaleFactor() const
    {
        if (window != nullptr)
            if (auto gdkWindow = gtk_widget_get_window (window))
                return std::max (1, gdk_window_get_scale_factor (gdkWindow));

        return std::max (1, gdk_monitor_get_scale_factor (gdk_display_get_monitor (getDisplay(), 0)));
    }

    void applySize()
    {
        if (window == nullptr || width == 0 || height == 0)
            return;

        auto scale = (uint32_t) getScaleFactor();
        auto w = (int) std::max (1u, (width + scale - 1) / scale);
        auto h = (int) std::max (1u, (height + scale - 1) / scale);

        gtk_window_set_default_size (GTK_WINDOW (window), w, h);
        gtk_window_resize (GTK_WINDOW (window), w, h);
    }

    void applyContentScale()
    {
        if (WEBKIT_IS_WEB_VIEW (content))
        {
            auto zoom = contentScale / getScaleFactor();

            if (webkit_web_view_get_zoom_level (WEBKIT_WEB_VIEW (content)) != zoom)
                webkit_web_view_set_zoom_level (WEBKIT_WEB_VIEW (content), zoom);
        }
    }

    void applyVisibility()
    {
        if (window == nullptr || parent == 0)
            return;

        if (visible)
        {
            gtk_widget_show (window);
            gtk_window_move (GTK_WINDOW (window), 0, 0);
        }
        else
        {
            gtk_widget_hide (window);
        }
    }

    bool reparentInto (unsigned long newParent)
    {
        auto xDisplay = getXDisplay();
        auto xid = getXID();

        if (xid == 0)
            return false;

        ErrorTrap trap;
        XReparentWindow (xDisplay, xid, newParent, 0, 0);
        return trap.end() == 0;
    }

    static void windowDestroyed (GtkWidget* widget, gpointer userData)
    {
        auto& self = *static_cast<Native*> (userData);

        if (self.destroyingWindow)
            return;

        // Destroyed by someone else without a destroy notification first:
        // save the content before GTK destroys the window's children.
        if (widget == self.window)
        {
            self.releaseGesture();

            if (gtk_widget_get_parent (self.content) == widget)
                gtk_container_remove (GTK_CONTAINER (widget), self.content);

            self.window = nullptr;
            self.parent = 0;
            self.orphaned = true;
        }
        else if (widget == self.deadWindow)
        {
            self.deadWindow = nullptr;
        }
    }

    static void windowPressed (GtkGestureMultiPress*, gint, gdouble, gdouble, gpointer userData)
    {
        auto& self = *static_cast<Native*> (userData);

        if (auto xid = self.getXID())
            XSetInputFocus (self.getXDisplay(), xid, RevertToParent, CurrentTime);

        if (! gtk_widget_has_focus (self.content))
            gtk_widget_grab_focus (self.content);
    }
};

//==============================================================================
X11EditorWindow::X11EditorWindow (void* gtkWidget)
{
    if (gtkWidget == nullptr || ! GTK_IS_WIDGET (gtkWidget) || ! openDisplay())
        return;

    openLongTrap();
    native = new Native();
    native->content = GTK_WIDGET (gtkWidget);
    g_object_ref_sink (native->content);
}

X11EditorWindow::~X11EditorWindow()
{
    if (native != nullptr)
    {
        delete native;
        closeLongTrap();
    }
}

bool X11EditorWindow::isValid() const
{
    return native != nullptr;
}

bool X11EditorWindow::setParent (unsigned long hostWindow)
{
    if (native == nullptr || hostWindow == 0 || ! native->parentExists (hostWindow))
        return false;

    if (native->window == nullptr)
        native->makeWindow();

    if (! native->reparentInto (hostWindow))
        return false;

    native->parent = hostWindow;
    native->orphaned = false;
    native->applySize();
    native->applyContentScale();
    native->applyVisibility();
    return true;
}

bool X11EditorWindow::setSize (uint32_t physicalWidth, uint32_t physicalHeight)
{
    if (native == nullptr || physicalWidth == 0 || physicalHeight == 0)
        return false;

    native->width = physicalWidth;
    native->height = physicalHeight;
    native->applySize();
    return true;
}

bool X11EditorWindow::setContentScale (double scale)
{
    if (native == nullptr || ! std::isfinite (scale) || scale <= 0)
        return false;

    native->contentScale = scale;
    native->applyContentScale();
    return true;
}

bool X11EditorWindow::show()
{
    if (native == nullptr)
        return false;

    native->visible = true;
    native->applyVisibility();
    return true;
}

bool X11EditorWindow::hide()
{
    if (native == nullptr)
        return false;

    native->visible = false;
    native->applyVisibility();
    return true;
}

unsigned long X11EditorWindow::getWindowID() const
{
    return native != nullptr && native->parent != 0 ? native->getXID() : 0;
}

bool X11EditorWindow::wasOrphaned() const
{
    return native != nullptr && native->orphaned;
}

void X11EditorWindow::dispatchPendingEvents()
{
    if (! openDisplay())
        return;

    gdk_display_flush (gdk_display_get_default());

    while (g_main_context_iteration (nullptr, FALSE))
    {}
}

} // namespace orlo
