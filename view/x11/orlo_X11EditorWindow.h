#pragma once

// The editor's native window on Linux: an undecorated GTK window that holds
// one widget (the web view's) and is placed inside a host's X11 window.
//
// Hosts on Linux hand a plug-in the XID of a window of their own and speak no
// XEmbed, so a GtkPlug never maps there. Instead this window is realized as a
// hidden top-level GTK window and then reparented into the host's window,
// where GTK shows it, resizes it and places its pop-ups as usual.
//
//   orlo::X11EditorWindow window (webView.getViewHandle());
//   window.setParent (hostXID);
//   window.setSize (800, 640);     // the host's physical pixels
//   window.show();
//
// The host may destroy its window before it asks the plug-in to destroy the
// editor. The X server then destroys this window with it; GTK notices and
// would destroy the window's content too. This window takes its widget out
// first, so the widget lives on unparented, and forgets the dead GTK window:
// nothing later touches a stale window, and a later setParent builds a fresh
// one. While any editor window exists, X errors on GTK's display (such as
// those about windows that a host destroyed) are dropped instead of ending
// the process, as GDK would do with them.
//
// A click anywhere in the editor gives it the keyboard focus (a window inside
// a host's window otherwise gets keys only while the pointer is over it).
//
// Two implementations share this header: orlo_X11EditorWindow.cpp is the
// GTK window itself (in the editor program), and
// orlo_X11EditorWindowRemote.cpp is the plug-in's side of one in the editor
// process, made for a remote web view's handle. Its calls return at once
// and take effect later; getWindowID() and wasOrphaned() answer what the
// editor process last reported, and a window id that names no window is
// accepted and changes nothing.
//
// Threads: everything here runs on the message thread, the one thread that
// runs GTK (the host's main thread). Nothing allocates or blocks beyond what
// GTK and Xlib do.

#include <cstdint>

namespace orlo
{

class X11EditorWindow
{
public:
    /// Makes the GTK window (realized, hidden, undecorated) and puts the
    /// widget into it. `gtkWidget` is a GtkWidget*, as a web view's
    /// getViewHandle() gives it; the window takes a reference to it, so the
    /// caller may drop its own at any time. With no widget, or when GTK can
    /// open no display, the window is not valid and every call answers false.
    /// [message thread]
    explicit X11EditorWindow (void* gtkWidget);

    /// Takes the widget out and destroys the GTK window, unless the host's
    /// window already took it; then drops the reference to the widget.
    /// [message thread]
    ~X11EditorWindow();

    X11EditorWindow (const X11EditorWindow&) = delete;
    X11EditorWindow& operator= (const X11EditorWindow&) = delete;

    /// True while a widget and a display exist. Stays true after the host's
    /// window was destroyed: setParent can place the widget again.
    /// [message thread]
    bool isValid() const;

    /// Places the window at (0, 0) inside the host's window `hostWindow` (an
    /// X11 window id) and keeps its size and visibility. Answers false when
    /// the window is not valid or `hostWindow` names no window on GTK's
    /// display (nothing changes then). May be called again with another
    /// parent. [message thread]
    bool setParent (unsigned long hostWindow);

    /// Sets the size in the host's physical pixels (GTK's scale factor is
    /// taken out: with GDK_SCALE=2 the widget gets half as many logical
    /// pixels). Kept for a later parent. False when not valid or either side
    /// is 0. [message thread]
    bool setSize (uint32_t physicalWidth, uint32_t physicalHeight);

    /// Zooms the content, when it is a web view, so that one of its page's
    /// CSS pixels covers `scale` physical pixels (GTK's own scale factor is
    /// taken out). Kept for a later parent. False when not valid or the
    /// scale is not a positive number. [message thread]
    bool setContentScale (double scale);

    /// Shows or hides the window inside its parent. Kept for a later parent;
    /// nothing is mapped before setParent. False when not valid.
    /// [message thread]
    bool show();
    bool hide();

    /// The X11 id of the GTK window while it is inside a live host window,
    /// else 0. [message thread]
    unsigned long getWindowID() const;

    /// True once the host's window was destroyed under this window (and no
    /// later setParent succeeded). [message thread]
    bool wasOrphaned() const;

    /// Processes pending GTK and X events without blocking, until none is
    /// left. For tests and hosts that drive GLib's default context by hand.
    /// [message thread]
    static void dispatchPendingEvents();

    struct Native;

private:
    Native* native = nullptr;
};

} // namespace orlo
