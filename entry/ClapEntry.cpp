// The plug-in module's one exported symbol: the CLAP entry record of
// Pentamor, whose single plug-in runs the embedded generated patch.
// Constant-initialised, so nothing runs when a host loads the module.

#include "entry/EmbeddedPatch.h"
#include "plugin/clap/orlo_ClapPlugin.h"

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry
    = orlo::plugin::clap::createGeneratedCppPluginEntryPoint<pentamor::Main>();
