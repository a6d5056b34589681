#include "orlo_ClapGui.h"

namespace orlo::plugin::clap::detail
{

void fillGuiExtension (clap_plugin_gui_t& gui) noexcept
{
    gui.is_api_supported = [] (const clap_plugin_t*, const char*, bool) noexcept { return false; };
    gui.get_preferred_api = [] (const clap_plugin_t*, const char**, bool*) noexcept { return false; };
    gui.create = [] (const clap_plugin_t*, const char*, bool) noexcept { return false; };
    gui.destroy = [] (const clap_plugin_t*) noexcept {};
    gui.set_scale = [] (const clap_plugin_t*, double) noexcept { return false; };
    gui.get_size = [] (const clap_plugin_t*, uint32_t*, uint32_t*) noexcept { return false; };
    gui.can_resize = [] (const clap_plugin_t*) noexcept { return false; };
    gui.get_resize_hints = [] (const clap_plugin_t*, clap_gui_resize_hints_t*) noexcept { return false; };
    gui.adjust_size = [] (const clap_plugin_t*, uint32_t*, uint32_t*) noexcept { return false; };
    gui.set_size = [] (const clap_plugin_t*, uint32_t, uint32_t) noexcept { return false; };
    gui.set_parent = [] (const clap_plugin_t*, const clap_window_t*) noexcept { return false; };
    gui.set_transient = [] (const clap_plugin_t*, const clap_window_t*) noexcept { return false; };
    gui.suggest_title = [] (const clap_plugin_t*, const char*) noexcept {};
    gui.show = [] (const clap_plugin_t*) noexcept { return false; };
    gui.hide = [] (const clap_plugin_t*) noexcept { return false; };
}

} // namespace orlo::plugin::clap::detail
