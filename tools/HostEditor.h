#pragma once

// The command-line host's editor window: the plug-in's GUI ("x11",
// embedded) inside a top-level X11 window of the host's own, as a desktop
// host shows a plug-in's editor. The window follows the editor's size, and
// the editor follows the window when the user resizes it.
//
// Threads: the host's main thread only.

#include "view/x11/orlo_X11HostWindow.h"

#include <clap/clap.h>

#include <memory>
#include <string>

namespace pentamor::tools
{

class HostEditor
{
public:
    /// Creates the plug-in's editor, makes a window of its size with the
    /// title and places the editor in it. Throws std::runtime_error with a
    /// one-line message when the plug-in has no GUI for X11 windows, refuses
    /// one, or no X display can be opened.
    HostEditor (const clap_plugin_t&, const std::string& title);

    /// Destroys the plug-in's editor, then the window.
    ~HostEditor();

    HostEditor (const HostEditor&) = delete;
    HostEditor& operator= (const HostEditor&) = delete;

    /// Handles the window's events. False once the user closed the window.
    bool processEvents();

    /// Writes what the window shows as a PNG file; returns its size. Throws
    /// std::runtime_error when it cannot.
    std::pair<uint32_t, uint32_t> writeScreenshot (const std::string& path);

private:
    const clap_plugin_t& plugin;
    const clap_plugin_gui_t* gui = nullptr;
    std::unique_ptr<orlo::X11HostWindow> window;
    uint32_t width = 0, height = 0;
};

} // namespace pentamor::tools
