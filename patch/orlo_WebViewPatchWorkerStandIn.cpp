// A script-host factory for builds that have no web view: the contexts it
// makes accept the calls of the worker protocol and run nothing. Link this
// (target pentamor::patch_worker_standin) only where the editor's own
// enableWebViewPatchWorker is absent, such as in tests of the patch model.

#include "orlo_Patch.h"

namespace orlo
{

namespace
{
    struct InactiveWorker final  : public Patch::WorkerContext
    {
        void initialise (std::function<void (const choc::value::ValueView&)>,
                         std::function<void (const std::string&)>) override {}

        void sendMessage (const std::string&, std::function<void (const std::string&)>) override {}
    };
}

void enableWebViewPatchWorker (Patch& patch)
{
    patch.workerContextFactory = [] (std::string) -> std::unique_ptr<Patch::WorkerContext>
    {
        return std::make_unique<InactiveWorker>();
    };
}

} // namespace orlo
