#pragma once

// orlo::Patch: the host-facing object of the patch runtime.
//
// A host adapter (the CLAP plug-in, with its environment) makes one patch,
// fills its callback members and playback parameters, and asks it to load a
// manifest. The patch turns the manifest into a built PatchRenderer through a
// Build, either at once on the calling thread or on a build thread, installs
// it, reports its status, and keeps what outlives one build: the last load's
// parameters, the stored key/value state, the registered views, the client
// event queue and the build thread.
//
// Ownership: the patch owns its renderer reference (shared: a build or a
// posted hand-over may hold a renderer for a moment), the client event
// queue, the build thread and the file-change checker. Views are not owned:
// each view adds itself to `views` when made and removes itself when
// destroyed, and must not outlive the patch.
//
// Threads: every operation is called on the message thread unless its
// comment says otherwise; they are not guarded against one another. The
// exceptions are `process` (the audio thread) and what a build reads on a
// build thread (`createEngine` and `cache`). The
// `renderer` reference is not locked: it is replaced only on the message
// thread between `stopPlayback` and `startPlayback`, and the host must not
// call `process` in between.
//
// The nested types are defined in their own headers:
//   PatchRenderer      orlo_PatchRenderer.h
//   ClientEventQueue   orlo_ClientEventQueue.h
//   Build, BuildThread orlo_PatchBuild.h
//   PatchWorker        orlo_PatchWorker.h
//   SourceTransformer  orlo_SourceTransformer.h

#include "orlo_DiagnosticMessage.h"
#include "orlo_Engine.h"
#include "orlo_PatchFileChangeChecker.h"
#include "orlo_PatchManifest.h"
#include "orlo_ThreadRoles.h"

