#pragma once

// The reference-counted interfaces through which the patch runtime drives a
// program: EngineInterface (one program with its build settings, load and
// link steps, program details and endpoint handles, which makes performers)
// and PerformerInterface (one running instance, fed and read block by
// block), plus the program and cache-database interfaces that the engine's
// load and link steps accept.
//
// Rules shared by every operation:
//   - Objects start with one reference, owned by whoever receives them.
//   - No operation throws across the interface: problems come back as JSON
//     error text (a choc::com::String, null meaning success) or as plain
//     results.
//   - A returned choc::com::String is a new reference that the caller
//     releases.

#include "choc/platform/choc_COM.h"

#include <cstddef>
#include <cstdint>

namespace orlo
{

/// A program to be compiled from source. Only a compiler library can make
/// one; this system has none.
struct ProgramInterface : public choc::com::Object
{
    /// Parses one source file. Null on success, else JSON error text.
    virtual choc::com::String* parse (const char* filename, const char* fileContent, size_t fileContentSize) = 0;
    /// The program's syntax tree as JSON, for tools.
    virtual choc::com::String* getSyntaxTree (const char* syntaxTreeOptions) = 0;
};

/// A cache of compiled programs that an engine's link step may use.
struct CacheDatabaseInterface : public choc::com::Object
{
    virtual void store (const char* key, const void* dataToSave, uint64_t dataSize) = 0;
    virtual uint64_t reload (const char* key, void* destAddress, uint64_t destSize) = 0;
};

/// One running instance of a program. Driven by one thread at a time (the
/// audio thread once playback starts); nothing here locks or allocates.
struct PerformerInterface : public choc::com::Object
{
    /// Called for each output event: (context, endpoint handle, type index,
    /// frame offset within the block, payload, payload size). Return true to
    /// go on with the next event.
    using HandleOutputEventFn = bool (*) (void* context, uint32_t endpointHandle, uint32_t dataTypeIndex,
                                          uint32_t frameOffset, const void* valueData, uint32_t valueDataSize);

    virtual void setBlockSize (uint32_t numFramesForNextBlock) = 0;
    virtual void setInputFrames (uint32_t endpointHandle, const void* frameData, uint32_t numFrames) = 0;
    virtual void setInputValue (uint32_t endpointHandle, const void* valueData, uint32_t numFramesToReachValue) = 0;
    virtual void addInputEvent (uint32_t endpointHandle, uint32_t typeIndex, const void* eventData) = 0;
    virtual void copyOutputValue (uint32_t endpointHandle, void* dest) = 0;
    virtual void copyOutputFrames (uint32_t endpointHandle, void* dest, uint32_t numFramesToCopy) = 0;
    virtual void iterateOutputEvents (uint32_t endpointHandle, void* context, HandleOutputEventFn) = 0;
    virtual void reset() = 0;
    virtual void advance() = 0;
    /// The text of a string handle of this program; `stringLength` receives
    /// its length in bytes.
    virtual const char* getStringForHandle (uint32_t handle, size_t& stringLength) = 0;
    virtual uint32_t getXRuns() = 0;
    virtual uint32_t getMaximumBlockSize() = 0;
    virtual uint32_t getEventBufferSize() = 0;
    virtual double getLatency() = 0;
    /// Null when the performer has no runtime error.
    virtual const char* getRuntimeError() = 0;
};

/// One program: build settings, load and link, program details and endpoint
/// handles; makes performers. Used by the thread that builds the patch.
struct EngineInterface : public choc::com::Object
{
    /// Called by load for each external variable: (context, JSON text of the variable).
    using RequestExternalVariableFn = void (*) (void* context, const char* externalVariableJSON);
    /// Called by load for each external function: (context, function name,
    /// JSON list of parameter types) -> function pointer, or null.
    using RequestExternalFunctionFn = void* (*) (void* context, const char* functionName, const char* parameterTypesJSON);
    /// Receives generated code: (context, code, length, main class name, messages JSON).
    using HandleCodeGenOutputFn = void (*) (void* context, const char* generatedCode, size_t generatedCodeSize,
                                            const char* mainClassName, const char* messageListJSON);

    virtual choc::com::String* getBuildSettings() = 0;
    virtual void setBuildSettings (const char* buildSettingsJSON) = 0;
    virtual choc::com::String* load (ProgramInterface*,
                                     void* requestExternalVariableContext, RequestExternalVariableFn,
                                     void* requestExternalFunctionContext, RequestExternalFunctionFn) = 0;
    virtual bool setExternalVariable (const char* name, const void* serialisedValueData, size_t serialisedValueDataSize) = 0;
    virtual void unload() = 0;
    virtual choc::com::String* getProgramDetails() = 0;
    virtual uint32_t getEndpointHandle (const char* endpointID) = 0;
    virtual choc::com::String* link (CacheDatabaseInterface*) = 0;
    virtual PerformerInterface* createPerformer() = 0;
    virtual const char* getLastBuildLog() = 0;
    virtual bool isLoaded() = 0;
    virtual bool isLinked() = 0;
    virtual void generateCode (const char* targetType, const char* options, void* context, HandleCodeGenOutputFn) = 0;
    virtual const char* getAvailableCodeGenTargetTypes() = 0;
};

} // namespace orlo
