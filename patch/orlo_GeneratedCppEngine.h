#pragma once

// The engine and performer interfaces over a generated signal-chain class.
//
// GeneratedCppEngine<GeneratedClass> is cheap and passive: loading and
// linking only set two flags, the program details are the generated
// program's fixed JSON text and endpoint handles come from its name lookup.
// Its nested Performer holds one GeneratedClass instance by value and
// forwards every call to it, adding the block size, the clearing of the
// trailing input frames, the output-event iteration with its overrun count,
// and fixed answers for block size, event buffer size and latency.
//
// What GeneratedClass must offer (Vesk_Main does):
//   static const char programDetailsJSON[]; static uint32_t programDetailsLength;
//   static uint32_t getEndpointHandleForName (std::string_view);
//   EndpointHandle::{waveformEvent, distortionLevelEvent, ..., console};
//   consoleText; default constructor; initialise (int32, double); and the
//   variant operations advance, setInputFrames, setValue, addEvent,
//   copyOutputValue, copyOutputFrames, getNumOutputEvents, readOutputEvent,
//   getOutputEventType, resetOutputEventCount.
//
// Neither class locks. Reference counts are atomic. The engine is used by
// the thread that builds the patch; a performer by one thread at a time,
// the audio thread once playback starts, where it allocates nothing.

#include "orlo_BuildSettings.h"
#include "orlo_EngineInterface.h"
#include "orlo_ThreadChecks.h"

#include "choc/platform/choc_COM.h"

#include <cstring>
#include <string>

namespace orlo
{

namespace detail
{
    /// A session ID from 1 to 1048576 for builds that give none. Any thread.
    uint32_t pickRandomSessionID() noexcept;
}

template <typename GeneratedClass>
struct GeneratedCppEngine  : public choc::com::ObjectWithAtomicRefCount<EngineInterface, GeneratedCppEngine<GeneratedClass>>
{
    static constexpr uint32_t maximumBlockSize = 512;
    static constexpr uint32_t eventBufferSize = 32;

    GeneratedCppEngine() = default;
    virtual ~GeneratedCppEngine() = default;

    //==============================================================================
    /// One running instance of the generated class.
    struct Performer  : public choc::com::ObjectWithAtomicRefCount<PerformerInterface, Performer>
    {
        /// [build thread] Constructs the generated class and initialises it
        /// with the session ID and sample rate.
        Performer (int32_t session, double sampleRate)  : sessionID (session), frequency (sampleRate)
        {
            processor.initialise (sessionID, frequency);
        }

        virtual ~Performer() = default;

        // [audio thread] from here on.
        void setBlockSize (uint32_t numFrames) override      { blockSize = numFrames; }

        void setInputFrames (uint32_t endpoint, const void* frames, uint32_t numFrames) override
        {
            detail::OneThreadAtATime::Scope inUse (useCheck);
            uint32_t framesToClear = numFrames < blockSize ? blockSize - numFrames : 0;

            // The processor stages at most maximumBlockSize frames: never ask
            // it to clear beyond them.
            if (numFrames >= maximumBlockSize)
                framesToClear = 0;
            else if (framesToClear > maximumBlockSize - numFrames)
                framesToClear = maximumBlockSize - numFrames;

            processor.setInputFrames (endpoint, frames, numFrames, framesToClear);
        }

        void setInputValue (uint32_t endpoint, const void* data, uint32_t frames) override
        {
            detail::OneThreadAtATime::Scope inUse (useCheck);
            processor.setValue (endpoint, data, static_cast<int32_t> (frames));
        }

        void addInputEvent (uint32_t endpoint, uint32_t typeIndex, const void* data) override
        {
            detail::OneThreadAtATime::Scope inUse (useCheck);
            processor.addEvent (endpoint, typeIndex, static_cast<const uint8_t*> (data));
        }

        void copyOutputValue (uint32_t endpoint, void* dest) override
        {
            detail::OneThreadAtATime::Scope inUse (useCheck);
            processor.copyOutputValue (endpoint, dest);
        }

        void copyOutputFrames (uint32_t endpoint, void* dest, uint32_t numFrames) override
        {
            detail::OneThreadAtATime::Scope inUse (useCheck);
            processor.copyOutputFrames (endpoint, dest, numFrames);
        }

        void iterateOutputEvents (uint32_t endpoint, void* context, PerformerInterface::HandleOutputEventFn handler) override
        {
            detail::OneThreadAtATime::Scope inUse (useCheck);
            auto numEvents = processor.getNumOutputEvents (endpoint);

            if (numEvents == 0)
                return;

            if (numEvents > eventBufferSize)
            {
                ++numXRuns;
                numEvents = eventBufferSize;
            }

            for (uint32_t i = 0; i < numEvents; ++i)
            {
                auto frame = processor.readOutputEvent (endpoint, i, eventData);
                auto type = processor.getOutputEventType (endpoint, i);

                if (! handler (context, endpoint, type, frame, eventData, getEventPayloadSize (endpoint, type)))
                    break;
            }

            processor.resetOutputEventCount (endpoint);
        }

