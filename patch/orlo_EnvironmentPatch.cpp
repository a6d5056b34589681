// The environment's installation of its engine factory and callbacks into a
// patch. It lives in the runtime library because it fills the runtime's
// patch object; the rest of the environment belongs to the patch model.

#include "orlo_Environment.h"
#include "orlo_Patch.h"

namespace orlo::plugin
{

void Environment::initialisePatch (Patch& patch) const
{
    patch.createEngine = createEngine;
    patch.stopPlayback = [] {};
    patch.startPlayback = [] {};
    patch.patchChanged = [] {};
    patch.statusChanged = [] (const Patch::Status&) {};
    patch.handleOutputEvent = [] (uint64_t, std::string_view, const choc::value::ValueView&) {};
    enableWebViewPatchWorker (patch);
    patch.checkFilesForChanges = (engineType == 1);

    if (! patch.checkFilesForChanges)
        patch.fileChangeChecker.reset();
}

} // namespace orlo::plugin
