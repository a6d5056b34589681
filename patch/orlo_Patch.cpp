/*
 * Takes a patch from manifest to sound and back: a load becomes a Build, and its finished renderer
 * goes through setNewRenderer, which swaps it in between stopPlayback and startPlayback. The
 * message thread owns the renderer through a shared reference, while the audio thread sees only an
 * atomic raw pointer with a count of its current uses. Both places that drop a renderer first hide
 * that pointer and wait for the count to reach zero. lastLoadParams outlives the renderer, so
 * rebuild() can try again after a failed read.
 */
#include "orlo_Patch.h"
#include "orlo_ClientEventQueue.h"
#include "orlo_PatchBuild.h"
#include "orlo_PatchRenderer.h"
#include "orlo_PatchView.h"
#include "orlo_PatchWorker.h"
#include "orlo_SourceTransformer.h"

#include "choc/text/choc_JSON.h"

#include <thread>

namespace orlo
{

namespace
{
    constexpr const char* defaultPatchName = "Vazore Vevid Irorur";

    // Host callbacks are optional, and an empty std::function would throw when called.
    void call (const std::function<void()>& f)    { if (f) f(); }
}

Patch::Patch()
{
    clientEventQueue = std::make_unique<ClientEventQueue> (*this);
}

Patch::~Patch()
{
    ORLO_ASSERT_MESSAGE_THREAD();
    // Cancels the builds but does not join them; resetting the build thread below does that.
    unload();

    // Builds still running set their parameters, which writes into the client
    // event queue: they are cancelled and joined before the queue goes.
    buildThread.reset();
    clientEventQueue.reset();
}

//==============================================================================
bool Patch::isPlayable() const
{
    // Off the message thread (the audio thread) the renderer reference, which
    // the message thread may be replacing, is not read: a renderer counts as
    // playable while it is offered to the audio thread.
    if (! detail::isMessageThread())
        return audioRenderer.load (std::memory_order_acquire) != nullptr;

    return renderer != nullptr
            && renderer->performer != nullptr
            && ! renderer->errors.hasErrors();
}

bool Patch::preload (const PatchManifest& manifest)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    LoadParams params;
    params.manifest = manifest;

    // The last argument is false because a preload does not link; loadPatch passes true.
    Build build (*this, params, false);
    build.build ([] {});
    setNewRenderer (std::move (build.renderer));

    return renderer != nullptr && ! renderer->errors.hasErrors();
}

bool Patch::loadPatch (const LoadParams& params, bool synchronous)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (currentPlaybackParams.sampleRate == 0 || currentPlaybackParams.blockSize == 0)
        return false;

    // Watching stops during the load; setNewRenderer starts it again once a result is installed.
    fileChangeChecker.reset();

    // rebuild() passes lastLoadParams itself, which needs no copy onto itself.
    if (&params != &lastLoadParams)
        lastLoadParams = params;

    auto build = std::make_unique<Build> (*this, params, true);
    setStatus ("Loading: " + params.manifest.manifestFile);

    if (synchronous)
    {
        build->build ([] {});

        // A build that yields no renderer leaves the installed one in place, and isPlayable() then
        // answers for that one.
        if (auto newRenderer = std::move (build->renderer))
            setNewRenderer (std::move (newRenderer));

        return isPlayable();
    }

    if (buildThread == nullptr)
        buildThread = std::make_unique<BuildThread> (*this);

    buildThread->startBuild (std::move (build));
    return true;
}

bool Patch::loadPatchFromManifest (PatchManifest&& manifest, bool synchronous)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    LoadParams params;
    params.manifest = std::move (manifest);

    // The manifest is kept even though it could not be read, so that a later rebuild() reads the
    // same files again. The error status comes first because it also unloads the old patch.
    auto fail = [&] (const std::string& message, choc::text::LineAndColumn location)
    {
        setErrorStatus (message, params.manifest.manifestFile, location, true);
        lastLoadParams = params;
        startCheckingForChanges();
        return false;
    };

    try
    {
        params.manifest.reload();
    }
    catch (const choc::json::ParseError& e)
    {
        // ParseError derives from std::runtime_error, so it has to be caught first or its line and
        // column would be lost.
        return fail (e.what(), e.lineAndColumn);
    }
    catch (const std::runtime_error& e)
    {
        return fail (e.what(), {});
    }

    return loadPatch (params, synchronous);
}

