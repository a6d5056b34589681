#include "orlo_PatchWorker.h"
#include "orlo_PatchRenderer.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/text/choc_JSON.h"

namespace orlo
{

namespace
{
    PatchManifest::View emptyView()
    {
        return { choc::value::createObject ({}) };
    }
}

Patch::PatchWorker::PatchWorker (Patch& p)  : PatchView (p, emptyView())
{
    ORLO_ASSERT_MESSAGE_THREAD();

    initialiseCallback = [this] { initialiseWorker(); };

    // Reads only the patch: the status call unloads the patch and so
    // destroys this worker (and clears this callback) while it runs.
    errorCallback = [&p] (const std::string& error)
    {
        auto file = (p.renderer != nullptr ? p.renderer->manifest : p.lastLoadParams.manifest).patchWorker;
        p.setErrorStatus ("Error in patch worker script: " + error, file, {}, true);
    };

    sendCallback = [this] (const std::string& json)
    {
        if (workerContext != nullptr)
            workerContext->sendMessage (json, [report = errorCallback] (const std::string& e) { report (e); });
    };

    // A request may unload the patch and so destroy this worker while it
    // runs: nothing of the worker is used after handleClientMessage.
    messageCallback = [this] (const choc::value::ValueView& message)
    {
        patch.handleClientMessage (*this, message);
    };

    choc::messageloop::postMessage ([start = initialiseCallback] { start(); });
}

Patch::PatchWorker::~PatchWorker()
{
    initialiseCallback.reset();
    sendCallback.reset();
    errorCallback.reset();
    messageCallback.reset();
    workerContext.reset();
}

void Patch::PatchWorker::initialiseWorker()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    workerContext.reset();

    if (patch.workerContextFactory)
        workerContext = patch.workerContextFactory ("patchWorker");

    // The handlers go through the callbacks, which the destructor clears, so
    // a context that outlives this worker reaches nothing.
    // A copy of one callback tells, after each call out, whether this worker
    // still exists: the destructor clears it.
    auto alive = messageCallback;

    if (workerContext != nullptr)
        workerContext->initialise ([onMessage = messageCallback] (const choc::value::ValueView& m) { onMessage (m); },
                                   [report = errorCallback] (const std::string& e) { report (e); });

    if (! alive)
        return;   // the context reported an error at once and the patch dropped this worker

    // The queued posts are taken under the lock and `initialised` set with
    // it, so a post from another thread is either in this list or posted
    // after it (and so runs after it, on a later turn of the loop).
    std::vector<std::function<void()>> queued;

    {
        std::lock_guard<std::mutex> lock (pendingPostsLock);
        queued.swap (pendingPosts);
        initialised = true;
    }

    for (auto& f : queued)
    {
        if (! alive)
            return;

        f();
    }
}

void Patch::PatchWorker::sendMessage (const choc::value::ValueView& message)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    postMessage ([send = sendCallback, json = choc::json::toString (message, true)] { send (json); });
}

void Patch::PatchWorker::postMessage (std::function<void()>&& function)
{
    if (! initialised.load())
    {
        std::lock_guard<std::mutex> lock (pendingPostsLock);

        if (! initialised.load())
        {
            pendingPosts.push_back (std::move (function));
            return;
        }
    }

    choc::messageloop::postMessage (std::move (function));
}

} // namespace orlo
