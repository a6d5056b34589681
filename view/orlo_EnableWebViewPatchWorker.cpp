// The plug-in's script-host factory: every worker and source-transformer
// script of a patch runs in a hidden web view. Built as an object library
// (pentamor::webview_patch_worker) so that an executable that links it and
// the tests' inactive stand-in as well fails to link, instead of one of the
// two being picked by link order.

#include "orlo_WebViewPatchWorker.h"

namespace orlo
{

void enableWebViewPatchWorker (Patch& patch)
{
    patch.workerContextFactory = [&patch] (std::string kind) -> std::unique_ptr<Patch::WorkerContext>
    {
        return std::make_unique<WebViewPatchWorker> (patch, std::move (kind));
    };
}

} // namespace orlo