bool Patch::loadPatchFromFile (const std::string& manifestPath, bool synchronous)
{
    PatchManifest manifest;
    manifest.createFileReaderFunctions (manifestPath);
    return loadPatchFromManifest (std::move (manifest), synchronous);
}

void Patch::rebuild (bool synchronous)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    try
    {
        // Values set since the last load exist only in the renderer, so they are copied by
        // endpoint ID before it is replaced. isPlayable() also ensures here that the renderer is
        // not null.
        if (isPlayable())
            for (auto& p : renderer->parameterList)
                lastLoadParams.parameterValues[p->properties.endpointID] = p->currentValue.load();

        // When reload() answers false nothing is built: the installed renderer stays and only the
        // watching resumes.
        if (! lastLoadParams.manifest.reload())
        {
            startCheckingForChanges();
            return;
        }

        loadPatch (lastLoadParams, synchronous);
    }
    catch (const choc::json::ParseError& e)
    {
        // The path is worked out before setErrorStatus runs, so it can still come from the
        // renderer that the unload then drops.
        setErrorStatus (e.what(), getManifestFile(), e.lineAndColumn, true);
        startCheckingForChanges();
    }
    catch (const std::runtime_error& e)
    {
        setErrorStatus (e.what(), getManifestFile(), {}, true);
        startCheckingForChanges();
    }
}

void Patch::unload()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    // A build started before the unload must not bring the patch back.
    if (buildThread != nullptr)
        buildThread->cancelAllBuilds();

    // Before anything that the audio thread may be using is stopped.
    withdrawRendererFromAudioThread();

    if (clientEventQueue != nullptr)
        clientEventQueue->stop();

    // With nothing installed, neither the callbacks nor the empty status are sent, so repeated
    // unloads stay silent.
    if (renderer == nullptr)
        return;

    call (stopPlayback);
    renderer.reset();
    call (patchChanged);
    setStatus ({});
}

//==============================================================================
void Patch::setStatus (std::string text)
{
    if (statusChanged)
        statusChanged (Status { std::move (text), {} });
}

void Patch::setErrorStatus (const std::string& message, const std::string& fileName,
                            choc::text::LineAndColumn location, bool unloadFirst)
{
    // Unloading an installed patch sends an empty status first, so the error text arrives last and
    // remains. It happens even when nobody listens for status.
    if (unloadFirst)
        unload();

    if (! statusChanged)
        return;

    DiagnosticMessage error;
    error.location.fileName = fileName;
    error.location.lineAndColumn = location;
    error.description = message;
    error.severity = DiagnosticMessage::error;
    error.category = DiagnosticMessage::compile;

    Status status;
    status.messages.add (error);
    status.statusMessage = status.messages.toString();
    statusChanged (status);
}

std::string Patch::getManifestFile() const
{
    if (! lastLoadParams.manifest.getFullPathForFile)
        return {};

    // The installed renderer's manifest wins, since lastLoadParams may already describe a load
    // that is still being built.
    auto& manifest = renderer != nullptr ? renderer->manifest : lastLoadParams.manifest;

    if (! manifest.getFullPathForFile)
        return {};

    return manifest.getFullPathForFile (manifest.manifestFile);
}

