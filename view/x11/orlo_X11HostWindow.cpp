/*
 * Opens a top-level X11 window on its own Xlib connection, sends it fake mouse and keyboard input,
 * and reads its pixels back to count them or save them as PNG. The constructor leaves the native
 * part unset when it cannot make a window, so the calls test for that, or for a window id of 0,
 * before they touch Xlib. Events leave the queue in one loop, waitForEvent, which hands each one
 * to handle before testing it, so a close request is noted even while another call waits for
 * something else. Nothing runs in the background: events stay queued until a call enters that
 * loop.
 */
#include "view/x11/orlo_X11HostWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>

namespace orlo
{

// Owns the connection and the window on it. The window may go first, through destroy(), while the
// connection stays open until this object is deleted.
struct X11HostWindow::Native
{
    Display* display = nullptr;
    ::Window window = 0;
    Atom deleteWindowMessage = 0;
    // Set by the constructor and setSize, and updated by handle from ConfigureNotify events.
    uint32_t width = 0, height = 0;
    // Latches: once set it is not cleared, so processEvents keeps answering false after one close
    // request.
    bool closeRequested = false;

    ~Native()
    {
        destroyWindow();

        if (display != nullptr)
            XCloseDisplay (display);
    }

    // Zeroing the id makes a second call do nothing, so destroy() followed by the destructor
    // destroys the window once. XDestroyWindow takes all windows inside it along, an embedded
    // editor's included.
    void destroyWindow()
    {
        if (display != nullptr && window != 0)
        {
            XDestroyWindow (display, window);
            // Waits until the server has carried the request out, so the window is really gone
            // when this returns.
            XSync (display, False);
            window = 0;
        }
    }

    void handle (const XEvent& event)
    {
        if (event.type == ClientMessage && event.xclient.window == window
             && (Atom) event.xclient.data.l[0] == deleteWindowMessage)
            closeRequested = true;

        if (event.type == ConfigureNotify && event.xconfigure.window == window)
        {
            width = (uint32_t) event.xconfigure.width;
            height = (uint32_t) event.xconfigure.height;
        }
    }

    /// True when the server has the XTest extension that fakes input.
    bool hasXTest() const
    {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        return XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor);
    }

    /// A point of the window in root-window coordinates.
    std::pair<int, int> toRoot (int x, int y) const
    {
        // XTest positions the pointer on the screen, not in a window. Asking the server on each
        // call keeps the result right after the window has moved.
        int rootX = 0, rootY = 0;
        ::Window child = 0;
        XTranslateCoordinates (display, window, RootWindow (display, DefaultScreen (display)), x, y, &rootX, &rootY, &child);
        return { rootX, rootY };
    }

    /// Handles events until one satisfies the condition or the time is up.
    bool waitForEvent (const std::function<bool (const XEvent&)>& condition, std::chrono::milliseconds timeLimit)
    {
        // A steady clock, so a change of the system time cannot stretch or cut the wait.
        auto end = std::chrono::steady_clock::now() + timeLimit;

        for (;;)
        {
            // The queue must be empty before the poll below: events that Xlib has already read no
            // longer make the socket readable, so poll would sleep past them. XPending also
            // flushes requests not yet sent, whose replies or events may be the ones awaited.
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
                handle (event);

                if (condition (event))
                    return true;
            }

            auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());

            // With a time limit of 0 the loop drains what is pending once and ends here, which is
            // how processEvents avoids blocking.
            if (left.count() <= 0)
                return false;

            pollfd fd { ConnectionNumber (display), POLLIN, 0 };
            poll (&fd, 1, (int) left.count());
        }
    }
};

