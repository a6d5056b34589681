#pragma once

// orlo::Patch::PatchWorker: the host of a patch's worker script, a view of
// the patch that the renderer owns while its manifest names a "worker".
//
// The script runs in a worker context of the kind "patchWorker" made by the
// patch's workerContextFactory (a hidden web view in the plug-in). The worker
// receives every message the patch sends its views and hands it to the
// script as JSON text; every message the script sends is a request of this
// view to Patch::handleClientMessage. A script error, or a message the script
// could not take, puts the patch into the error status "Error in patch
// worker script: " followed by the script's text, which unloads the patch
// (and so destroys this worker from inside the report).
//
// Ownership: the renderer owns the worker; the worker owns its context.
// Every closure that goes to the message thread, and every handler given to
// the context, holds a copy of one of the worker's thread-safe callbacks,
// never the worker itself; the destructor clears them first, so a late
// initialisation, delivery, message or error does nothing. (The context may
// outlive the worker: the web view is deleted later, on the message thread.)
//
// Threads: made, started and fed on the message thread; postMessage may be
// called from any thread; the destructor runs wherever the renderer goes.

#include "orlo_Patch.h"
#include "orlo_PatchView.h"

#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orlo
{

struct Patch::PatchWorker  : public PatchView
{
    /// Registers as a view (600 x 400, the next view ID) and posts the
    /// start of the script; returns at once. [message thread]
    explicit PatchWorker (Patch&);

    /// Clears the callbacks (waiting for one running on another thread),
    /// deletes the context, then unregisters. [any thread]
    ~PatchWorker() override;

    /// Posts the message, as JSON text with line breaks, to the script;
    /// before the script has started it is queued and delivered, in order,
    /// right after the start. Never calls the context directly. [message thread]
    void sendMessage (const choc::value::ValueView&) override;

    /// Makes the context and starts the script, then runs what was queued.
    /// [message thread, posted by the constructor]
    void initialiseWorker();

    /// Posts the function to the message thread, or queues it while the
    /// worker has not started. [any thread]
    void postMessage (std::function<void()>&&);

    //==============================================================================
    std::atomic<bool> initialised { false };
    std::mutex pendingPostsLock;
    std::vector<std::function<void()>> pendingPosts;
    std::unique_ptr<WorkerContext> workerContext;

    choc::threading::ThreadSafeFunctor<std::function<void()>> initialiseCallback;
    choc::threading::ThreadSafeFunctor<std::function<void (const std::string&)>> sendCallback;
    choc::threading::ThreadSafeFunctor<std::function<void (const std::string&)>> errorCallback;
    /// Hands one message of the script to the patch as a request of this view.
    choc::threading::ThreadSafeFunctor<std::function<void (const choc::value::ValueView&)>> messageCallback;
};

} // namespace orlo