//==============================================================================
void Patch::setNewRenderer (std::shared_ptr<PatchRenderer> newRenderer)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    // The host may change its settings during an asynchronous build. A renderer built for 44100 Hz
    // that arrives when the current rate is 48000 Hz is dropped here, before any callback or
    // change to the installed one.
    if (newRenderer == nullptr || ! (newRenderer->playbackParams == currentPlaybackParams))
        return;

    call (stopPlayback);
    fileChangeChecker.reset();

    withdrawRendererFromAudioThread();
    renderer.reset();
    // Listeners hear of the change twice: here with a null renderer, so they can let go of the old
    // one, and again after the install.
    call (patchChanged);

    renderer = std::move (newRenderer);
    sendPatchStatusChangeToViews();
    call (patchChanged);

    const bool hasErrors = renderer->errors.hasErrors();

    // A renderer with errors stays installed, so its manifest and diagnostics can be read, but it
    // is never offered to the audio thread.
    if (renderer->performer != nullptr && ! hasErrors)
    {
        clientEventQueue->prepare (renderer->sampleRate);

        if (! renderer->manifest.patchWorker.empty())
            renderer->patchWorker = std::make_unique<PatchWorker> (*this);

        // Comes after the queue and worker are set up, because process() uses the queue as soon as
        // it sees a renderer.
        offerRendererToAudioThread();
        call (startPlayback);

        if (handleInfiniteLoop)
            renderer->startInfiniteLoopCheck (handleInfiniteLoop);
    }

    if (statusChanged)
    {
        Status status;
        status.messages = renderer->errors;

        if (hasErrors)
            status.statusMessage = renderer->errors.toString();
        else
            status.statusMessage = "Loaded: " + (renderer->manifest.name.empty() ? std::string (defaultPatchName)
                                                                               : renderer->manifest.name);

        statusChanged (status);
    }

    startCheckingForChanges();
}

Patch::AudioRendererUse::AudioRendererUse (Patch& p) noexcept  : patch (p)
{
    // Announce the use before looking: a message thread that hides the
    // renderer after this sees the use and waits; one that hid it before is
    // seen here as null. (Both sides are sequentially consistent.)
    patch.audioRendererUses.fetch_add (1, std::memory_order_seq_cst);
    // The use is counted even when this is null, so the destructor can always subtract one.
    renderer = patch.audioRenderer.load (std::memory_order_seq_cst);
}

Patch::AudioRendererUse::~AudioRendererUse()
{
    // Release ordering makes everything done during the use visible to the message thread before
    // it sees the lower count and drops the renderer.
    patch.audioRendererUses.fetch_sub (1, std::memory_order_release);
}

void Patch::withdrawRendererFromAudioThread() noexcept
{
    ORLO_ASSERT_MESSAGE_THREAD();
    // Hiding comes before waiting; the other way round, a new use could pick up the pointer after
    // the count was seen as zero. With process() nested in a host's own use the count is 2, and
    // the wait ends only when both are gone.
    audioRenderer.store (nullptr, std::memory_order_seq_cst);

    // At most one host block: the audio thread never waits for this thread.
    while (audioRendererUses.load (std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

void Patch::offerRendererToAudioThread() noexcept
{
    ORLO_ASSERT_MESSAGE_THREAD();
    audioRenderer.store (isPlayable() ? renderer.get() : nullptr, std::memory_order_seq_cst);
}

void Patch::process (const choc::audio::AudioMIDIBlockDispatcher::Block& block)
{
    ORLO_ASSERT_AUDIO_THREAD (audioThread);

    // Keeps the renderer alive to the end of this call, even if the host holds no use of its own.
    AudioRendererUse use (*this);

    if (! use)
    {
        // The host's buffer may hold old samples, so silence is written.
        block.audioOutput.clear();
        return;
    }

    auto& queue = *clientEventQueue;
    auto& r = *use.get();

    queue.startOfProcessCallback();

    std::lock_guard<std::mutex> lock (r.processLock);
    r.performer->process (block, true);
    // Added up per sub-block: two sub-blocks of 64 and 32 frames add 96.
    queue.framesInBlock += block.audioOutput.getNumFrames();
    r.processMIDIBlock (block);
    queue.endOfProcessCallback();
}

void Patch::resetProcessingState()
{
    ORLO_ASSERT_AUDIO_THREAD (audioThread);

    AudioRendererUse use (*this);

    if (! use)
        return;

    auto& r = *use.get();
    std::lock_guard<std::mutex> lock (r.processLock);

    if (r.performer != nullptr)
        r.performer->resetProcessingState();
}

} // namespace orlo
