// The implementation object: construction, loading and activation; the port,
// latency and parameter caches; the editor-to-host queue with the parameter
// callbacks; and the parameters extension.

#include "orlo_ClapPluginImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orlo::plugin::clap::detail
{

namespace
{
    // The sum spans all endpoints of one direction, with endpoints that carry no audio adding
    // nothing. loadPatch uses it both for the playback settings and for the length of the channel
    // pointer tables, so the two agree.
    uint32_t countAudioChannels (const EndpointDetailsList& endpoints)
    {
        uint32_t total = 0;

        for (auto& e : endpoints)
            total += e.getNumAudioChannels();

        return total;
    }

    /// The step count of a parameter the host sees as stepped; none for a
    /// continuous one (and for one whose steps cannot be counted: an empty,
    /// inverted or non-finite range, or a step larger than the range).
    std::optional<float> getSteps (const PatchParameterProperties& p)
    {
        // Named values take precedence over the boolean and discrete flags. Steps are the gaps
        // between values: four names give 3 steps, which the host sees as 0 to 3. A single name
        // does not make a parameter stepped.
        if (p.valueStrings.size() >= 2)
            return static_cast<float> (p.valueStrings.size() - 1);

        if (p.boolean)
            return 1.0f;

        if (p.discrete && p.step > 0)
        {
            // A range of 0 to 10 with step 3 gives 3.33, cut to 3 steps. The bounds below refuse
            // NaN and infinity and keep the conversion to uint64_t within its range.
            auto quotient = (p.maxValue - p.minValue) / p.step;

            if (std::isfinite (quotient) && quotient >= 1.0f && quotient < 1.0e15f)
                return static_cast<float> (static_cast<uint64_t> (quotient));
        }

        return {};
    }

    // Maps x from lo..hi to loOut..hiOut without clamping, so a value outside the input range
    // lands outside the output range. With x = 5, 0..10 to 0..4 gives 4 × 5 / 10 = 2.
    float linearMap (float x, float lo, float hi, float loOut, float hiOut) noexcept
    {
        auto inRange = hi - lo;

        // An input range of zero width would divide by zero below; all of it maps to the low end
        // instead.
        if (inRange == 0)
            return loOut;

        auto outRange = hiOut - loOut;
        auto product = outRange * (x - lo);
        auto quotient = product / inRange;
        return loOut + quotient;
    }

    // Compares raw bytes, padding and the tails of the name arrays included. This works because
    // the code that fills the port and parameter records zeroes each one first; a record filled
    // without that could look changed when it is not.
    template <typename Record>
    bool sameRecords (const std::vector<Record>& a, const std::vector<Record>& b)
    {
        return a.size() == b.size()
                && (a.empty() || std::memcmp (a.data(), b.data(), a.size() * sizeof (Record)) == 0);
    }

    /// Clears the host-value guard when the setter leaves, however it leaves.
    struct HostValueScope
    {
        // Records which thread is setting a host value. parameterValueChanged and parameterGesture
        // compare it with their own thread, so the echo is dropped while a change made on another
        // thread at the same moment still goes out.
        explicit HostValueScope (std::atomic<std::thread::id>& t) noexcept
            : thread (t), previous (t.exchange (std::this_thread::get_id())) {}

        // Puts back the earlier id instead of an empty one, so that a nested scope on the same
        // thread does not end the outer one.
        ~HostValueScope()   { thread.store (previous); }

        std::atomic<std::thread::id>& thread;
        std::thread::id previous;
    };
}

void copyAndNullTerminateTruncatingIfNecessary (const std::string& text, char* destination, size_t destinationSize) noexcept
{
    if (destination == nullptr || destinationSize == 0)
        return;

    // Counts up to the first null character and leaves one byte for the terminator: ten characters
    // into 8 bytes copy 7 and put the null at index 7.
    auto length = std::min (std::strlen (text.c_str()), destinationSize - 1);
    std::memcpy (destination, text.data(), length);
    destination[length] = 0;
}

//==============================================================================
Plugin::Impl::Impl (const clap_host_t& h, const std::filesystem::path& path, const Environment& e)
    : host (&h), manifestPath (path), environment (e)
{
    environment.initialisePatch (patch);
    patch.hostDescription = "CLAP";
    // The ring gets its slots before the parameter callbacks that push into it are installed by
    // the cache update below.
    editorToHostQueue.reset (editorToHostQueueCapacity);

    // A first load with provisional settings, so that ports, parameters and latency can be queried
    // before the host activates. clapPlugin_activate loads again with the host's own rate and
    // block size. The result is not checked: an instance whose patch fails to load is still made,
    // and the caches are then filled from whatever renderer there is.
    loadPatch (manifestPath, { 44100.0, 128 });

    updateParameterInfoCachesFromLoadedPatch();
    updateAudioPortInfoCachesFromLoadedPatch();
    // Hosts scan the note ports before the first activation too.
    updateNotePortInfoCachesFromLoadedPatch();
}

Plugin::Impl::~Impl()
{
    // The editor goes first (its view leaves the patch), then the rest in
    // reverse order of declaration, the patch last but for the environment.
    closeEditor();

    try
    {
        // pluginDestroy has normally done this already. A second call does nothing, since the
        // handler id, the watcher and the timer id are cleared as they are released. The try block
        // matters because an exception leaving a destructor ends the process.
        stopServingMessageLoop();
    }
    catch (...) {}
}

bool Plugin::Impl::isPlayable() const
{
    return patch.isPlayable();
}

// Loads in two passes: the preload makes the endpoints known, their channel counts complete the
// playback settings, and the real load then runs with those settings. Answers true only when the
// patch ends up playable.
bool Plugin::Impl::loadPatch (const std::filesystem::path& path, FrequencyAndBlockSize settings)
{
    auto manifest = environment.makePatchManifest (path);

    Patch::LoadParams loadParams;

    // The values now in use are taken before the preload can replace the renderer, and go into the
    // load, so that activating again keeps what the user or the host has set.
    if (patch.renderer != nullptr)
        for (auto& p : patch.renderer->parameterList)
            loadParams.parameterValues[p->properties.endpointID] = p->currentValue.load();

    // A load that fails after the preload leaves the patch with defaults; the
    // state it had is then kept as pending, so that a save meanwhile writes
    // it and the next successful activation brings it back.
    std::optional<StateCache> stateBefore;

    // A state that is already pending is newer than what the patch plays, so it is neither
    // replaced here nor in fail.
    if (! pendingState.has_value() && isPlayable())
    {
        auto json = getStateAsJSON();
        stateBefore = StateCache { std::vector<uint8_t> (json.begin(), json.end()), patch.getFullStoredState() };
    }

    auto fail = [&]
    {
        if (stateBefore.has_value() && ! pendingState.has_value())
            pendingState = std::move (stateBefore);

        return false;
    };

    if (! patch.preload (manifest))
        return fail();

    auto numInputs = patch.renderer != nullptr ? countAudioChannels (patch.renderer->inputEndpoints) : 0;
    auto numOutputs = patch.renderer != nullptr ? countAudioChannels (patch.renderer->outputEndpoints) : 0;

    Patch::PlaybackParams wanted { settings.frequency, settings.blockSize, numInputs, numOutputs };

    // Rebuilds only when rate, block size or a channel count differs. Going from the constructor's
    // 44100 and 128 to a host's 48000 and 512 does; activating twice with equal settings does not.
    if (! (patch.currentPlaybackParams == wanted))
    {
        patch.currentPlaybackParams = wanted;
        patch.rebuild (true);
    }

    // Moved only now, because the preload above still needed the manifest.
    loadParams.manifest = std::move (manifest);

    if (! patch.loadPatch (loadParams, true) || ! isPlayable())
        return fail();

    // One pointer for each channel, not for each endpoint: a stereo and a mono input give 3
    // entries. The tables and buffers are replaced after the load has succeeded, so a failed load
    // leaves the earlier ones as they were.
    inputChannelPointers.assign (countAudioChannels (patch.renderer->inputEndpoints), nullptr);
    outputChannelPointers.assign (countAudioChannels (patch.renderer->outputEndpoints), nullptr);
    pieceInputPointers.assign (inputChannelPointers.size(), nullptr);
    pieceOutputPointers.assign (outputChannelPointers.size(), nullptr);
    // Bounded, not the host's maximum block: CLAP allows up to INT32_MAX
    // frames, which some hosts pass for offline rendering.
    const auto standInFrames = std::clamp<uint32_t> (settings.blockSize, 1, maxStandInFrames);
    silentInput.assign (standInFrames, 0.0f);
    discardedOutput.assign (standInFrames, 0.0f);
    return true;
}

// Loads the patch with the host's settings, rebuilds the caches, applies a waiting state, tells
// the host what changed and marks the plug-in active last. The order matters: the notifications
// invite the host to read caches that must already be up to date.
bool Plugin::Impl::clapPlugin_activate (double sampleRate, uint32_t, uint32_t maximumFrames)
{
    // Refused at the boundary, before anything changes.
    if (! std::isfinite (sampleRate) || sampleRate <= 0 || maximumFrames == 0)
        return false;

    lastActivation = { sampleRate, maximumFrames };

    // Copies, because the update calls below clear the caches; they are compared afterwards to
    // decide which rescans to ask for.
    auto previousParameters = parameterInfoCache;
    auto previousAudioInputs = audioInputPortInfoCache, previousAudioOutputs = audioOutputPortInfoCache;
    auto previousNoteInputs = noteInputPortInfoCache, previousNoteOutputs = noteOutputPortInfoCache;

    // On failure the caches keep their old contents and isActive stays unset, so the host goes on
    // seeing the lists it already knows.
    if (! loadPatch (manifestPath, lastActivation))
        return false;

    updateParameterInfoCachesFromLoadedPatch();
    updateAudioPortInfoCachesFromLoadedPatch();
    updateNotePortInfoCachesFromLoadedPatch();

    if (pendingState.has_value())
    {
        // The state is taken out and the pending one cleared before the patch receives it, so it
        // is applied once and a later activation does not bring it back over newer values.
        auto state = std::move (pendingState->state);
        pendingState.reset();
        patch.setFullStoredState (state);
    }

    // The host reads the latency after activating: it hears of it here only
    // when it differs from what the host has read.
    tellHostIfLatencyChanged();

    // Rescans of the port and parameter lists are for a deactivated plug-in:
    // they are asked for only when a list really changed (it does not for a
    // patch that stays the same); the values may always be rescanned.

    if (auto notePorts = getHostExtension<clap_host_note_ports_t> (CLAP_EXT_NOTE_PORTS))
    {
        // Asked again at each activation; a host without this function leaves the earlier answer
        // in place.
        if (notePorts->supported_dialects != nullptr)
            hostNoteDialects = notePorts->supported_dialects (host);

        if (notePorts->rescan != nullptr
             && ! (sameRecords (previousNoteInputs, noteInputPortInfoCache) && sameRecords (previousNoteOutputs, noteOutputPortInfoCache)))
            notePorts->rescan (host, CLAP_NOTE_PORTS_RESCAN_ALL);
    }

    if (auto audioPorts = getHostExtension<clap_host_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
        audioPorts != nullptr && audioPorts->rescan != nullptr && audioPorts->is_rescan_flag_supported != nullptr
          && ! (sameRecords (previousAudioInputs, audioInputPortInfoCache) && sameRecords (previousAudioOutputs, audioOutputPortInfoCache))
          && audioPorts->is_rescan_flag_supported (host, CLAP_AUDIO_PORTS_RESCAN_LIST))
        audioPorts->rescan (host, CLAP_AUDIO_PORTS_RESCAN_LIST);

    // The values are rescanned even when the list is the same, since the load or the pending state
    // may have changed them.
    if (auto params = getHostExtension<clap_host_params_t> (CLAP_EXT_PARAMS); params != nullptr && params->rescan != nullptr)
        params->rescan (host, sameRecords (previousParameters, parameterInfoCache) ? CLAP_PARAM_RESCAN_VALUES
                                                                                     : CLAP_PARAM_RESCAN_ALL);

    // Pairs with the acquire loads in paramsFlush and setParameterValue: a thread that sees true
    // also sees the caches and buffers prepared above. Until this store, a flush is still handled
    // as a main-thread call.
    isActive.store (true, std::memory_order_release);
    return true;
}

// Clears the flag and nothing else. The patch stays loaded, so ports, parameters and state can
// still be queried, and the next activation loads again.
void Plugin::Impl::clapPlugin_deactivate()
{
    isActive.store (false, std::memory_order_release);
}

bool Plugin::Impl::clapPlugin_startProcessing()
{
    // Hosts may process on a different thread after each start.
    audioThread.reset();
    // The patch, and further down its performer, keep their own records of the audio thread; each
    // must be reset along with ours when the host changes threads.
    patch.audioThread.reset();
    ORLO_ASSERT_AUDIO_THREAD (audioThread);

    // Holds the renderer for the rest of this call. Without one there is nothing to play, and the
    // start is refused.
    Patch::AudioRendererUse use (patch);

    if (! use)
        return false;

    if (use.get()->performer != nullptr)
        use.get()->performer->resetAudioThread();

    return true;
}

// Nothing to undo here: the thread records are reset by the next start.
void Plugin::Impl::clapPlugin_stopProcessing()  {}

void Plugin::Impl::clapPlugin_reset()
{
    // A host resets after a jump of its transport or a stop: every filter
    // and meter starts again from silence, every parameter keeps its value.
    patch.resetProcessingState();
}

//==============================================================================
void Plugin::Impl::updateAudioPortInfoCachesFromLoadedPatch()
{
    // Cleared before the renderer check, so that a patch without a renderer shows no ports rather
    // than those of an earlier load.
    audioInputPortInfoCache.clear();
    audioOutputPortInfoCache.clear();

    if (patch.renderer == nullptr)
        return;

    auto fill = [] (const EndpointDetailsList& endpoints, std::vector<clap_audio_port_info_t>& cache)
    {
        for (auto& e : endpoints)
        {
            auto channels = e.getNumAudioChannels();

            // Endpoints without audio, such as MIDI ones, get no port. Ids therefore count audio
            // ports, not endpoints, and equal the index in the cache.
            if (channels == 0)
                continue;

            clap_audio_port_info_t info;
            std::memset (&info, 0, sizeof (info));
            info.id = static_cast<clap_id> (cache.size());
            copyAndNullTerminateTruncatingIfNecessary (e.endpointID.toString(), info.name, sizeof (info.name));
            info.flags = cache.empty() ? CLAP_AUDIO_PORT_IS_MAIN : 0;
            info.channel_count = channels;
            // CLAP names port types for mono and stereo; a port with 6 channels, say, has a null
            // type and is described by its channel count alone.
            info.port_type = channels == 1 ? CLAP_PORT_MONO : (channels == 2 ? CLAP_PORT_STEREO : nullptr);
            info.in_place_pair = CLAP_INVALID_ID;
            cache.push_back (info);
        }
    };

    fill (patch.renderer->inputEndpoints, audioInputPortInfoCache);
    fill (patch.renderer->outputEndpoints, audioOutputPortInfoCache);
}

void Plugin::Impl::updateNotePortInfoCachesFromLoadedPatch()
{
    // noteInputPortInfoCache and midiInputEndpointIDs are filled in step: entry i of one belongs
    // to entry i of the other, which leads from a note port index to its endpoint. Clear and
    // extend them together.
    noteInputPortInfoCache.clear();
    midiInputEndpointIDs.clear();
    noteOutputPortInfoCache.clear();

    if (patch.renderer == nullptr)
        return;

    auto makeInfo = [] (uint32_t index, const EndpointDetails& e)
    {
        clap_note_port_info_t info;
        std::memset (&info, 0, sizeof (info));
        info.id = index;
        info.supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
        info.preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
        copyAndNullTerminateTruncatingIfNecessary (e.endpointID.toString(), info.name, sizeof (info.name));
        return info;
    };

    for (auto& e : patch.renderer->inputEndpoints)
    {
        if (e.isMIDI())
        {
            noteInputPortInfoCache.push_back (makeInfo (static_cast<uint32_t> (noteInputPortInfoCache.size()), e));
            midiInputEndpointIDs.push_back (e.endpointID);
        }
    }

    for (auto& e : patch.renderer->outputEndpoints)
    {
        if (e.isMIDI())
        {
            // The host is offered one note output at most, the first MIDI output endpoint, with id
            // 0.
            noteOutputPortInfoCache.push_back (makeInfo (0, e));
            break;
        }
    }
}

uint32_t Plugin::Impl::getLatency() const
{
    if (patch.renderer == nullptr)
        return 0;

    auto latency = patch.renderer->latency;

    // Written as a negated comparison so that NaN is answered as 0 too, along with zero and
    // negative values.
    if (! (latency > 0))
        return 0;

    // Fractions are dropped, 512.7 becoming 512, and values too large for 32 bits are held at the
    // maximum, as converting them would be undefined.
    return latency >= 4294967295.0 ? 0xffffffffu : static_cast<uint32_t> (latency);
}

// The latency query goes through here so that the value the host has read is remembered for
// tellHostIfLatencyChanged.
uint32_t Plugin::Impl::getLatencyForHost()
{
    auto latency = getLatency();
    latencyKnownToHost.store (latency);
    return latency;
}

void Plugin::Impl::tellHostIfLatencyChanged()
{
    const int64_t latency = getLatency();
    auto known = latencyKnownToHost.load();

    // A negative value means the host has not read the latency yet, so there is nothing to
    // correct. If it read 256 and the latency is now 512, it is told; if it is still 256, it is
    // not.
    if (known < 0 || known == latency)
        return;

    auto extension = getHostExtension<clap_host_latency_t> (CLAP_EXT_LATENCY);

    if (extension == nullptr || extension->changed == nullptr)
        return;

    // Noted before the call: a host that activates the plug-in again from
    // inside changed finds nothing left to tell.
    latencyKnownToHost.store (latency);
    extension->changed (host);
}

//==============================================================================
float Plugin::Impl::MappingFunctions::toClap (float v) const noexcept    { return linearMap (v, min, max, 0, steps); }
// The inverse of toClap, from the host's steps back to the patch's range. With a range of 0 to 1
// and 4 steps, host value 3 becomes 1 × 3 / 4 = 0.75.
float Plugin::Impl::MappingFunctions::fromClap (float v) const noexcept  { return linearMap (v, 0, steps, min, max); }

// Rebuilds the host's view of the parameters: the ordered list it scans, and two maps from id to
// parameter and to step mapping. An id found in mappingFunctionsByID marks a stepped parameter,
// and each conversion to or from the host's scale relies on that.
void Plugin::Impl::updateParameterInfoCachesFromLoadedPatch()
{
    parameterInfoCache.clear();
    parametersByID.clear();
    mappingFunctionsByID.clear();

    if (patch.renderer == nullptr)
        return;

    for (auto& parameter : patch.renderer->parameterList)
    {
        auto& props = parameter->properties;

        // A parameter left out here is out of the host's reach by id as well, and gets none of the
        // callbacks installed below.
        if (! props.automatable)
            continue;

        auto id = parameter->endpointHandle;
        auto steps = getSteps (props);

        clap_param_info_t info;
        std::memset (&info, 0, sizeof (info));
        info.id = id;
        info.flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS | (steps ? CLAP_PARAM_IS_STEPPED : 0);
        copyAndNullTerminateTruncatingIfNecessary (props.name, info.name, sizeof (info.name));
        copyAndNullTerminateTruncatingIfNecessary (props.group, info.module, sizeof (info.module));

        if (steps)
        {
            // The host sees a stepped parameter as 0 to the step count. For -12 to 12 with step 6
            // there are 4 steps, and a default of 0 becomes 4 × 12 / 24 = 2.
            MappingFunctions mapping { props.minValue, props.maxValue, *steps };
            info.min_value = 0.0;
            info.max_value = static_cast<double> (*steps);
            info.default_value = static_cast<double> (mapping.toClap (props.defaultValue));
            mappingFunctionsByID[id] = mapping;
        }
        else
        {
            info.min_value = static_cast<double> (props.minValue);
            info.max_value = static_cast<double> (props.maxValue);
            info.default_value = static_cast<double> (props.defaultValue);
        }

        parameterInfoCache.push_back (info);
        parametersByID[id] = parameter;

        // The callbacks are set on the parameter objects of the current renderer, so this update
        // has to run again after a load that replaces them. They capture this, and must not be
        // called once the Impl is gone.
        parameter->valueChanged = [this, id] (float v)  { parameterValueChanged (id, v); };
        parameter->gestureStart = [this, id]           { parameterGesture (id, true); };
        parameter->gestureEnd   = [this, id]           { parameterGesture (id, false); };
    }
}

// Takes a value in the host's scale. Non-finite values and unknown ids are ignored without an
// error.
void Plugin::Impl::setParameterValue (uint32_t id, float value)
{
    if (! std::isfinite (value))
        return;

    auto found = parametersByID.find (id);

    if (found == parametersByID.end())
        return;

    // Must be in place before setValue, which can call valueChanged on this thread; without it the
    // host's own value would be queued back to it as an edit.
    HostValueScope guard (hostValueThread);

    if (auto mapping = mappingFunctionsByID.find (id); mapping != mappingFunctionsByID.end())
        value = mapping->second.fromClap (value);

    auto& parameter = *found->second;
    parameter.setValue (value, false, -1, 0);

    // While a state waits for a playable patch, a value the host sets is
    // part of that state (the parameter objects it reaches play nothing).
    // (Only on the main thread while inactive: the audio thread never reads pendingState.)
    if (! isActive.load (std::memory_order_acquire) && orlo::detail::isMessageThread()
         && pendingState.has_value() && ! isPlayable())
        setPendingParameterValue (parameter.properties.endpointID, parameter.currentValue.load());
}

bool Plugin::Impl::clapParameters_getValue (clap_id id, double* out) const
{
    auto found = parametersByID.find (id);

    if (out == nullptr || found == parametersByID.end())
        return false;

    auto v = found->second->currentValue.load();

    if (auto mapping = mappingFunctionsByID.find (id); mapping != mappingFunctionsByID.end())
        v = mapping->second.toClap (v);

    *out = static_cast<double> (v);
    return true;
}

bool Plugin::Impl::clapParameters_valueToText (clap_id id, double value, char* display, uint32_t size) const
{
    auto found = parametersByID.find (id);

    if (display == nullptr || found == parametersByID.end())
        return false;

    auto v = static_cast<float> (value);

    if (auto mapping = mappingFunctionsByID.find (id); mapping != mappingFunctionsByID.end())
        v = mapping->second.fromClap (v);

    auto text = found->second->properties.getValueAsString (v);

    // With size 0 nothing is written, yet the call still succeeds. Text that is too long is cut
    // and terminated, and the "%s" format keeps a percent sign in the text literal.
    if (size > 0)
        std::snprintf (display, size, "%s", text.c_str());

    return true;
}

bool Plugin::Impl::clapParameters_textToValue (clap_id id, const char* display, double* out) const
{
    auto found = parametersByID.find (id);

    if (display == nullptr || out == nullptr || found == parametersByID.end())
        return false;

    auto result = found->second->properties.getStringAsValue (display);

    // "nan", "inf" and numbers beyond float's range are no values.
    if (! result.has_value() || ! std::isfinite (*result))
        return false;

    auto v = *result;

    if (auto mapping = mappingFunctionsByID.find (id); mapping != mappingFunctionsByID.end())
        v = mapping->second.toClap (v);

    // Checked again because the mapping can overflow: 1e38 on a range of 0 to 1 with 4 steps gives
    // a product of 4e38, beyond float's largest value of about 3.4e38.
    if (! std::isfinite (v))
        return false;

    *out = static_cast<double> (v);
    return true;
}

void Plugin::Impl::clapParameters_flush (const clap_input_events_t* in, const clap_output_events_t* out)
{
    // Held across the whole event loop, so that all events of one flush reach the same renderer.
    Patch::AudioRendererUse use (patch);

    if (in != nullptr && in->size != nullptr && in->get != nullptr)
    {
        auto count = in->size (in);

        // Event type numbers have a meaning only within their space, so events of other spaces are
        // skipped.
        for (uint32_t i = 0; i < count; ++i)
            if (auto e = in->get (in, i); e != nullptr && e->space_id == CLAP_CORE_EVENT_SPACE_ID)
                dispatchEvent (*e, use.get());
    }

    // The host never runs flush and process together, so flush may drain the
    // queue too: editor changes reach a host that is not processing.
    if (out != nullptr && out->try_push != nullptr)
        consumeEventsFromEditor (*out);
}

//==============================================================================
void Plugin::Impl::EditorToHostQueue::reset (uint32_t capacity)
{
    // One slot more than the capacity, because one stays free to tell a full ring from an empty
    // one: equal positions mean empty. A capacity of 3 takes 4 slots.
    slots.assign (static_cast<size_t> (capacity) + 1, QueueItem {});
    readPos = 0;
    writePos = 0;
}

bool Plugin::Impl::EditorToHostQueue::push (const QueueItem& item)
{
    // The lock orders writers among themselves, as edits may come from several threads. The reader
    // takes no lock, so there must be one reader at a time.
    std::lock_guard<std::mutex> lock (writerLock);
    auto w = writePos.load();
    auto n = next (w);

    if (n == readPos.load())
        return false;

    // The item is stored before writePos moves; the other way round, pop could read a slot that is
    // not yet filled.
    slots[w] = item;
    writePos.store (n);
    return true;
}

bool Plugin::Impl::EditorToHostQueue::pop (QueueItem& item)
{
    auto r = readPos.load();

    if (r == writePos.load())
        return false;

    // Copied out before readPos moves, since from then on a writer may reuse the slot.
    item = slots[r];
    readPos.store (next (r));
    return true;
}

void Plugin::Impl::parameterValueChanged (uint32_t id, float value)
{
    if (hostValueThread.load() == std::this_thread::get_id())
        return;   // the echo of a value that the host itself set

    if (! hasEditor())
        return;

    // The patch reports values in its own range; a stepped parameter is converted here so that the
    // queue holds host values.
    if (auto mapping = mappingFunctionsByID.find (id); mapping != mappingFunctionsByID.end())
        value = mapping->second.toClap (value);

    queueForHost (SendValue { id, value });
}

void Plugin::Impl::parameterGesture (uint32_t id, bool isStart)
{
    if (hostValueThread.load() == std::this_thread::get_id() || ! hasEditor())
        return;

    // Gestures share the queue with the values, so the host receives begin, values and end in the
    // order in which they happened.
    if (isStart)
        queueForHost (BeginGesture { id });
    else
        queueForHost (EndGesture { id });
}

void Plugin::Impl::queueForHost (const QueueItem& item)
{
    editorToHostQueue.push (item);   // a full ring drops the item

    // Asks the host to call flush, which drains the queue even when no processing is running.
    if (auto params = getHostExtension<clap_host_params_t> (CLAP_EXT_PARAMS); params != nullptr && params->request_flush != nullptr)
        params->request_flush (host);
}

void Plugin::Impl::consumeEventsFromEditor (const clap_output_events_t& out)
{
    QueueItem item;

    while (editorToHostQueue.pop (item))
    {
        if (auto value = std::get_if<SendValue> (&item))
        {
            clap_event_param_value_t e;
            // Zeroing also sets the event's time to 0 and its space to the core event space, whose
            // id is 0.
            std::memset (&e, 0, sizeof (e));
            e.header.size = sizeof (e);
            e.header.type = CLAP_EVENT_PARAM_VALUE;
            e.param_id = value->parameterID;
            e.cookie = nullptr;
            // In CLAP, -1 for note, port, channel and key is a wildcard: the value applies to the
            // parameter as a whole, not to one voice.
            e.note_id = -1;
            e.port_index = -1;
            e.channel = -1;
            e.key = -1;
            e.value = static_cast<double> (value->value);
            out.try_push (&out, &e.header);
        }
        else
        {
            clap_event_param_gesture_t e;
            std::memset (&e, 0, sizeof (e));
            e.header.size = sizeof (e);
            // The queue item is one of three kinds, and the value was handled above, so what is
            // not a begin here is an end.
            bool begin = std::holds_alternative<BeginGesture> (item);
            e.header.type = begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
            e.param_id = begin ? std::get<BeginGesture> (item).parameterID : std::get<EndGesture> (item).parameterID;
            out.try_push (&out, &e.header);
        }
    }
}

} // namespace orlo::plugin::clap::detail