        /// Re-initialises the processor with the session ID and rate given at
        /// construction, which clears all its processing state (Vesk_Main
        /// keeps its variant and re-sends the parameter values it remembers).
        void reset() override                               { detail::OneThreadAtATime::Scope inUse (useCheck); processor.initialise (sessionID, frequency); }

        void advance() override                             { detail::OneThreadAtATime::Scope inUse (useCheck); processor.advance (static_cast<int32_t> (blockSize)); }

        const char* getStringForHandle (uint32_t handle, size_t& length) override
        {
            if (handle == 1)
            {
                length = GeneratedClass::consoleText.size();
                return GeneratedClass::consoleText.data();
            }

            length = 0;
            return "";
        }

        uint32_t getXRuns() override                        { return numXRuns; }
        uint32_t getMaximumBlockSize() override             { return maximumBlockSize; }
        uint32_t getEventBufferSize() override              { return eventBufferSize; }
        double getLatency() override                        { return 0.0; }
        const char* getRuntimeError() override              { return nullptr; }

        /// The payload size reported for an event: 16 for the waveform
        /// endpoint, 4 for the other event outputs, 0 for any other endpoint
        /// or a type index other than 0.
        static uint32_t getEventPayloadSize (uint32_t endpoint, uint32_t typeIndex) noexcept
        {
            using H = typename GeneratedClass::EndpointHandle;

            if (typeIndex != 0)
                return 0;

            if (endpoint == H::waveformEvent)
                return 16;

            if (endpoint == H::distortionLevelEvent || endpoint == H::rmsDifferenceEvent
                 || endpoint == H::truePeakEvent || endpoint == H::console)
                return 4;

            return 0;
        }

        GeneratedClass processor;
        uint32_t blockSize = 1;
        uint32_t numXRuns = 0;
        int32_t sessionID;
        double frequency;
        alignas (8) uint8_t eventData[32] = {};
        detail::OneThreadAtATime useCheck;  // debug builds: no two threads inside at once
    };

    //==============================================================================
    choc::com::String* getBuildSettings() override
    {
        return choc::com::createRawString (buildSettings.toJSON());
    }

    void setBuildSettings (const char* json) override
    {
        buildSettings = BuildSettings::fromJSON (json != nullptr ? std::string_view (json) : std::string_view());
        buildSettings.setMaxBlockSize (maximumBlockSize);
    }

    /// Ignores the program and both resolvers: there is nothing to compile
    /// and no external is ever requested.
    choc::com::String* load (ProgramInterface*, void*, EngineInterface::RequestExternalVariableFn, void*, EngineInterface::RequestExternalFunctionFn) override
    {
        loaded = true;
        linked = false;
        return nullptr;
    }

    bool setExternalVariable (const char*, const void*, size_t) override   { return false; }

    void unload() override
    {
        loaded = false;
        linked = false;
    }

    choc::com::String* getProgramDetails() override
    {
        return choc::com::createRawString (std::string (GeneratedClass::programDetailsJSON,
                                                        GeneratedClass::programDetailsLength));
    }

    uint32_t getEndpointHandle (const char* endpointID) override
    {
        if (endpointID == nullptr)
            return 0;

        return GeneratedClass::getEndpointHandleForName (endpointID);
    }

    choc::com::String* link (CacheDatabaseInterface*) override
    {
        loaded = true;
        linked = true;
        return nullptr;
    }

    /// A new performer with one reference, owned by the caller. Throws
    /// std::bad_alloc when memory runs out.
    PerformerInterface* createPerformer() override
    {
        auto sessionID = buildSettings.getWithDefault<int> ("sessionID", 0);

        if (sessionID == 0)
            sessionID = static_cast<int32_t> (detail::pickRandomSessionID());

        auto frequency = buildSettings.getWithRangeCheck<double> ("frequency", 1.0, 1000000.0, 0.0);

        if (! (frequency > 1.0))
            frequency = 44100.0;

        return new Performer (sessionID, frequency);
    }

    const char* getLastBuildLog() override                      { return nullptr; }
    bool isLoaded() override                                    { return loaded; }
    bool isLinked() override                                    { return linked; }
    void generateCode (const char*, const char*, void*, EngineInterface::HandleCodeGenOutputFn) override {}
    const char* getAvailableCodeGenTargetTypes() override       { return ""; }

    BuildSettings buildSettings;
    bool loaded = false;
    bool linked = false;
};

} // namespace orlo
