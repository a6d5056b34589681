/*
 * Ties a view's lifetime to the patch's list of views, which broadcasts walk: construction adds
 * the view, and destruction takes it off before dropping its endpoint listeners.
 */
#include "orlo_PatchView.h"
#include "orlo_Patch.h"
#include "orlo_PatchRenderer.h"

#include <algorithm>
#include <mutex>

namespace orlo
{

namespace
{
    uint32_t constrainSize (uint32_t size, uint32_t fallback)
    {
        // An outside size is replaced, not clamped: 49 gives the fallback, while 50 and 10000 pass
        // unchanged.
        return (size >= 50 && size <= 10000) ? size : fallback;
    }
}

PatchView::PatchView (Patch& p, const PatchManifest::View& view)  : patch (p)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    viewID = static_cast<uint16_t> (patch.nextViewID.fetch_add (1) + 1);
    width = constrainSize (view.getWidth(), 600);
    height = constrainSize (view.getHeight(), 400);
    resizable = view.isResizable();

    if (std::find (patch.views.begin(), patch.views.end(), this) == patch.views.end())
        patch.views.push_back (this);
}

PatchView::~PatchView()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    try
    {
        auto found = std::find (patch.views.begin(), patch.views.end(), this);

        if (found == patch.views.end())
            return;

        patch.views.erase (found);

        // The local shared pointer keeps the renderer, and the processLock inside it, alive until
        // the removal returns.
        if (auto r = patch.renderer)
            r->endpointListeners.removeReferencesToView (r->processLock, *this);
    }
    catch (...) {}
}

} // namespace orlo
