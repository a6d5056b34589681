#pragma once

// The CLAP GUI extension ("clap.gui") of the plug-in. This build makes no
// editor window: the table answers as a plug-in that cannot make a view (no
// window API is supported; every entry answers false or does nothing).

#include <clap/clap.h>

namespace orlo::plugin::clap::detail
{

/// The editor while it exists (between the GUI create and destroy calls).
/// This build never makes one.
struct ViewHolder
{
};

/// Fills the 15 entries of the GUI table. [main thread]
void fillGuiExtension (clap_plugin_gui_t&) noexcept;

} // namespace orlo::plugin::clap::detail
