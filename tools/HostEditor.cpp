/*
 * Embeds a plug-in's editor in an X11 window and keeps their sizes in step. The editor is created
 * first, since its size decides the window's, then parented and shown. processEvents() has to be
 * called repeatedly for window events and resizing to take effect.
 */
#include "tools/HostEditor.h"

#include <cstdlib>
#include <stdexcept>

namespace pentamor::tools
{

HostEditor::HostEditor (const clap_plugin_t& p, const std::string& title)  : plugin (p)
{
    gui = static_cast<const clap_plugin_gui_t*> (plugin.get_extension (&plugin, CLAP_EXT_GUI));

    if (gui == nullptr || gui->is_api_supported == nullptr
         || ! gui->is_api_supported (&plugin, CLAP_WINDOW_API_X11, false))
        throw std::runtime_error ("the plug-in has no editor for X11 windows");

    const char* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        throw std::runtime_error ("no X display to show the editor on (DISPLAY is not set; try xvfb-run)");

    if (! gui->create (&plugin, CLAP_WINDOW_API_X11, false))
        throw std::runtime_error ("the plug-in could not make its editor");

    // An unknown or zero size falls back to 400 by 320.
    if (! gui->get_size (&plugin, &width, &height) || width == 0 || height == 0)
        width = 400, height = 320;

    window = std::make_unique<orlo::X11HostWindow> (width, height, title, 0x000000);

    if (! window->isValid())
    {
        // The destructor does not run after a throw here, so the editor is destroyed by hand.
        gui->destroy (&plugin);
        throw std::runtime_error (std::string ("cannot open the X display ") + display);
    }

    clap_window_t parent {};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = window->getWindowID();

    if (! gui->set_parent (&plugin, &parent))
    {
        gui->destroy (&plugin);
        throw std::runtime_error ("the plug-in could not place its editor in the window");
    }

    gui->show (&plugin);
}

HostEditor::~HostEditor()
{
    // The editor goes first, while its parent window still exists.
    gui->destroy (&plugin);
    window.reset();
}

bool HostEditor::processEvents()
{
    if (! window->processEvents())
        return false;

    // A window that the user resized: the editor follows, if it can.
    auto [w, h] = window->getSize();

    if ((w != width || h != height) && w > 0 && h > 0 && gui->can_resize (&plugin))
    {
        // Stored before set_size, so each new size is sent once: going from 400 to 500 wide makes
        // one call, and later rounds see no difference.
        width = w;
        height = h;
        gui->set_size (&plugin, w, h);
    }

    return true;
}

std::pair<uint32_t, uint32_t> HostEditor::writeScreenshot (const std::string& path)
{
    auto image = window->capture();

    if (! image)
        throw std::runtime_error ("cannot take a screenshot of the editor's window");

    std::string error;

    if (! image->writePNG (path, error))
        throw std::runtime_error (error);

    return { image->width, image->height };
}

} // namespace pentamor::tools