//==============================================================================
X11HostWindow::X11HostWindow (uint32_t width, uint32_t height, const std::string& title, uint32_t backgroundColour,
                              int x, int y)
{
    auto display = XOpenDisplay (nullptr);

    if (display == nullptr || width == 0 || height == 0)
    {
        if (display != nullptr)
            XCloseDisplay (display);

        // native stays null here, which is what isValid() reports.
        return;
    }

    native = std::make_unique<Native>();
    native->display = display;
    native->width = width;
    native->height = height;

    auto screen = DefaultScreen (display);
    XColor colour {};
    // X colours have 16 bits per channel. Multiplying by 257 repeats the byte, so 0x10 becomes
    // 0x1010 and 0xff becomes 0xffff, the full range.
    colour.red   = (unsigned short) (((backgroundColour >> 16) & 0xff) * 257);
    colour.green = (unsigned short) (((backgroundColour >> 8) & 0xff) * 257);
    colour.blue  = (unsigned short) ((backgroundColour & 0xff) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    // Fills in colour.pixel, the value that the window's visual uses for this colour and that
    // XCreateSimpleWindow needs below.
    XAllocColor (display, DefaultColormap (display, screen), &colour);

    native->window = XCreateSimpleWindow (display, RootWindow (display, screen), x, y, width, height, 0,
                                          BlackPixel (display, screen), colour.pixel);
    XStoreName (display, native->window, title.c_str());

    native->deleteWindowMessage = XInternAtom (display, "WM_DELETE_WINDOW", False);
    // Asks the window manager to send a message when the user closes the window. Without this it
    // may cut the whole connection instead, and Xlib would then end the process.
    XSetWMProtocols (display, native->window, &native->deleteWindowMessage, 1);

    // A fixed position, so that screenshots and clicks do not depend on
    // where a window manager would have put it.
    XSizeHints hints {};
    hints.flags = PPosition | PSize;
    hints.x = x;
    hints.y = y;
    hints.width = (int) width;
    hints.height = (int) height;
    XSetWMNormalHints (display, native->window, &hints);

    // Has to come before XMapWindow: the server sends MapNotify only to clients that have already
    // selected it, and the wait below depends on it.
    XSelectInput (display, native->window, StructureNotifyMask | ExposureMask);
    XMapWindow (display, native->window);

    auto id = native->window;
    native->waitForEvent ([id] (const XEvent& e) { return e.type == MapNotify && e.xmap.window == id; },
                          std::chrono::seconds (5));
    XSync (display, False);
}

// Defined here, where Native is complete, because unique_ptr needs the full type to delete it.
X11HostWindow::~X11HostWindow() = default;

bool X11HostWindow::isValid() const
{
    return native != nullptr && native->window != 0;
}

unsigned long X11HostWindow::getWindowID() const
{
    return native != nullptr ? native->window : 0;
}

std::pair<uint32_t, uint32_t> X11HostWindow::getSize() const
{
    return isValid() ? std::pair { native->width, native->height } : std::pair { 0u, 0u };
}

bool X11HostWindow::setSize (uint32_t width, uint32_t height)
{
    if (! isValid() || width == 0 || height == 0)
        return false;

    XResizeWindow (native->display, native->window, width, height);
    XSync (native->display, False);

    // The server sends no ConfigureNotify for a resize that changes nothing, so waiting for an
    // unchanged size would use up the full two seconds.
    if (native->width != width || native->height != height)
    {
        auto id = native->window;
        native->waitForEvent ([id, width, height] (const XEvent& e)
                              {
                                  return e.type == ConfigureNotify && e.xconfigure.window == id
                                          && (uint32_t) e.xconfigure.width == width
                                          && (uint32_t) e.xconfigure.height == height;
                              },
                              std::chrono::seconds (2));
    }

    native->width = width;
    native->height = height;
    return true;
}

void X11HostWindow::destroy()
{
    if (native != nullptr)
        native->destroyWindow();
}

bool X11HostWindow::processEvents()
{
    if (! isValid())
        return false;

    native->waitForEvent ([] (const XEvent&) { return false; }, std::chrono::milliseconds (0));
    return ! native->closeRequested;
}

std::optional<X11HostWindow::Image> X11HostWindow::capture() const
{
    if (! isValid())
        return {};

    XSync (native->display, False);

    XWindowAttributes attributes {};

    // XGetImage on a window that is not viewable is an X error, which by default ends the process,
    // so an unmapped window gives no image instead.
    if (XGetWindowAttributes (native->display, native->window, &attributes) == 0
         || attributes.map_state != IsViewable)
        return {};

    auto ximage = XGetImage (native->display, native->window, 0, 0,
                             (unsigned int) attributes.width, (unsigned int) attributes.height,
                             AllPlanes, ZPixmap);

    if (ximage == nullptr)
        return {};

    Image image;
    image.width = (uint32_t) attributes.width;
    image.height = (uint32_t) attributes.height;
    image.pixels.resize ((size_t) image.width * image.height);

    // Scales one colour channel to 0..255 for whatever layout the visual has. With mask 0xf800 the
    // shift is 11 and the maximum 31, so a channel value of 16 gives 16 * 255 / 31 = 131.
    auto channel = [] (unsigned long pixel, unsigned long mask) -> uint32_t
    {
        // An empty mask has no lowest set bit, so the loop below would find no end.
        if (mask == 0)
            return 0;

        int shift = 0;

        while (((mask >> shift) & 1) == 0)
            ++shift;

        auto maximum = mask >> shift;
        return (uint32_t) (((pixel & mask) >> shift) * 255 / maximum);
    };

    for (uint32_t y = 0; y < image.height; ++y)
    {
        for (uint32_t x = 0; x < image.width; ++x)
        {
            auto pixel = XGetPixel (ximage, (int) x, (int) y);
            image.pixels[(size_t) y * image.width + x] = (channel (pixel, ximage->red_mask) << 16)
                                                          | (channel (pixel, ximage->green_mask) << 8)
                                                          | channel (pixel, ximage->blue_mask);
        }
    }

    XDestroyImage (ximage);
    return image;
}

unsigned long X11HostWindow::getChildWindow() const
{
    if (! isValid())
        return 0;

    ::Window root = 0, parent = 0, first = 0;
    ::Window* children = nullptr;
    unsigned int numChildren = 0;

    // The server lists children from the bottom of the stacking order to the top, so the first is
    // the lowest one. The list belongs to the caller and is freed with XFree.
    if (XQueryTree (native->display, native->window, &root, &parent, &children, &numChildren) != 0)
    {
        if (numChildren > 0)
            first = children[0];

        if (children != nullptr)
            XFree (children);
    }

    return first;
}

std::optional<std::pair<uint32_t, uint32_t>> X11HostWindow::getChildWindowSize() const
{
    auto child = getChildWindow();
    XWindowAttributes attributes {};

    if (child == 0 || XGetWindowAttributes (native->display, child, &attributes) == 0)
        return {};

    return std::pair { (uint32_t) attributes.width, (uint32_t) attributes.height };
}

unsigned long X11HostWindow::getFocusWindow() const
{
    if (native == nullptr)
        return 0;

    ::Window focus = 0;
    int revertTo = 0;
    XGetInputFocus (native->display, &focus, &revertTo);
    // PointerRoot means that the focus follows the pointer and is no window id. With no focus at
    // all the server answers None, which is already 0.
    return focus == PointerRoot ? 0 : focus;
}

bool X11HostWindow::click (int x, int y)
{
    if (! isValid())
        return false;

    if (! native->hasXTest())
        return false;

    auto [rootX, rootY] = native->toRoot (x, y);
    // A fake button event acts wherever the pointer is, so the pointer moves first. The click
    // reaches whichever window lies on top at that point, which lets it hit an embedded editor.
    XTestFakeMotionEvent (native->display, DefaultScreen (native->display), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent (native->display, 1, True, CurrentTime);
    XTestFakeButtonEvent (native->display, 1, False, CurrentTime);
    XSync (native->display, False);
    return true;
}

bool X11HostWindow::typeText (const std::string& text)
{
    if (! isValid())
        return false;

    if (! native->hasXTest())
        return false;

    for (auto c : text)
    {
        char name[2] = { c, 0 };
        // Keysyms are looked up by name. Letters and digits are their own names, but a space is
        // called "space".
        auto keysym = c == ' ' ? XStringToKeysym ("space") : XStringToKeysym (name);
        auto keycode = XKeysymToKeycode (native->display, keysym);

        // The keyboard layout has no key for this character. Typing stops here, and the characters
        // before it have already been sent.
        if (keycode == 0)
            return false;

        XTestFakeKeyEvent (native->display, keycode, True, CurrentTime);
        XTestFakeKeyEvent (native->display, keycode, False, CurrentTime);
        XSync (native->display, False);
    }

    return true;
}

bool X11HostWindow::drag (int x, int y, int toX, int toY)
{
    if (! isValid())
        return false;

    if (! native->hasXTest())
        return false;

    auto screen = DefaultScreen (native->display);
    auto move = [&] (int wx, int wy)
    {
        auto [rx, ry] = native->toRoot (wx, wy);
        XTestFakeMotionEvent (native->display, screen, rx, ry, CurrentTime);
        XSync (native->display, False);
        // Gives the receiving program time to see each position as a motion of its own. With 11
        // moves and the pause after the press, a drag takes at least 130 ms.
        usleep (10000);
    };

    move (x, y);
    XTestFakeButtonEvent (native->display, 1, True, CurrentTime);
    XSync (native->display, False);
    usleep (20000);

    constexpr int steps = 10;

    for (int i = 1; i <= steps; ++i)
        move (x + (toX - x) * i / steps, y + (toY - y) * i / steps);

    XTestFakeButtonEvent (native->display, 1, False, CurrentTime);
    XSync (native->display, False);
    return true;
}

//==============================================================================
uint32_t X11HostWindow::Image::countPixels (uint32_t colour, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                            uint32_t tolerance) const
{
    // Compares blue, green and red separately and ignores the top byte. With tolerance 2, 0x121820
    // matches 0x101820, but 0x131820 does not.
    auto near = [tolerance] (uint32_t a, uint32_t b)
    {
        for (int shift = 0; shift <= 16; shift += 8)
        {
            auto ca = (int) ((a >> shift) & 0xff), cb = (int) ((b >> shift) & 0xff);

            if ((uint32_t) std::abs (ca - cb) > tolerance)
                return false;
        }

        return true;
    };

    uint32_t count = 0;

    // Clipped to the image, since at() does not check its indices: in an image 400 wide, x = 390
    // with w = 20 looks at columns 390 to 399.
    for (auto row = y; row < std::min (height, y + h); ++row)
        for (auto column = x; column < std::min (width, x + w); ++column)
            if (near (at (column, row), colour))
                ++count;

    return count;
}

bool X11HostWindow::Image::writePNG (const std::string& path, std::string& error) const
{
    // The pixel count must match too, because at() below indexes without a check.
    if (width == 0 || height == 0 || pixels.size() != (size_t) width * height)
    {
        error = "the image is empty";
        return false;
    }

    auto file = std::fopen (path.c_str(), "wb");

    if (file == nullptr)
    {
        error = "cannot open " + path + " for writing";
        return false;
    }

    auto png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    auto info = png != nullptr ? png_create_info_struct (png) : nullptr;
    std::vector<png_byte> row ((size_t) width * 3);
    // Volatile because it changes after setjmp: a later jump back could otherwise leave its value
    // undefined.
    volatile bool ok = false;

    // libpng reports an error by jumping back to this setjmp, which then answers non-zero. The
    // block is skipped, ok stays false, and the clean-up below still runs.
    if (info != nullptr && setjmp (png_jmpbuf (png)) == 0)
    {
        png_init_io (png, file);
        png_set_IHDR (png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                      PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info (png, info);

        for (uint32_t y = 0; y < height; ++y)
        {
            for (uint32_t x = 0; x < width; ++x)
            {
                auto pixel = at (x, y);
                row[x * 3]     = (png_byte) (pixel >> 16);
                row[x * 3 + 1] = (png_byte) (pixel >> 8);
                row[x * 3 + 2] = (png_byte) pixel;
            }

            png_write_row (png, row.data());
        }

        png_write_end (png, nullptr);
        ok = true;
    }

    png_destroy_write_struct (png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);

    // Buffered data may reach the disk only now, so a full disk can first show up here, after
    // libpng has finished without an error.
    if (std::fclose (file) != 0)
        ok = false;

    if (! ok)
        error = "cannot write the PNG file " + path;

    return ok;
}

} // namespace orlo
