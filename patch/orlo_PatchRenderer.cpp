#include "orlo_PatchRenderer.h"
#include "orlo_ClientEventQueue.h"
#include "orlo_PatchView.h"

#include "choc/text/choc_JSON.h"

#include <algorithm>
#include <cstring>

namespace orlo
{

TimelineEventGenerator::TimelineEventGenerator()
    : timeSignature (choc::value::createObject ("TimeSignature",
                                                "numerator", static_cast<int32_t> (0),
                                                "denominator", static_cast<int32_t> (0))),
      tempo (choc::value::createObject ("Tempo", "bpm", 0.0f)),
      transportState (choc::value::createObject ("TransportState", "flags", static_cast<int32_t> (0))),
      position (choc::value::createObject ("Position",
                                           "frameIndex", static_cast<int64_t> (0),
                                           "quarterNote", 0.0,
                                           "barStartQuarterNote", 0.0))
{
}

choc::value::Value addTypeToValueAsProperty (const choc::value::ValueView& value)
{
    choc::value::Value copy (value);

    if (value.isObject())
    {
        auto className = value.getObjectClassName();

        if (! className.empty())
            copy.addMember ("_type", choc::value::createString (className));
    }

    return copy;
}

namespace
{
    /// Makes `target` a copy of `source`, writing over target's own storage
    /// when it already holds a value of the same type without strings, as a
    /// slot that keeps an endpoint's events does after the first one; only
    /// another type allocates.
    void copyIntoReusingStorage (choc::value::Value& target, const choc::value::ValueView& source)
    {
        const auto& type = source.getType();

        if (target.getType() == type && ! type.usesStrings()
             && target.getRawDataSize() == type.getValueDataSize())
        {
            if (auto size = type.getValueDataSize(); size > 0)
                std::memcpy (target.getRawData(), source.getRawData(), size);

            return;
        }

        target = source;
    }
}

//==============================================================================
Patch::PatchRenderer::PatchRenderer (Patch& p)
    : patch (p),
      midiInputMessage (choc::value::createObject ("Message", "message", static_cast<int32_t> (0)))
{
    outputEventHandler = [&p] (uint64_t frame, std::string_view endpointID, const choc::value::ValueView& value)
    {
        p.handleOutputEvent (frame, endpointID, value);

        if (p.renderer == nullptr || value.isVoid())
            return;

        // A view may go away while it handles a message: find the receivers first.
        std::vector<std::pair<PatchView*, std::string>> receivers;

        for (auto& m : p.renderer->endpointListeners.eventMonitors)
            if (m->endpointID.toString() == endpointID)
                receivers.emplace_back (&m->view, m->replyType);

        for (auto& [view, replyType] : receivers)
            p.sendMessageToView (*view, replyType, value);
    };

    outputEventDrain = [this]
    {
        // Delivering may destroy this renderer (a view that unloads the
        // patch): take everything first and deliver through a copy of the
        // handler, which does nothing once the renderer is gone.
        auto handler = outputEventHandler;
        auto events = takeLatestOutputEvents();

        for (auto& e : events)
            handler (e.frame, e.endpointID, e.value);
    };
}

Patch::PatchRenderer::~PatchRenderer()
{
    patchWorker.reset();
    infiniteLoopCheckTimer.clear();
    outputEventDrain.reset();
    outputEventHandler.reset();
    outputEventThread.stop();
}

//==============================================================================
void Patch::PatchRenderer::build (Engine& engine, LoadParams& params, PlaybackParams newPlaybackParams, bool shouldLink,
                                  choc::com::Ptr<CacheDatabaseInterface> cacheToUse,
                                  const SourceTransformerFn& sourceTransformer,
                                  const std::function<void()>& stopCheck,
                                  uint32_t eventQueueSize)
{
    try
    {
        playbackParams = newPlaybackParams;
        manifest = std::move (params.manifest);

        if (! loadProgram (engine, playbackParams, sourceTransformer, stopCheck))
            return;

        stopCheck();
        AudioMIDIPerformer::Builder builder (engine, eventQueueSize);
        scanEndpointList (engine);
        stopCheck();

        sampleRate = playbackParams.sampleRate;
        connectPerformerEndpoints (playbackParams, builder);
        stopCheck();

        if (! shouldLink)
            return;

        if (! engine.link (errors, cacheToUse.get()))
            return;

        // The output-event thread drains the performer's output queue every
        // few milliseconds; the audio thread wakes it early only when that
        // queue is filling up. Waking it after every block that produced an
        // event would cost a system call per block on the audio thread. It
        // starts once the performer is ready, since it reads it.
        bool hasEventOutputs = builder.setEventOutputHandler ([this]
        {
            auto& queue = performer->outputEventQueue;

            if (queue.getUsedSpace() > queue.getCapacity() / 2)
                outputEventThread.trigger();
        });

        performer = builder.createPerformer();

        if (! performer->prepareToStart())
        {
            // Without an engine performer nothing can play: say so, rather
            // than leave a renderer that looks playable.
            errors.addError ("The engine could not create a performer");
            return;
        }

        if (hasEventOutputs)
        {
            latestOutputEvents.entries.reserve (performer->eventOutputEndpoints.size());

            for (auto& output : performer->eventOutputEndpoints)
                latestOutputEvents.entries.push_back ({ output.endpointID });

            outputEventThread.start (outputEventIntervalMs, [this] { sendOutputEventMessages(); });
        }

        latency = performer->performer.getLatency();

        for (auto& [endpointID, parameter] : parameterIDMap)
        {
            auto given = params.parameterValues.find (endpointID);
            auto value = given != params.parameterValues.end() ? given->second
                                                               : parameter->properties.defaultValue;
            parameter->setValue (value, true, 0, 0);
        }
    }
    catch (const choc::json::ParseError& e)
    {
        errors.addError (std::string (e.what()) + ":" + std::to_string (e.lineAndColumn.line)
                           + ":" + std::to_string (e.lineAndColumn.column));
    }
    catch (const std::runtime_error& e)
    {
        errors.addError (e.what());
    }
}

bool Patch::PatchRenderer::loadProgram (Engine& engine, const PlaybackParams& params,
                                        const SourceTransformerFn& sourceTransformer,
                                        const std::function<void()>& stopCheck)
{
    Program program;

    if (! manifest.addSourceFilesToProgram (program, errors, sourceTransformer, stopCheck))
        return false;

    auto settings = engine.getBuildSettings();
    settings.setFrequency (params.sampleRate)
            .setMaxBlockSize (params.blockSize)
            .setMainProcessor (manifest.mainProcessor);
    engine.setBuildSettings (settings);

    stopCheck();

    if (! engine.load (errors, program, manifest.createExternalResolverFunction(), {}))
        return false;

    programDetails = engine.getProgramDetails();
    inputEndpoints = engine.getInputEndpoints();
    outputEndpoints = engine.getOutputEndpoints();
    return true;
}

namespace
{
    bool isParameterEndpoint (const EndpointDetails& e)
    {
        if (! e.isInput || ! (e.isValue() || e.isEvent()))
            return false;

        if (! e.annotation.isObject() || ! e.annotation.hasObjectMember ("name"))
            return false;

        if (e.dataTypes.size() != 1)
            return false;

        auto& type = e.dataTypes.front();
        return type.isInt32() || type.isInt64() || type.isFloat32() || type.isFloat64() || type.isBool();
    }
}

void Patch::PatchRenderer::scanEndpointList (const Engine& engine)
{
    for (auto& e : inputEndpoints)
    {
        if (isParameterEndpoint (e))
        {
            auto handle = engine.isLoaded() ? engine.getEndpointHandle (e.endpointID) : 0u;
            auto parameter = std::make_shared<PatchParameter> (shared_from_this(), e, handle);
            parameterList.push_back (parameter);
            parameterIDMap[e.endpointID.toString()] = parameter;
            continue;
        }

        if (e.getNumAudioChannels() != 0 || e.isMIDI())
            continue;

        std::string* timelineID = nullptr;

        if (e.isTimelineTimeSignature())       timelineID = &timeSignatureEndpointID;
        else if (e.isTimelinePosition())       timelineID = &positionEndpointID;
        else if (e.isTimelineTransportState()) timelineID = &transportStateEndpointID;
        else if (e.isTimelineTempo())          timelineID = &tempoEndpointID;

        if (timelineID != nullptr)
        {
            *timelineID = e.endpointID.toString();
            hasTimelineEndpoints = true;
        }
    }
}

void Patch::PatchRenderer::connectPerformerEndpoints (const PlaybackParams& params, AudioMIDIPerformer::Builder& builder)
{
    builder.connectEndpoints (params.numInputChannels, params.numOutputChannels,
                              [this] (const EndpointID& endpointID) { return createAudioDataListener (endpointID); });
}

//==============================================================================
void Patch::PatchRenderer::resetToInitialState()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (performer == nullptr)
        return;

