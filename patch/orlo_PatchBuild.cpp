#include "orlo_PatchBuild.h"
#include "orlo_PatchRenderer.h"
#include "orlo_SourceTransformer.h"

#include "choc/gui/choc_MessageLoop.h"

#include <algorithm>

namespace orlo
{

Patch::Build::Build (Patch& p, const LoadParams& loadParams, bool link)
    : patch (p), params (loadParams), shouldLink (link), playbackParams (p.currentPlaybackParams)
{
}

Patch::Build::~Build()
{
    sourceTransformer.reset();
    renderer.reset();
}

Engine Patch::Build::build (const std::function<void()>& stopCheck)
{
    auto engine = patch.createEngine();

    if (! params.manifest.sourceTransformer.empty())
    {
        auto timeout = engine.getBuildSettings().getWithDefault<double> ("transformTimeout", 30.0);
        sourceTransformer = std::make_unique<SourceTransformer> (patch, timeout, params.manifest.sourceTransformer);
    }

    renderer = std::make_shared<PatchRenderer> (patch);

    auto transform = [this, &stopCheck] (DiagnosticMessageList& errors, const std::string& fileName, const std::string& content)
    {
        if (sourceTransformer != nullptr)
            return sourceTransformer->transform (errors, fileName, content, stopCheck);

        return content;
    };

    renderer->build (engine, params, playbackParams, shouldLink, patch.cache,
                     transform, stopCheck, 65536);
    return engine;
}

std::string Patch::Build::getManifestFileName() const
{
    // The renderer's build takes the manifest over from the params first thing.
    if (params.manifest.manifestFile.empty() && renderer != nullptr)
        return renderer->manifest.manifestFile;

    return params.manifest.manifestFile;
}

//==============================================================================
Patch::BuildThread::BuildThread (Patch& p)  : patch (p)
{
    finishedBuildCallback = [this] { handleFinishedBuild(); };
}

Patch::BuildThread::~BuildThread()
{
    ORLO_ASSERT_MESSAGE_THREAD();
    finishedBuildCallback.reset();

    std::vector<std::unique_ptr<BuildTask>> remaining;

    {
        std::lock_guard<std::mutex> lock (taskListLock);

        for (auto& t : tasks)
            t->cancelled = true;

        remaining = std::move (tasks);
    }

    while (! remaining.empty())
        remaining.pop_back();   // each joins its thread
}

void Patch::BuildThread::startBuild (std::unique_ptr<Build> build)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    std::lock_guard<std::mutex> lock (taskListLock);

    for (auto& t : tasks)
        t->cancelled = true;

    tasks.push_back (std::make_unique<BuildTask> (*this, std::move (build)));
}

void Patch::BuildThread::cancelAllBuilds()
{
    ORLO_ASSERT_MESSAGE_THREAD();
    std::lock_guard<std::mutex> lock (taskListLock);

    for (auto& t : tasks)
        t->cancelled = true;
}

void Patch::BuildThread::handleFinishedBuildAsync()
{
    choc::messageloop::postMessage ([callback = finishedBuildCallback] { callback(); });
}

// The message thread never waits here for a build that is still running: a
// discarded build that has not yet ended stays in the list until its thread
// has ended (a later hand-over or the destructor joins it). Joining it here
// could block the message thread for as long as that build needs to reach
// its next stop check, and forever if the build waits for the message thread.
void Patch::BuildThread::handleFinishedBuild()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    std::unique_ptr<BuildTask> taken;
    std::vector<std::unique_ptr<BuildTask>> ended;

    {
        std::lock_guard<std::mutex> lock (taskListLock);

        if (tasks.empty())
            return;

        // The newest task posts its own hand-over when it finishes, so a
        // hand-over that finds it still running has nothing to do yet.
        if (! tasks.back()->finished)
            return;

        if (! tasks.back()->cancelled)
        {
            taken = std::move (tasks.back());
            tasks.pop_back();
        }

        for (auto& t : tasks)
            t->cancelled = true;

        // Keep only the tasks whose threads are still running.
        for (auto i = tasks.size(); i-- > 0;)
        {
            if (tasks[i]->threadEnded)
            {
                ended.push_back (std::move (tasks[i]));
                tasks.erase (tasks.begin() + static_cast<std::ptrdiff_t> (i));
            }
        }
    }

    ended.clear();   // last first; their threads have ended, so joining is immediate

    if (taken == nullptr)
        return;

    // Make sure the thread has left run() before using the build.
    if (taken->thread.joinable())
        taken->thread.join();

    if (! taken->failure.empty())
    {
        patch.setErrorStatus (taken->failure, taken->build != nullptr ? taken->build->getManifestFileName() : std::string(),
                              {}, false);
    }
    else if (taken->build != nullptr && taken->build->renderer != nullptr)
    {
        patch.setNewRenderer (std::move (taken->build->renderer));
    }
}

bool Patch::BuildThread::isBuilding() const
{
    std::lock_guard<std::mutex> lock (taskListLock);
    return std::any_of (tasks.begin(), tasks.end(), [] (auto& t) { return ! t->threadEnded; });
}

//==============================================================================
Patch::BuildThread::BuildTask::BuildTask (BuildThread& o, std::unique_ptr<Build> b)
    : owner (o), build (std::move (b))
{
    thread = std::thread ([this] { run(); });
}

Patch::BuildThread::BuildTask::~BuildTask()
{
    cancelled = true;

    if (thread.joinable())
        thread.join();

    build.reset();
}

void Patch::BuildThread::BuildTask::run()
{
    struct Interrupted {};

    auto stopCheck = [this]
    {
        if (cancelled)
            throw Interrupted();
    };

    try
    {
        build->build (stopCheck);
    }
    catch (const Interrupted&)
    {
        threadEnded = true;
        return;
    }
    catch (const std::exception& e)
    {
        failure = std::string ("Failed to build the patch: ") + e.what();
    }
    catch (...)
    {
        failure = "Failed to build the patch: unknown error";
    }

    // A build that failed still ends, so that the hand-over never waits for
    // it. The flag is set before the hand-over is posted, so the hand-over
    // always sees it.
    finished = true;
    owner.handleFinishedBuildAsync();
    threadEnded = true;
}

} // namespace orlo
