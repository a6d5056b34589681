#pragma once

// The CLAP GUI extension ("clap.gui") of the plug-in and the editor it makes.
//
// The editor is an orlo::PatchWebView, a view of the patch shown in a web
// view. On Linux the host's window is an X11 window: the extension offers the
// "x11" window API, embedded only (no floating windows), and places the web
// view's widget in that window through an orlo::X11EditorWindow. The editor
// keeps its size in unscaled units; the host may set a scale factor, and
// every size the host sees or gives is in its own (scaled) pixels:
//
//   get_size = editor size × scale          (400 × 320 at scale 2: 800 × 640)
//   set_size(w, h) stores w ÷ scale, h ÷ scale and sizes the window to the
//   stored size × scale                     (1000 × 700 at scale 2: 500 × 350)
//
// each product rounded as (uint32) (int64) (v × f + 0.5).
//
// Ownership: the implementation object holds the ViewHolder from the GUI's
// create call to its destroy call; the holder owns the editor and its window.
// Threads: every entry runs on the host's main thread, the message thread.

#include <clap/clap.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace orlo
{
    struct Patch;
    struct PatchWebView;
    class X11EditorWindow;
}

namespace orlo::plugin::clap::detail
{

/// The editor while it exists (between the GUI create and destroy calls).
struct ViewHolder
{
    /// Makes the editor for the patch, sized from the manifest's default
    /// view (the current renderer's manifest, else the last load's), with
    /// the host's scale when one was set. The editor's window is made here
    /// too, but shows nothing before setParent. [message thread]
    ViewHolder (orlo::Patch&, std::optional<double> scale);

    /// Takes the window out of the host's window, then destroys the editor
    /// (which leaves the patch under the renderer's lock). [message thread]
    ~ViewHolder();

    ViewHolder (ViewHolder&&) noexcept;
    ViewHolder& operator= (ViewHolder&&) noexcept;

    /// Sets the scale; sizes shown do not change until the next
    /// updateNativeViewSize.
    void setScale (double);

    /// The editor's size in the host's pixels.
    uint32_t getScaledWidth() const;
    uint32_t getScaledHeight() const;

    /// Stores a size given in the host's pixels (divided by the scale).
    void setScaledSize (uint32_t width, uint32_t height);

    /// Places the editor's window inside the host's X11 window and shows it.
    /// False when the web view has no native part or the window id names no
    /// window. [message thread]
    bool setParent (unsigned long x11Window);

    /// Sizes the editor's window to the editor's size × scale and zooms the
    /// page by the scale. Always true.
    bool updateNativeViewSize();

    /// The editor's window, when the web view has a native part.
    orlo::X11EditorWindow* getNativeWindow() const     { return nativeWindow.get(); }

    std::unique_ptr<orlo::PatchWebView> view;
    std::optional<double> scale;

private:
    std::unique_ptr<orlo::X11EditorWindow> nativeWindow;
};

/// A size times a factor, rounded to the nearest pixel as the host expects:
/// (uint32) (int64) (value × factor + 0.5).
uint32_t scaleSize (uint32_t value, double factor) noexcept;

/// Fills the 15 entries of the GUI table. [main thread]
void fillGuiExtension (clap_plugin_gui_t&) noexcept;

} // namespace orlo::plugin::clap::detail
