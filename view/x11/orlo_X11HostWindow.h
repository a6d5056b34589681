#pragma once

// The host's side of an embedded editor on Linux: a plain X11 top-level
// window, made with Xlib on a connection of its own, as a host application
// makes the window it hands to a plug-in's GUI. Our command-line host and the
// tests use it to open an editor, take screenshots of what it shows and write
// them as PNG files.
//
//   orlo::X11HostWindow host (400, 320, "Pentamor");
//   gui->set_parent (plugin, clap_window { "x11", host.getWindowID() });
//   while (host.processEvents()) ...;      // until the user closes it
//   host.capture()->writePNG ("shot.png");
//
// Threads: one thread at a time (a connection of its own, so that thread need
// not be GTK's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlo
{

class X11HostWindow
{
public:
    /// What a window shows, as 0xRRGGBB pixels, row by row.
    struct Image
    {
        uint32_t width = 0, height = 0;
        std::vector<uint32_t> pixels;

        uint32_t at (uint32_t x, uint32_t y) const     { return pixels[(size_t) y * width + x]; }

        /// How many pixels in the rectangle match the colour within a tolerance
        /// per channel (the rectangle is clipped to the image).
        uint32_t countPixels (uint32_t colour, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                              uint32_t tolerance = 0) const;

        /// Writes an 8-bit RGB PNG file. On failure answers false and says why.
        bool writePNG (const std::string& path, std::string& error) const;
    };

    /// Opens a connection to the display that DISPLAY names and makes a
    /// top-level window of that size at (x, y) on the screen, filled with the
    /// background colour (0xRRGGBB), mapped and ready when the constructor
    /// returns. Without a display the window is not valid and every call
    /// answers false, 0 or nothing.
    X11HostWindow (uint32_t width, uint32_t height, const std::string& title,
                   uint32_t backgroundColour = 0x101820, int x = 0, int y = 0);

    /// Destroys the window (unless destroy() did) and closes the connection.
    ~X11HostWindow();

    X11HostWindow (const X11HostWindow&) = delete;
    X11HostWindow& operator= (const X11HostWindow&) = delete;

    bool isValid() const;

    /// The window's X11 id (what a plug-in's GUI gets as its parent); 0 when
    /// not valid or destroyed.
    unsigned long getWindowID() const;

    /// The window's size as the server last reported it (0 × 0 when not
    /// valid).
    std::pair<uint32_t, uint32_t> getSize() const;

    /// Resizes the window (in pixels) and waits until the server has done it.
    bool setSize (uint32_t width, uint32_t height);

    /// Destroys the window now, with everything inside it, as a host that
    /// closes its window before it destroys the plug-in's editor.
    void destroy();

    /// Handles the connection's pending events without waiting. Answers false
    /// once the user asked to close the window (the window manager's delete
    /// message), or when the window does not exist.
    bool processEvents();

    /// A copy of what the window shows, embedded windows included; nothing
    /// when not valid. Waits for the server, not for the editor to draw.
    std::optional<Image> capture() const;

    /// The first window inside this one (an embedded editor's), or 0.
    unsigned long getChildWindow() const;

    /// The size of the first window inside this one, or nothing when there
    /// is none.
    std::optional<std::pair<uint32_t, uint32_t>> getChildWindowSize() const;

    /// The window that has the keyboard focus on this display (0 when none or
    /// not valid).
    unsigned long getFocusWindow() const;

    /// Presses and releases the first mouse button at (x, y) inside the
    /// window, as the user would (through the XTEST extension). False when
    /// the extension or the window is missing.
    bool click (int x, int y);

    /// Types the text's letters, digits and spaces on the keyboard (through
    /// XTEST), to whichever window has the focus. False when the extension
    /// or the window is missing.
    bool typeText (const std::string&);

    /// Presses the first mouse button at (x, y), moves to (toX, toY) in
    /// steps and releases it there, as the user drags a control.
    bool drag (int x, int y, int toX, int toY);

    struct Native;

private:
    std::unique_ptr<Native> native;
};

} // namespace orlo