    auto fresh = performer->engine.createPerformer();

    if (! fresh)
        return;

    performer->coercion.setPerformer (fresh);

    {
        std::lock_guard<std::mutex> lock (processLock);
        std::swap (performer->performer, fresh);
    }

    for (auto& p : parameterList)
        p->setValue (p->properties.defaultValue, true, -1, 0);

    // `fresh` now holds the old engine performer, released here, outside the lock.
}

//==============================================================================
void Patch::PatchRenderer::sendOutputEventMessages()
{
    // [output-event thread]
    bool anyNew = false;

    performer->handlePendingOutputEvents ([this, &anyNew] (uint64_t frame, std::string_view endpointID, const choc::value::ValueView& value)
    {
        std::lock_guard<std::mutex> lock (latestOutputEvents.lock);

        for (auto& e : latestOutputEvents.entries)
        {
            if (e.endpointID == endpointID)
            {
                auto& slot = e.events.add();
                slot.frame = frame;
                copyIntoReusingStorage (slot.value, value);
                anyNew = true;
                return;
            }
        }
    });

    // One drain at a time waits for the message thread, and drains are
    // posted at most once per outputEventIntervalMs; each takes whatever has
    // arrived by the time it runs. This thread runs at least that often, so
    // an event held back here goes with the next round.
    latestOutputEvents.unposted = latestOutputEvents.unposted || anyNew;
    const auto now = std::chrono::steady_clock::now();

    if (latestOutputEvents.unposted
         && now - latestOutputEvents.lastDrainPost >= std::chrono::milliseconds (outputEventIntervalMs)
         && ! latestOutputEvents.drainPosted.exchange (true, std::memory_order_acq_rel))
    {
        latestOutputEvents.unposted = false;
        latestOutputEvents.lastDrainPost = now;
        choc::messageloop::postMessage ([drain = outputEventDrain] { drain(); });
    }
}

std::vector<Patch::PatchRenderer::LatestOutputEvents::Taken> Patch::PatchRenderer::takeLatestOutputEvents()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    // Cleared before the entries are taken: an event that arrives after this
    // posts the next drain.
    latestOutputEvents.drainPosted.store (false, std::memory_order_release);

    std::vector<LatestOutputEvents::Taken> taken;
    taken.reserve (latestOutputEvents.entries.size() * outputEventsKeptPerEndpoint);

    std::lock_guard<std::mutex> lock (latestOutputEvents.lock);

    // Copied, not moved: each slot keeps its storage for the next event.
    for (auto& e : latestOutputEvents.entries)
        e.events.takeAll ([&] (LatestOutputEvents::Event& event)
        {
            taken.push_back ({ e.endpointID, event.frame, addTypeToValueAsProperty (event.value) });
        });

    return taken;
}

} // namespace orlo
