#pragma once

// A fake engine and engine performer over the engine interfaces, for tests of
// the patch runtime: any endpoint list, configurable failures, a hook that can
// block a load (for cancellation), scripted output events, a pattern (or any
// function) for output frames, and a log of what the performer was given.
//
//   auto engine = runtime_test::FakeEngine::create ({ stereoIn ("in") }, { stereoOut ("out") });
//   engine->scriptEvent ({ 522, engine->handleOf ("level"), 0, runtime_test::bytesOf (0.5f) });
//   orlo::Engine handle (engine);          // then load and link through the handle
//
// Threads: configure the engine before it is shared. The performer follows
// the engine-performer rules: one thread at a time. With `recordCalls` off (or
// the log reserved and cleared between blocks) and events scripted up front,
// the performer allocates nothing while it runs.

#include "patch/orlo_Engine.h"
#include "patch/orlo_EndpointDetails.h"
#include "patch/orlo_EngineInterface.h"

#include "choc/containers/choc_Sorting.h"
#include "choc/containers/choc_Value.h"
#include "choc/platform/choc_COM.h"
#include "choc/text/choc_JSON.h"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace runtime_test
{

using choc::value::Type;

//==============================================================================
/// One endpoint of a fake program.
struct FakeEndpoint
{
    std::string id;
    orlo::EndpointType kind = orlo::EndpointType::event;
    std::vector<Type> dataTypes;
    choc::value::Value annotation;   ///< void: none
};

inline Type midiMessageType()
{
    auto t = Type::createObject ("Message");
    t.addObjectMember ("message", Type::createInt32());
    return t;
}

inline FakeEndpoint streamEndpoint (std::string id, uint32_t channels, Type sample = Type::createFloat32())
{
    return { std::move (id), orlo::EndpointType::stream, { channels == 1 ? sample : Type::createVector (sample, channels) }, {} };
}

inline FakeEndpoint eventEndpoint (std::string id, std::vector<Type> types)   { return { std::move (id), orlo::EndpointType::event, std::move (types), {} }; }
inline FakeEndpoint valueEndpoint (std::string id, Type type)                 { return { std::move (id), orlo::EndpointType::value, { std::move (type) }, {} }; }
inline FakeEndpoint midiEndpoint (std::string id)                             { return eventEndpoint (std::move (id), { midiMessageType() }); }

/// Program-details JSON text for the endpoints.
inline std::string makeProgramDetails (const std::vector<FakeEndpoint>& inputs, const std::vector<FakeEndpoint>& outputs)
{
    auto listOf = [] (const std::vector<FakeEndpoint>& endpoints)
    {
        auto list = choc::value::createEmptyArray();

        for (auto& e : endpoints)
        {
            auto kind = e.kind == orlo::EndpointType::stream ? "stream" : e.kind == orlo::EndpointType::value ? "value" : "event";
            auto item = choc::value::createObject ({}, "endpointID", e.id, "endpointType", kind);

            if (e.dataTypes.size() == 1)
            {
                item.addMember ("dataType", e.dataTypes.front().toValue());
            }
            else
            {
                auto types = choc::value::createEmptyArray();

                for (auto& t : e.dataTypes)
                    types.addArrayElement (t.toValue());

                item.addMember ("dataTypes", types);
            }

            if (! e.annotation.isVoid())
                item.addMember ("annotation", e.annotation);

            list.addArrayElement (item);
        }

        return list;
    };

    auto details = choc::value::createObject ({}, "mainProcessor", "Fake",
                                              "inputs", listOf (inputs), "outputs", listOf (outputs));
    return choc::json::toString (details, true);
}

/// The bytes of a trivially copyable value.
template <typename T>
std::vector<uint8_t> bytesOf (const T& value)
{
    std::vector<uint8_t> bytes (sizeof (T));
    std::memcpy (bytes.data(), &value, sizeof (T));
    return bytes;
}

//==============================================================================
/// An output event the fake performer produces at an absolute frame (frames
/// counted over all its advances), and again every `period` frames if set.
struct ScriptedEvent
{
    uint64_t frame = 0;
    uint32_t handle = 0;
    uint32_t typeIndex = 0;
    std::vector<uint8_t> data;
    uint64_t period = 0;
};

/// One call that the performer received, with up to 32 bytes of its data.
struct PerformerCall
{
    enum Kind { setBlockSize, setInputFrames, setInputValue, addInputEvent, advance, copyOutputFrames };

    Kind kind;
    uint32_t handle = 0;
    uint32_t number = 0;        ///< frames, ramp frames or type index
    uint64_t blockStart = 0;    ///< absolute frame at which the current block starts
    std::array<uint8_t, 32> data {};
    uint32_t dataSize = 0;

    template <typename T> T get() const    { T v; std::memcpy (&v, data.data(), sizeof (T)); return v; }
};

struct FakeEngine;

//==============================================================================
struct FakePerformer  : public choc::com::ObjectWithAtomicRefCount<orlo::PerformerInterface, FakePerformer>
{
    struct EndpointInfo
    {
        orlo::EndpointType kind = orlo::EndpointType::unknown;
        bool isInput = false;
        uint32_t channels = 0;                  // streams
        bool isDouble = false;                  // streams of float64 samples
        std::vector<uint32_t> dataSizes;        // per type index
    };

    FakePerformer (std::unordered_map<uint32_t, EndpointInfo> info, uint32_t maxBlock, uint32_t eventBuffer,
                   std::vector<ScriptedEvent> events, std::unordered_map<uint32_t, std::string> strings)
        : endpoints (std::move (info)), maxBlockSize (maxBlock), eventBufferSize (eventBuffer),
          script (std::move (events)), stringTexts (std::move (strings))
    {
        for (auto& [handle, e] : endpoints)
            if (e.kind == orlo::EndpointType::stream && e.isInput)
                inputFrames[handle].assign (size_t (e.channels) * 4096, 0.0f);

        calls.reserve (1 << 14);
    }

    virtual ~FakePerformer() = default;

    void setBlockSize (uint32_t n) override
    {
        if (n > maxBlockSize)
            ++blockSizeViolations;

        blockSize = n;
        record ({ PerformerCall::setBlockSize, 0, n });
    }

    void setInputFrames (uint32_t handle, const void* frames, uint32_t n) override
    {
        auto found = inputFrames.find (handle);

        if (found != inputFrames.end())
        {
            auto channels = endpoints[handle].channels;
            auto count = std::min<size_t> (size_t (n) * channels, found->second.size());
            std::memcpy (found->second.data(), frames, count * sizeof (float));
            inputFrameCounts[handle] = n;
        }

        record ({ PerformerCall::setInputFrames, handle, n });
    }

    void setInputValue (uint32_t handle, const void* data, uint32_t frames) override
    {
        if (beforeInput)
            beforeInput (handle, data);

        record (withData ({ PerformerCall::setInputValue, handle, frames }, handle, 0, data));
    }

    void addInputEvent (uint32_t handle, uint32_t typeIndex, const void* data) override
    {
        if (beforeInput)
            beforeInput (handle, data);

        record (withData ({ PerformerCall::addInputEvent, handle, typeIndex }, handle, typeIndex, data));
    }

    void copyOutputValue (uint32_t, void*) override {}

    /// Writes outputSample (handle, channel, absolute frame) for each sample,
    /// as float or double by the endpoint's sample type.
    void copyOutputFrames (uint32_t handle, void* dest, uint32_t n) override
    {
        record ({ PerformerCall::copyOutputFrames, handle, n });
        auto& e = endpoints[handle];

        for (uint32_t f = 0; f < n; ++f)
        {
            for (uint32_t c = 0; c < e.channels; ++c)
            {
                auto v = outputSample (handle, c, framesAdvanced - blockSize + f);

                if (e.isDouble)
                    static_cast<double*> (dest)[f * e.channels + c] = v;
                else
                    static_cast<float*> (dest)[f * e.channels + c] = static_cast<float> (v);
            }
        }
    }

    void iterateOutputEvents (uint32_t handle, void* context, HandleOutputEventFn handler) override
    {
        for (uint32_t i = 0; i < numPending; ++i)
        {
            auto& p = pending[i];

            if (p.handle != handle || p.consumed)
                continue;

            p.consumed = true;

            if (! handler (context, handle, p.typeIndex, p.frame, p.data.data(), p.dataSize))
                break;
        }

        for (uint32_t i = 0; i < numPending; ++i)     // read at most once
            if (pending[i].handle == handle)
                pending[i].consumed = true;
    }

    void reset() override    {}

    void advance() override
    {
        if (beforeAdvance)
            beforeAdvance (*this);

        record ({ PerformerCall::advance, 0, blockSize });
        auto start = framesAdvanced, end = framesAdvanced + blockSize;
        framesAdvanced = end;
        numPending = 0;

        for (auto& s : script)
        {
            auto next = [&] (uint64_t from) -> uint64_t
            {
                if (s.frame >= from || s.period == 0)
                    return s.frame;

                return s.frame + (from - s.frame + s.period - 1) / s.period * s.period;
            };

            for (auto f = next (start); f >= start && f < end && numPending < pending.size(); f += s.period)
            {
                auto& p = pending[numPending++];
                p = {};
                p.handle = s.handle;
                p.typeIndex = s.typeIndex;
                p.frame = static_cast<uint32_t> (f - start);
                p.dataSize = static_cast<uint32_t> (std::min<size_t> (s.data.size(), p.data.size()));
                std::memcpy (p.data.data(), s.data.data(), p.dataSize);

                if (s.period == 0)
                    break;
            }
        }

        // events come out per endpoint in frame order
        choc::sorting::stable_sort (pending.begin(), pending.begin() + numPending,
                          [] (const Pending& a, const Pending& b) { return a.frame < b.frame; });
    }

    const char* getStringForHandle (uint32_t handle, size_t& length) override
    {
        if (auto found = stringTexts.find (handle); found != stringTexts.end())
        {
            length = found->second.size();
            return found->second.c_str();
        }

        length = 0;
        return nullptr;
    }

    uint32_t getXRuns() override                 { return 0; }
    uint32_t getMaximumBlockSize() override      { return maxBlockSize; }
    uint32_t getEventBufferSize() override       { return eventBufferSize; }
    double getLatency() override                 { return 0; }
    const char* getRuntimeError() override       { return nullptr; }

    //==============================================================================
    /// The calls of one kind (and handle, when not 0), in order.
    std::vector<PerformerCall> callsOf (PerformerCall::Kind kind, uint32_t handle = 0) const
    {
        std::vector<PerformerCall> result;

        for (auto& c : calls)
            if (c.kind == kind && (handle == 0 || c.handle == handle))
                result.push_back (c);

        return result;
    }

    /// Sample (frame, channel) of the last frames given to an input stream.
    float inputSample (uint32_t handle, uint32_t frame, uint32_t channel)
    {
        return inputFrames[handle][size_t (frame) * endpoints[handle].channels + channel];
    }

    std::unordered_map<uint32_t, EndpointInfo> endpoints;
    uint32_t maxBlockSize, eventBufferSize;
    std::vector<ScriptedEvent> script;
    std::unordered_map<uint32_t, std::string> stringTexts;

    /// Default output: handle × 1000 + channel × 100 + frame % 100, so a test
    /// sees which endpoint channel and which frame reached a host channel.
    std::function<double (uint32_t handle, uint32_t channel, uint64_t frame)> outputSample
        = [] (uint32_t handle, uint32_t channel, uint64_t frame) { return handle * 1000.0 + channel * 100.0 + double (frame % 100); };

    /// Runs at the start of every advance; may throw to simulate a failing engine.
    std::function<void (FakePerformer&)> beforeAdvance;
    /// Runs before a value or event is taken (and recorded); may throw.
    std::function<void (uint32_t handle, const void* data)> beforeInput;

    bool recordCalls = true;
    std::vector<PerformerCall> calls;
    std::unordered_map<uint32_t, std::vector<float>> inputFrames;   // interleaved, per input stream
    std::unordered_map<uint32_t, uint32_t> inputFrameCounts;
    uint64_t framesAdvanced = 0;
    uint32_t blockSize = 0;
    uint32_t blockSizeViolations = 0;

private:
    struct Pending
    {
        uint32_t handle = 0, typeIndex = 0, frame = 0, dataSize = 0;
        std::array<uint8_t, 32> data {};
        bool consumed = false;
    };

    std::array<Pending, 512> pending {};
    uint32_t numPending = 0;

    void record (PerformerCall call)
    {
        if (! recordCalls)
            return;

        call.blockStart = framesAdvanced;
        calls.push_back (call);
    }

    PerformerCall withData (PerformerCall call, uint32_t handle, uint32_t typeIndex, const void* data)
    {
        auto& sizes = endpoints[handle].dataSizes;

        if (typeIndex < sizes.size() && data != nullptr)
        {
            call.dataSize = std::min<uint32_t> (sizes[typeIndex], 32);
            std::memcpy (call.data.data(), data, call.dataSize);
        }

        return call;
    }
};

//==============================================================================
struct FakeEngine  : public choc::com::ObjectWithAtomicRefCount<orlo::EngineInterface, FakeEngine>
{
    /// A fake engine for the endpoints, in a Ptr that holds its first reference.
    static choc::com::Ptr<FakeEngine> create (std::vector<FakeEndpoint> inputs, std::vector<FakeEndpoint> outputs)
    {
        auto engine = choc::com::create<FakeEngine>();
        engine->setEndpoints (std::move (inputs), std::move (outputs));
        return engine;
    }

    virtual ~FakeEngine() = default;

    /// Handles count from 1: inputs first, then outputs, in list order.
    void setEndpoints (std::vector<FakeEndpoint> ins, std::vector<FakeEndpoint> outs)
    {
        inputs = std::move (ins);
        outputs = std::move (outs);
        programDetails = makeProgramDetails (inputs, outputs);
    }

    uint32_t handleOf (std::string_view id) const
    {
        uint32_t handle = 1;

        for (auto* list : { &inputs, &outputs })
            for (auto& e : *list)
            {
                if (e.id == id)
                    return handle;

                ++handle;
            }

        return 0;
    }

    void scriptEvent (ScriptedEvent e)      { script.push_back (std::move (e)); }

    /// A new handle holding one more reference to this engine.
    orlo::Engine makeHandle()
    {
        addRef();
        return orlo::Engine { choc::com::Ptr<orlo::EngineInterface> (this) };
    }

    /// The engine loaded and linked through a handle (failing as configured).
    orlo::Engine makeLinkedHandle (orlo::DiagnosticMessageList* messagesOut = nullptr)
    {
        auto handle = makeHandle();
        orlo::DiagnosticMessageList messages;

        if (handle.load (messages, {}, {}, {}))
            handle.link (messages, nullptr);

        if (messagesOut != nullptr)
            *messagesOut = messages;

        return handle;
    }

    //==============================================================================
    choc::com::String* getBuildSettings() override                  { return choc::com::createRawString (buildSettingsJSON); }
    void setBuildSettings (const char* json) override                { buildSettingsJSON = json != nullptr ? json : ""; }

    choc::com::String* load (orlo::ProgramInterface*, void*, RequestExternalVariableFn, void*, RequestExternalFunctionFn) override
    {
        ++loadCalls;

        if (onLoad)
            onLoad();

        if (! loadError.empty())
            return choc::com::createRawString (loadError);

        loaded = true;
        linked = false;
        return nullptr;
    }

    bool setExternalVariable (const char*, const void*, size_t) override   { return false; }
    void unload() override                                                 { loaded = linked = false; }
    choc::com::String* getProgramDetails() override                        { return choc::com::createRawString (programDetails); }

    uint32_t getEndpointHandle (const char* id) override
    {
        return id != nullptr ? handleOf (id) : 0;
    }

    choc::com::String* link (orlo::CacheDatabaseInterface*) override
    {
        if (onLink)
            onLink();

        if (! linkError.empty())
            return choc::com::createRawString (linkError);

        linked = true;
        return nullptr;
    }

    orlo::PerformerInterface* createPerformer() override
    {
        if (failCreatePerformer)
            return nullptr;

        std::unordered_map<uint32_t, FakePerformer::EndpointInfo> info;
        uint32_t handle = 1;

        for (auto* list : { &inputs, &outputs })
        {
            for (auto& e : *list)
            {
                auto& i = info[handle++];
                i.kind = e.kind;
                i.isInput = list == &inputs;

                for (auto& t : e.dataTypes)
                    i.dataSizes.push_back (static_cast<uint32_t> (t.getValueDataSize()));

                if (e.kind == orlo::EndpointType::stream && ! e.dataTypes.empty())
                {
                    auto& t = e.dataTypes.front();
                    i.channels = t.isVector() ? t.getNumElements() : 1;
                    i.isDouble = t.isVector() ? t.getElementType().isFloat64() : t.isFloat64();
                }
            }
        }

        auto p = new FakePerformer (std::move (info), maxBlockSize, eventBufferSize, script, strings);
        p->addRef();
        lastPerformer = choc::com::Ptr<FakePerformer> (p);
        ++performersCreated;
        return p;
    }

    const char* getLastBuildLog() override                      { return nullptr; }
    bool isLoaded() override                                    { return loaded; }
    bool isLinked() override                                    { return linked; }
    void generateCode (const char*, const char*, void*, HandleCodeGenOutputFn) override {}
    const char* getAvailableCodeGenTargetTypes() override       { return ""; }

    //==============================================================================
    std::vector<FakeEndpoint> inputs, outputs;
    std::string programDetails;
    std::string buildSettingsJSON = "{}";

    /// JSON error texts that load and link answer with (empty: success), e.g.
    /// R"([{"message": "no", "severity": "error"}])".
    std::string loadError, linkError;
    /// Runs inside load, on the building thread: block here to hold a build.
    std::function<void()> onLoad;
    /// Runs inside link, on the building thread: holds a build that is past
    /// its last stop check.
    std::function<void()> onLink;
    bool failCreatePerformer = false;
    uint32_t maxBlockSize = 512, eventBufferSize = 32;
    std::vector<ScriptedEvent> script;
    std::unordered_map<uint32_t, std::string> strings;    ///< string handle -> text

    std::atomic<int> loadCalls { 0 }, performersCreated { 0 };
    /// The performer made last (one extra reference, kept for inspection).
    choc::com::Ptr<FakePerformer> lastPerformer;
    bool loaded = false, linked = false;
};

} // namespace runtime_test
