#pragma once

// The host-facing members of the patch object that the environment fills
// in: the engine factory, the callbacks through which the patch reaches its
// host, and the script-host factory. The patch runtime builds the rest of
// the object (renderer, parameters, views, stored state, queues) on top of
// these declarations.

#include "orlo_DiagnosticMessage.h"
#include "orlo_Engine.h"
#include "orlo_PatchFileChangeChecker.h"
#include "orlo_PatchManifest.h"

#include "choc/containers/choc_Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orlo
{

struct Patch
{
    Patch() = default;
    Patch (const Patch&) = delete;
    Patch& operator= (const Patch&) = delete;

    /// What statusChanged receives.
    struct Status
    {
        std::string statusMessage;
        DiagnosticMessageList messages;
    };

    /// The manifest and the parameter values (by endpoint ID) of a load.
    struct LoadParams
    {
        PatchManifest manifest;
        std::unordered_map<std::string, float> parameterValues;
    };

    /// Sample rate, block size and channel counts that builds use.
    struct PlaybackParams
    {
        double sampleRate = 0;
        uint32_t blockSize = 0;
        uint32_t numInputChannels = 0;
        uint32_t numOutputChannels = 0;

        bool operator== (const PlaybackParams&) const = default;
    };

    /// An abstract script host for a patch worker or a source transformer.
    struct WorkerContext
    {
        /// Ends the script and releases what runs it; any thread.
        virtual ~WorkerContext() = default;

        /// [message thread] Starts the script. Both handlers are kept and are
        /// called on the message thread.
        virtual void initialise (std::function<void (const choc::value::ValueView&)> onMessage,
                                 std::function<void (const std::string&)> onError) = 0;

        /// [message thread] Delivers one message, as JSON text, to the script.
        virtual void sendMessage (const std::string& json, std::function<void (const std::string&)> onError) = 0;
    };

    std::function<Engine()> createEngine;
    std::function<void (uint64_t frame, std::string_view endpointID, const choc::value::ValueView&)> handleOutputEvent;
    std::function<void()> stopPlayback;
    std::function<void()> startPlayback;
    std::function<void()> patchChanged;
    std::function<void (const Status&)> statusChanged;
    choc::com::Ptr<CacheDatabaseInterface> cache;
    std::function<std::unique_ptr<WorkerContext> (std::string kind)> workerContextFactory;
    std::function<void (PatchFileChangeChecker::ChangeType)> patchFilesChanged;
    std::function<void()> handleSendFailure;
    std::function<void()> handleInfiniteLoop;
    LoadParams lastLoadParams;
    bool checkFilesForChanges = false;
    PlaybackParams currentPlaybackParams;
    std::string hostDescription;
    std::unique_ptr<PatchFileChangeChecker> fileChangeChecker;
};

/// Installs in the patch the factory that runs its worker and
/// source-transformer scripts in hidden web views. Provided by the editor.
void enableWebViewPatchWorker (Patch&);

} // namespace orlo
