// The patch's two optional supervisors: the file-change checker, which this
// plug-in leaves off (its patch is not built from source), and the process
// watchdog, which it never starts (it sets no infinite-loop callback).

#include "orlo_PatchRenderer.h"
#include "orlo_ProcessWatchdog.h"

namespace orlo
{

void Patch::startCheckingForChanges()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    fileChangeChecker.reset();

    auto& manifest = lastLoadParams.manifest;

    if (! checkFilesForChanges || ! manifest.buildsFromSource || ! manifest.getFileModificationTime)
        return;

    fileChangeChecker = std::make_unique<PatchFileChangeChecker> (manifest, [this] (PatchFileChangeChecker::ChangeType c)
    {
        // The rebuild destroys the checker that called this (and this
        // closure's copy of its state): read everything first.
        auto& patch = *this;
        auto rebuildNeeded = c.sourceFilesChanged || c.manifestChanged;

        if (rebuildNeeded)
            patch.rebuild (false);

        if (patch.patchFilesChanged)
            patch.patchFilesChanged (c);
    }, fileChangeCheckIntervalMs);
}

void Patch::PatchRenderer::startInfiniteLoopCheck (std::function<void()> handler)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (performer == nullptr)
        return;

    // The timer belongs to this renderer; its callback reaches the renderer
    // only through a weak reference, so the two never keep each other alive.
    std::weak_ptr<PatchRenderer> weakRenderer = shared_from_this();

    infiniteLoopCheckTimer = startProcessWatchdog ([weakRenderer]() -> std::optional<uint32_t>
    {
        if (auto r = weakRenderer.lock())
            if (r->performer != nullptr)
                return r->performer->busyCounter.load();

        return {};
    }, std::move (handler));
}

} // namespace orlo