#include "choc/audio/choc_AudioMIDIBlockDispatcher.h"
#include "choc/containers/choc_Value.h"
#include "choc/text/choc_UTF8.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orlo
{

struct PatchView;

struct Patch
{
    /// No callbacks, no renderer, playback parameters zero; makes the client
    /// event queue. [message thread]
    Patch();

    /// Unloads (the client event queue's thread is joined, playback stops,
    /// the renderer is dropped), cancels and joins every build, then releases
    /// the queue and the rest. Installs nothing. [message thread]
    ~Patch();

    Patch (const Patch&) = delete;
    Patch& operator= (const Patch&) = delete;
    Patch (Patch&&) = delete;
    Patch& operator= (Patch&&) = delete;

    //==============================================================================
    struct PatchRenderer;
    struct ClientEventQueue;
    struct Build;
    struct BuildThread;
    struct PatchWorker;
    struct SourceTransformer;

    /// What statusChanged receives.
    struct Status
    {
        std::string statusMessage;
        DiagnosticMessageList messages;   ///< the diagnostics behind the text; empty for plain texts
    };

    /// The manifest and the parameter values (by endpoint ID) of a load.
    struct LoadParams
    {
        PatchManifest manifest;
        std::unordered_map<std::string, float> parameterValues;
    };

    /// Sample rate, block size and channel counts that builds use; 0 means
    /// "not yet known" for the rate and the block size.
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
        /// Ends the script and releases what runs it. [any thread]
        virtual ~WorkerContext() = default;

        /// Starts the script. Both handlers are kept and are called on the
        /// message thread. [message thread]
        virtual void initialise (std::function<void (const choc::value::ValueView&)> onMessage,
                                 std::function<void (const std::string&)> onError) = 0;

        /// Delivers one message, as JSON text, to the script. [message thread]
        virtual void sendMessage (const std::string& json, std::function<void (const std::string&)> onError) = 0;
    };

    //==============================================================================
    // Loading. All on the message thread.

    /// Builds without linking, at once, so that endpoints and parameters are
    /// known before playback; installs the result. True when a renderer was
    /// installed and its diagnostics hold no error. Does not touch
    /// lastLoadParams. Throws std::bad_function_call without createEngine.
    bool preload (const PatchManifest&);

    /// The main load. False at once, changing nothing, while the sample rate
    /// or block size of currentPlaybackParams is 0. Synchronous: builds here,
    /// installs and answers isPlayable(). Asynchronous: starts a build thread
    /// and answers true; the result is installed later on the message thread.
    /// Exceptions of a synchronous build other than parse and run-time errors
    /// (which become diagnostics) pass out.
    bool loadPatch (const LoadParams&, bool synchronous);

    /// Reads the manifest again from its files, then loads it. False, with an
    /// error status and the patch unloaded, when it cannot be read.
    bool loadPatchFromManifest (PatchManifest&&, bool synchronous);

    /// Gives a manifest on-disk file functions rooted at the file's folder,
    /// then as loadPatchFromManifest.
    bool loadPatchFromFile (const std::string& manifestPath, bool synchronous);

    /// Reloads the last manifest and loads it again, keeping the current
    /// parameter values. Read errors become the error status (unloading).
    void rebuild (bool synchronous);

    /// Cancels the asynchronous builds in flight (none of them is installed
    /// later), stops the client event queue and drops the renderer.
    void unload();

    /// Reports a plain status text (when statusChanged is set).
    void setStatus (std::string);

    /// Reports one error located in a file, optionally unloading first.
    void setErrorStatus (const std::string& message, const std::string& fileName,
                         choc::text::LineAndColumn, bool unloadFirst);

    /// Full path of the manifest file, or "" when it has no file functions.
    std::string getManifestFile() const;

    /// A renderer with a performer is installed and has no error diagnostic.
    /// Off the message thread it answers whether such a renderer is offered
    /// to the audio thread (false while one is being replaced); a host's
    /// process call asks inside an AudioRendererUse, so that the answer holds
    /// for the rest of the call. [message thread, or the audio thread]
    bool isPlayable() const;

    //==============================================================================
    // The renderer (orlo_PatchRenderer.cpp).

    /// The only way a renderer is installed: discards one built for other
    /// playback parameters, else stops playback, drops the old renderer,
    /// installs the new one, tells the views and starts playback when it is
    /// playable. The argument is never null. [message thread]
    void setNewRenderer (std::shared_ptr<PatchRenderer>);

    /// Renders one sub-block with the installed renderer, under its
    /// processLock, and measures the CPU load. Call only while isPlayable().
    /// While the renderer is being replaced or dropped (a view's "load_patch"
    /// or "unload", a script's error) it renders nothing and clears the
    /// output channels. Neither allocates, prints nor waits. [audio thread]
    void process (const choc::audio::AudioMIDIBlockDispatcher::Block&);

    /// Clears the installed renderer's signal state (every filter and meter)
    /// under its processLock, keeping every parameter value: what a host's
    /// reset asks for. Does nothing while no playable renderer is offered.
    /// Neither allocates, prints (unless the engine throws) nor waits beyond
    /// the lock that process takes too. [audio thread]
    void resetProcessingState();

    /// One use of the renderer by the audio thread: a host's whole process
    /// call (which touches the renderer's performer and parameters between
    /// sub-blocks too), or one Patch::process. While a use lasts, the message
    /// thread does not replace or drop the renderer: a replacement waits
    /// until every use has ended, which is at most one host block.
    /// get() is the renderer the use may touch: null while no playable
    /// renderer is installed or one is being replaced, and then the caller
    /// must touch nothing of the renderer in this use. Uses may nest.
    /// Never waits, locks or allocates. [audio thread]
    class AudioRendererUse
    {
    public:
        explicit AudioRendererUse (Patch&) noexcept;
        ~AudioRendererUse();

        AudioRendererUse (const AudioRendererUse&) = delete;
        AudioRendererUse& operator= (const AudioRendererUse&) = delete;

        PatchRenderer* get() const noexcept     { return renderer; }
        explicit operator bool() const noexcept { return renderer != nullptr; }

    private:
        Patch& patch;
        PatchRenderer* renderer;
    };

    //==============================================================================
    // The view protocol (orlo_PatchViewProtocol.cpp). [message thread]

    /// Performs one request of a view (an object with a string "type" and
    /// its fields beside it) and answers its result: false for a message that
    /// is not an object, has no string "type" or names no request; "load_patch"
    /// answers the load's result; every other request true. A field of the
    /// wrong kind where a string is required throws choc::value::Error; the
    /// caller reports it. A "send_value" that cannot be delivered calls
    /// handleSendFailure; its "timeout" is taken as 0 to maxSendValueTimeoutMs.
    bool handleClientMessage (PatchView&, const choc::value::ValueView& message);
    static constexpr uint32_t maxSendValueTimeoutMs = 100;

    /// One {"type", "message"} envelope to every registered view, in order.
    void broadcastMessageToViews (std::string_view type, const choc::value::ValueView& message);
    /// The envelope to one view, only while it is registered.
    void sendMessageToView (PatchView&, std::string_view type, const choc::value::ValueView& message);
    /// "status" to every view when there is a renderer.
    void sendPatchStatusChangeToViews();
    void sendCurrentParameterValueToViews (const std::string& endpointID);
    void sendStoredStateValueToViews (const std::string& key);
    /// "cpu_info" {"level"} to every view.
    void sendCPUInfoToViews (float level);

    //==============================================================================
    // Stored state (orlo_PatchStoredState.cpp). [message thread]

    choc::value::Value getFullStoredState() const;
    bool setFullStoredState (const choc::value::ValueView&);
    void setStoredStateValue (const std::string& key, const choc::value::ValueView&);
    void clearAllStoredStateValues();

    //==============================================================================
    // Endpoint listeners (orlo_EndpointListeners.cpp). [message thread]

    bool startEndpointData (PatchView&, const EndpointID&, const std::string& replyType,
                            uint32_t granularity, bool fullAudioData);
    bool stopEndpointData (PatchView&, const EndpointID&, const std::string& replyType);

    //==============================================================================
    // File watching (orlo_PatchFileChangeChecker.cpp). [message thread]

    /// Starts watching the patch's files when checkFilesForChanges is set.
    void startCheckingForChanges();

    //==============================================================================
    // Members, set directly by the host adapter and its environment before the
    // first load.

    /// [build thread] Makes a fresh engine for each build. Required.
    std::function<Engine()> createEngine;
    /// [message thread] Every output event; object values carry "_type".
    /// Required as soon as the patch has event outputs.
    std::function<void (uint64_t frame, std::string_view endpointID, const choc::value::ValueView&)> handleOutputEvent;
    std::function<void()> stopPlayback;      ///< before the current renderer is dropped
    std::function<void()> startPlayback;     ///< after a playable renderer has been installed
    std::function<void()> patchChanged;      ///< after a drop and after an install
    std::function<void (const Status&)> statusChanged;
    choc::com::Ptr<CacheDatabaseInterface> cache;
    std::function<std::unique_ptr<WorkerContext> (std::string kind)> workerContextFactory;
    std::function<void (PatchFileChangeChecker::ChangeType)> patchFilesChanged;
    std::function<void()> handleSendFailure;
    std::function<void()> handleInfiniteLoop;
    LoadParams lastLoadParams;
    bool checkFilesForChanges = false;
    /// How often a file-change checker looks at the patch's files (tests shorten it).
    uint32_t fileChangeCheckIntervalMs = PatchFileChangeChecker::defaultPollIntervalMs;
    std::shared_ptr<PatchRenderer> renderer;
    PlaybackParams currentPlaybackParams;
    std::string hostDescription;
    std::unique_ptr<PatchFileChangeChecker> fileChangeChecker;
    std::vector<PatchView*> views;
    std::unordered_map<std::string, choc::value::Value> storedStateValues;
    std::unique_ptr<ClientEventQueue> clientEventQueue;
    std::unique_ptr<BuildThread> buildThread;
    std::atomic<uint16_t> nextViewID { 0 };

    /// The thread that calls process(); a host adapter resets it when the
    /// host stops processing (it may restart on another thread).
    detail::AudioThreadRole audioThread;

private:
    // The renderer as the audio thread sees it: the installed renderer while
    // it is playable, else null; and the number of AudioRendererUses alive.
    std::atomic<PatchRenderer*> audioRenderer { nullptr };
    std::atomic<int> audioRendererUses { 0 };

    /// Hides the renderer from the audio thread and waits until no use of it
    /// is left. [message thread, before the renderer is replaced or dropped]
    void withdrawRendererFromAudioThread() noexcept;
    /// Shows the installed renderer to the audio thread if it is playable.
    /// [message thread]
    void offerRendererToAudioThread() noexcept;
};

/// Installs in the patch the factory that runs its worker and
/// source-transformer scripts in hidden web views. Provided by the editor
/// (or, in test executables, by an inactive stand-in).
void enableWebViewPatchWorker (Patch&);

} // namespace orlo
