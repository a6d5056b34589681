#pragma once

// Typed handles over the engine, program and performer interfaces.
//
// Each handle owns one reference to its interface and shares the handle of
// the shared library that implements it (always empty in this system, whose
// only engine is compiled in). Copying a handle adds a reference; destroying
// it releases the interface first and only then drops the library, so that
// an object's code is never unloaded while it still runs its destructor.

#include "orlo_BuildSettings.h"
#include "orlo_DiagnosticMessage.h"
#include "orlo_EndpointDetails.h"
#include "orlo_EngineInterface.h"

#include "choc/containers/choc_Span.h"
#include "choc/containers/choc_Value.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orlo
{

/// The shared library that would provide a compiler. This system never
/// loads one: `getSharedLibraryPtr` is empty and `createProgram` gives null.
struct Library
{
    using SharedLibraryPtr = std::shared_ptr<void>;

    static SharedLibraryPtr getSharedLibraryPtr();
    static ProgramInterface* createProgram();
};

//==============================================================================
/// A program to be compiled from source files. Without a compiler library
/// (the case in this system) parsing always fails with an error message.
struct Program
{
    Program() = default;
    Program (const Program&) = default;
    Program (Program&&) = default;
    Program& operator= (const Program&) = default;
    Program& operator= (Program&&) = default;
    ~Program();

    /// Parses one file into the program. False when the program reported an
    /// error, or when no compiler library is available. Throws
    /// choc::json::ParseError if the compiler's error text is not valid JSON.
    bool parse (DiagnosticMessageList&, const std::string& fileName, const std::string& fileContent);

    bool isEmpty() const noexcept           { return program == nullptr; }

    choc::com::Ptr<ProgramInterface> program;
    Library::SharedLibraryPtr library;
};

//==============================================================================
/// An external variable that a program asks the host for while it loads.
struct ExternalVariable
{
    std::string name;
    choc::value::Type type;
    choc::value::Value annotation;     ///< void when absent

    /// Reads {"name": string, "type": type description, "annotation": any}.
    /// Throws choc::value::Error: "This type is not an object", "No string
    /// dictionary supplied" (no name), "Value is not a string", or the type
    /// reader's errors.
    static ExternalVariable fromJSON (const choc::value::ValueView&);
};

using ExternalVariableProviderFn = std::function<choc::value::Value (const ExternalVariable&)>;
using ExternalFunctionProviderFn = std::function<void* (const char* functionName, choc::span<choc::value::Type> parameterTypes)>;

//==============================================================================
/// The engine performer handle: one running instance of a linked program.
/// The forwarding operations require a non-empty handle.
/// [audio thread] once playback starts (created on the build thread); they
/// neither lock nor allocate.
struct Performer
{
    Performer() = default;
    Performer (const Performer&) = default;
    Performer (Performer&&) = default;
    Performer& operator= (const Performer&) = default;
    Performer& operator= (Performer&&) = default;
    ~Performer();

    bool isValid() const noexcept           { return performer != nullptr; }
    explicit operator bool() const noexcept { return isValid(); }

    void setBlockSize (uint32_t numFrames)                                          { performer->setBlockSize (numFrames); }
    void setInputFrames (uint32_t endpoint, const void* frames, uint32_t numFrames)  { performer->setInputFrames (endpoint, frames, numFrames); }
    void setInputValue (uint32_t endpoint, const void* data, uint32_t framesToReach) { performer->setInputValue (endpoint, data, framesToReach); }
    void addInputEvent (uint32_t endpoint, uint32_t typeIndex, const void* data)     { performer->addInputEvent (endpoint, typeIndex, data); }
    void copyOutputValue (uint32_t endpoint, void* dest)                            { performer->copyOutputValue (endpoint, dest); }
    void copyOutputFrames (uint32_t endpoint, void* dest, uint32_t numFrames)        { performer->copyOutputFrames (endpoint, dest, numFrames); }
    void reset()                                                                    { performer->reset(); }
    void advance()                                                                  { performer->advance(); }
    uint32_t getXRuns()                                                             { return performer->getXRuns(); }
    uint32_t getMaximumBlockSize()                                                  { return performer->getMaximumBlockSize(); }
    uint32_t getEventBufferSize()                                                   { return performer->getEventBufferSize(); }
    double getLatency()                                                             { return performer->getLatency(); }
    const char* getRuntimeError()                                                   { return performer->getRuntimeError(); }

    /// The text of a string handle of the program (empty when it has none).
    std::string_view getStringForHandle (uint32_t handle)
    {
        size_t length = 0;

        if (auto text = performer->getStringForHandle (handle, length))
            return { text, length };

        return {};
    }

    /// Calls `handler (endpointHandle, typeIndex, frameOffset, data, dataSize)`
    /// for each event of the endpoint produced by the last advance, in order;
    /// the handler returns true to go on. Events are read at most once.
    template <typename Handler>
    void iterateOutputEvents (uint32_t endpoint, Handler&& handler)
    {
        performer->iterateOutputEvents (endpoint, std::addressof (handler),
            [] (void* context, uint32_t handle, uint32_t typeIndex, uint32_t frame, const void* data, uint32_t size) -> bool
            {
                return (*static_cast<std::remove_reference_t<Handler>*> (context)) (handle, typeIndex, frame, data, size);
            });
    }

    choc::com::Ptr<PerformerInterface> performer;
    Library::SharedLibraryPtr library;
};

//==============================================================================
/// The engine handle through which the patch runtime builds a program.
/// Operations report problems into a DiagnosticMessageList; every one of them
/// is safe on an empty handle.
/// [build thread] All calls of one build run on the thread that performs that
/// build (the message thread, or a build thread); copies on other threads only
/// add and release references, which are atomic.
struct Engine
{
    Engine() = default;
    Engine (choc::com::Ptr<EngineInterface> e, Library::SharedLibraryPtr lib = {})
        : engine (std::move (e)), library (std::move (lib)) {}
    Engine (const Engine&) = default;
    Engine (Engine&&) = default;
    Engine& operator= (const Engine&) = default;
    Engine& operator= (Engine&&) = default;
    ~Engine();

    bool isValid() const noexcept           { return engine != nullptr; }
    explicit operator bool() const noexcept { return isValid(); }

    /// The parsed program details; void without an engine, before the engine
    /// is loaded, or when its text is not valid UTF-8 JSON. Never throws.
    choc::value::Value getProgramDetails() const;

    /// The program details' "inputs" / "outputs"; empty when there are no
    /// program details or a single endpoint fails to read. Never throws.
    EndpointDetailsList getInputEndpoints() const;
    EndpointDetailsList getOutputEndpoints() const;

    /// Loads the program. Without an engine: adds the error "missing engine"
    /// and returns false. Engine error text is added to the list; the result
    /// is then false when it held an error. Throws choc::json::ParseError when
    /// the engine's error text is not valid JSON.
    bool load (DiagnosticMessageList&, const Program&,
               ExternalVariableProviderFn getExternalVariable,
               ExternalFunctionProviderFn getExternalFunction);

    /// Links a loaded program. Adds "Program must be loaded but not linked"
    /// and returns false without an engine, or when the engine is not loaded
    /// or already linked; false when the engine reports any text.
    bool link (DiagnosticMessageList&, CacheDatabaseInterface* cache);

    /// A new performer of a linked engine; an empty handle otherwise.
    Performer createPerformer();

    /// The endpoint's handle on a loaded engine; 0 otherwise or for an
    /// unknown ID.
    uint32_t getEndpointHandle (const EndpointID&) const;

    /// The engine's settings; void settings without an engine.
    BuildSettings getBuildSettings() const;
    /// Passes the settings' JSON form to the engine; nothing without one.
    void setBuildSettings (const BuildSettings&);

    bool isLoaded() const;
    bool isLinked() const;

    choc::com::Ptr<EngineInterface> engine;
    Library::SharedLibraryPtr library;
};

//==============================================================================
namespace detail
{
    /// Answers an engine's requests for external variables and functions
    /// during Engine::load with the patch's own resolvers. It lives only for
    /// the duration of that call.
    struct ExternalResolver
    {
        EngineInterface* engine = nullptr;
        ExternalVariableProviderFn getExternalVariable;
        ExternalFunctionProviderFn getExternalFunction;

        /// [build thread] Resolves one variable and hands its serialised
        /// value to the engine. Every failure is swallowed: the engine then
        /// simply sees no value for that variable.
        static void resolveVariable (void* context, const char* externalVariableJSON);

        /// [build thread] Null when there is no function resolver or the
        /// parameter types cannot be read.
        static void* resolveFunction (void* context, const char* functionName, const char* parameterTypesJSON);

        /// Reads a JSON array of type descriptions. False for anything that
        /// is not such an array, or when an element describes void.
        static bool parseJSONTypeList (std::vector<choc::value::Type>& types, std::string_view json);
    };
}

} // namespace orlo
