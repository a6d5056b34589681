#pragma once

// What the editor benchmarks share: the embedded patch, loaded as the
// plug-in loads it.

#include "entry/EmbeddedPatch.h"
#include "patch/orlo_Patch.h"

#include <cstdio>

namespace pentamor::bench
{

/// Installs the embedded patch's environment into `patch` (its engine
/// factory and callbacks, which hold no reference to the environment), sets
/// its playback parameters and loads the embedded manifest, synchronously.
/// On failure prints why to stderr and returns false. [message thread]
inline bool loadEmbeddedPatch (orlo::Patch& patch, const orlo::Patch::PlaybackParams& playback)
{
    auto environment = orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>();
    environment.initialisePatch (patch);
    patch.currentPlaybackParams = playback;

    orlo::Patch::LoadParams params;
    params.manifest = environment.makePatchManifest ("o-main.gen.orlopatch");

    if (! patch.loadPatch (params, true))
    {
        std::fprintf (stderr, "the embedded patch did not load\n");
        return false;
    }

    return true;
}

} // namespace pentamor::bench
