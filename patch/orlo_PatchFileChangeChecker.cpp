// File watching and the process watchdog. Neither is used by this plug-in
// (its patch is not built from source and it sets no infinite-loop
// callback); this is their minimal form.

#include "orlo_PatchRenderer.h"

namespace orlo
{

void Patch::startCheckingForChanges() {}

void Patch::PatchRenderer::startInfiniteLoopCheck (std::function<void()>) {}

} // namespace orlo
