#pragma once

// Builds of a patch.
//
// orlo::Patch::Build is one load attempt: it makes an engine through the
// patch's createEngine, a source transformer when the manifest names one, and
// a new renderer, and runs the renderer's build. A synchronous load runs it
// at once on the calling thread; an asynchronous load hands it to the patch's
// BuildThread.
//
// orlo::Patch::BuildThread runs each asynchronous build on a thread of its
// own (a BuildTask), cancels older builds when a newer one starts, and hands
// the newest finished build to the message thread, where it is installed
// with Patch::setNewRenderer. Only the newest build that finishes is ever
// installed.
//
// Threads: startBuild, the hand-over and the destructor run on the message
// thread; each task's build runs on its own thread and reads only the
// patch's createEngine and cache (the playback parameters are taken when the
// build is made, on the message thread, which may change them meanwhile). A build that waits
// for the message thread (a source transformer waiting for its script) must
// keep calling its stop check while it waits: the message thread may be
// cancelling and joining it (when the patch is destroyed), and a wait that
// ignored the stop check would never end.

#include "orlo_Patch.h"

#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orlo
{

struct Patch::Build
{
    /// Takes the patch's current playback parameters: the build belongs to
    /// them, and is discarded at installation if they have changed since.
    /// [message thread]
    Build (Patch&, const LoadParams&, bool shouldLink);
    ~Build();

    Build (const Build&) = delete;
    Build& operator= (const Build&) = delete;

    /// Runs the build: the stop check is called between its steps and throws
    /// to abandon it. Returns the engine it made, which the caller releases at
    /// once. Exceptions other than parse and run-time errors (which become
    /// diagnostics of the renderer) pass out. [the building thread]
    Engine build (const std::function<void()>& stopCheck);

    /// The manifest file name of the load, also once the renderer has taken
    /// the manifest over. [the building thread, or after it has ended]
    std::string getManifestFileName() const;

    Patch& patch;
    LoadParams params;
    bool shouldLink;
    PlaybackParams playbackParams;
    std::shared_ptr<PatchRenderer> renderer;
    std::unique_ptr<SourceTransformer> sourceTransformer;
};

struct Patch::BuildThread
{
    /// [message thread]
    explicit BuildThread (Patch&);

    /// Clears the hand-over (posted ones do nothing), cancels every build and
    /// joins its thread. Installs nothing. [message thread]
    ~BuildThread();

    BuildThread (const BuildThread&) = delete;
    BuildThread& operator= (const BuildThread&) = delete;

    /// Cancels every running build and starts this one on a new thread.
    /// [message thread]
    void startBuild (std::unique_ptr<Build>);

    /// Cancels every build without waiting for it: a build that still
    /// completes is discarded by the hand-over, so nothing started before
    /// this call is ever installed. [message thread]
    void cancelAllBuilds();

    /// Posts the hand-over to the message thread. [any thread]
    void handleFinishedBuildAsync();

    /// Installs the newest build if it has finished and drops the older ones.
    /// [message thread]
    void handleFinishedBuild();

    /// True while any task's thread has not yet ended. [message thread]
    bool isBuilding() const;

    struct BuildTask
    {
        /// Starts the task's thread at once.
        BuildTask (BuildThread&, std::unique_ptr<Build>);

        /// Cancels the build, joins the thread, then destroys the build.
        ~BuildTask();

        BuildTask (const BuildTask&) = delete;
        BuildTask& operator= (const BuildTask&) = delete;

        /// The body of the task's thread.
        void run();

        BuildThread& owner;
        std::unique_ptr<Build> build;
        std::atomic<bool> cancelled { false };
        /// The build has ended, completed or failed, and its hand-over posted.
        std::atomic<bool> finished { false };
        /// The thread has nothing more to do and can be joined at once.
        std::atomic<bool> threadEnded { false };
        /// Set when the build failed with an exception that it did not turn
        /// into diagnostics; written before `finished`.
        std::string failure;
        std::thread thread;
    };

    Patch& patch;
    mutable std::mutex taskListLock;
    std::vector<std::unique_ptr<BuildTask>> tasks;
    choc::threading::ThreadSafeFunctor<std::function<void()>> finishedBuildCallback;
};

} // namespace orlo
