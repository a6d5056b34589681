// A script-host factory for test builds that have no web view: the contexts
// it makes accept the calls of the worker protocol and run nothing. Test
// executables link it (object library pentamor::test_worker_standin) in place
// of the editor's own enableWebViewPatchWorker; being an object library, it is
// always linked, so a second definition is a link error, never a silent pick.

#include "patch/orlo_Patch.h"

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
