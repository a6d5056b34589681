/*
 * Drives the Engine handle with a generated Vesk_Main engine and with ScriptedEngine, a subclass
 * whose answers the tests choose. The calls have to go load, link, createPerformer; a link out of
 * turn returns false and adds a diagnostic, and a performer asked for before linking is invalid.
 * Text returned by the engine's load or link is JSON that becomes entries in the caller's
 * DiagnosticMessageList. External variables and functions are requested through callbacks while
 * load runs. Other tests fix the order in which an engine and its shared library are released.
 */
#include "patch/orlo_Engine.h"
#include "patch/orlo_GeneratedCppEngine.h"

#include "dsp/Vesk_Main.h"
#include "choc/text/choc_JSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orlo::DiagnosticMessageList;
using orlo::Engine;

namespace
{
    using VeskEngine = orlo::GeneratedCppEngine<Vesk_Main>;

    Engine makeGeneratedEngine()     { return Engine (choc::com::create<VeskEngine>()); }

    // An engine whose load and link answer with chosen text, that records
    // external-variable calls and its own destruction.
    struct ScriptedEngine  : public VeskEngine
    {
        // Runs when the last reference to the engine goes. The log is not owned, so it has to
        // outlive the engine.
        ~ScriptedEngine() override     { if (log != nullptr) log->push_back ("engine"); }

        choc::com::String* load (orlo::ProgramInterface* p, void* vc, RequestExternalVariableFn vf,
                                 void* fc, RequestExternalFunctionFn ff) override
        {
            // The generated engine loads first, so a later link finds a loaded program whatever
            // text this override returns.
            VeskEngine::load (p, vc, vf, fc, ff);

            // Requests are made during load, each as JSON text, with the context pointer handed
            // back unchanged as the first argument.
            for (auto& request : variableRequests)
                vf (vc, request.c_str());

            // Keeps one result per request in request order, so a refused request shows up as a
            // null at its own position.
            for (auto& request : functionRequests)
                functionResults.push_back (ff (fc, "f", request.c_str()));

            // Null means the engine has nothing to report. Otherwise the caller receives a raw
            // string object and takes over its reference.
            return loadResult.empty() ? nullptr : choc::com::createRawString (loadResult);
        }

        choc::com::String* link (orlo::CacheDatabaseInterface* c) override
        {
            VeskEngine::link (c);
            return linkResult.empty() ? nullptr : choc::com::createRawString (linkResult);
        }

        bool setExternalVariable (const char* name, const void* data, size_t size) override
        {
            auto bytes = static_cast<const uint8_t*> (data);
            // The value arrives in serialised form as a pointer and a size; deserialising yields a
            // Value that stays valid after the caller's buffer is gone.
            choc::value::InputData input { bytes, bytes + size };
            receivedVariables.push_back ({ name, choc::value::Value::deserialise (input) });
            return true;
        }

        std::string loadResult, linkResult;
        std::vector<std::string> variableRequests, functionRequests;
        std::vector<std::pair<std::string, choc::value::Value>> receivedVariables;
        std::vector<void*> functionResults;
        std::vector<std::string>* log = nullptr;
    };

    const char* warningJSON = R"([{"message": "careful", "severity": "warning"}])";
}

TEST (EngineHandle, AnEmptyHandleFailsCleanly)
{
    Engine engine;
    DiagnosticMessageList messages;

    // With no engine to call, load reports a compile error of its own instead of relying on engine
    // text.
    EXPECT_FALSE (engine.load (messages, {}, {}, {}));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages.messages[0].description, "missing engine");
    EXPECT_EQ (messages.messages[0].category, orlo::DiagnosticMessage::compile);
    EXPECT_EQ (messages.messages[0].severity, orlo::DiagnosticMessage::error);

    // An empty handle is refused with the same message as an engine that has not been loaded.
    EXPECT_FALSE (engine.link (messages, nullptr));
    EXPECT_EQ (messages.messages.back().description, "Program must be loaded but not linked");

    EXPECT_TRUE (engine.getProgramDetails().isVoid());
    EXPECT_TRUE (engine.getInputEndpoints().empty());
    EXPECT_TRUE (engine.getOutputEndpoints().empty());
    // Zero is the answer when no endpoint can be found.
    EXPECT_EQ (engine.getEndpointHandle (orlo::EndpointID::create ("in")), 0u);
    EXPECT_FALSE (engine.createPerformer().isValid());
    EXPECT_TRUE (engine.getBuildSettings().value.isVoid());
    EXPECT_FALSE (engine.isLoaded());
    // There is no engine to keep the settings; the test passes as long as the call returns.
    engine.setBuildSettings (orlo::BuildSettings().setFrequency (48000));
}

TEST (EngineHandle, LoadLinkAndPerformerOrder)
{
    auto engine = makeGeneratedEngine();
    DiagnosticMessageList messages;

    EXPECT_TRUE (engine.getProgramDetails().isVoid());
    EXPECT_TRUE (engine.getInputEndpoints().empty());
    EXPECT_EQ (engine.getEndpointHandle (orlo::EndpointID::create ("out")), 0u);

    // Linking before loading is refused but does not spoil the handle: the load that follows still
    // succeeds.
    EXPECT_FALSE (engine.link (messages, nullptr));
    EXPECT_EQ (messages.messages.back().description, "Program must be loaded but not linked");

    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    auto details = engine.getProgramDetails();
    ASSERT_TRUE (details.isObject());
    EXPECT_EQ (details["mainProcessor"].getString(), "Main");
    EXPECT_EQ (engine.getInputEndpoints().size(), 9u);
    EXPECT_EQ (engine.getOutputEndpoints().size(), 6u);
    EXPECT_EQ (engine.getEndpointHandle (orlo::EndpointID::create ("out")), 10u);

    EXPECT_FALSE (engine.createPerformer().isValid());

    // The list already holds the message from the refused link, so a quiet link is checked by an
    // unchanged count rather than by an empty list.
    auto before = messages.size();
    EXPECT_TRUE (engine.link (messages, nullptr));
    EXPECT_EQ (messages.size(), before);
    // A program can be linked once per load; the second attempt is refused like one made too
    // early.
    EXPECT_FALSE (engine.link (messages, nullptr));
    EXPECT_EQ (messages.messages.back().description, "Program must be loaded but not linked");

    auto performer = engine.createPerformer();
    ASSERT_TRUE (performer.isValid());
    EXPECT_EQ (performer.getMaximumBlockSize(), 512u);
    EXPECT_EQ (performer.getStringForHandle (1), "Some console log\n");
    // A count of 1 means the returned handle holds the only reference, so the performer goes away
    // with it.
    EXPECT_EQ (performer.performer->getReferenceCount(), 1);

    int events = 0;
    // Nothing has been rendered yet, so the callback is not expected to run. It returns true to
    // carry on with the next event.
    performer.iterateOutputEvents (11, [&] (uint32_t, uint32_t, uint32_t, const void*, uint32_t) { ++events; return true; });
    EXPECT_EQ (events, 0);

    // The requested block size of 64 is not taken over: the setting reads back as 512, the same as
    // the performer's maximum above, while the frequency is kept.
    engine.setBuildSettings (orlo::BuildSettings().setFrequency (48000).setMaxBlockSize (64));
    EXPECT_EQ (engine.getBuildSettings().getWithDefault<int> ("maxBlockSize", 0), 512);
    EXPECT_EQ (engine.getBuildSettings().getWithDefault<double> ("frequency", 0), 48000.0);
}

TEST (EngineHandle, EngineTextBecomesDiagnostics)
{
    // The test keeps its own reference, so it can change the scripted answers after the handle has
    // taken the engine.
    auto scripted = choc::com::create<ScriptedEngine>();
    scripted->loadResult = warningJSON;
    scripted->linkResult = warningJSON;
    Engine engine (scripted);

    DiagnosticMessageList messages;
    // A warning is passed on to the list but does not make load fail.
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages.messages[0].severity, orlo::DiagnosticMessage::warning);

    // Link is stricter than load: the same warning is added to the list, taking it from 1 to 2,
    // and the link fails.
    EXPECT_FALSE (engine.link (messages, nullptr));
    EXPECT_EQ (messages.size(), 2u);

    // A single object is accepted as well as an array. It names no severity and the load fails, so
    // such a message counts as an error.
    scripted->loadResult = R"({"message": "broken"})";
    DiagnosticMessageList errors;
    EXPECT_FALSE (engine.load (errors, {}, {}, {}));
    EXPECT_EQ (errors.messages.at (0).description, "broken");

    // Text that is not valid JSON leaves load as an exception, so a caller cannot rely on the
    // return value alone.
    scripted->loadResult = "{ not json";
    EXPECT_THROW (engine.load (errors, {}, {}, {}), choc::json::ParseError);
}

TEST (EngineHandle, ExternalVariablesReachTheEngineOnlyWhenResolved)
{
    auto scripted = choc::com::create<ScriptedEngine>();
    // Requests without a name, with an unknown type or with unreadable text are dropped before the
    // resolver is asked. That leaves three of the six.
    scripted->variableRequests =
    {
        R"({"name": "gain", "type": {"type": "float32"}, "annotation": {"x": 1}})",
        R"({"type": {"type": "float32"}})",                          // no name
        R"({"name": "throws", "type": {"type": "float32"}})",
        R"({"name": "unknown", "type": {"type": "float32"}})",
        R"({"name": "badType", "type": {"type": "nonsense"}})",
        "not json \xff",
    };
    Engine engine (scripted);

    std::vector<std::string> asked;
    // An empty Value means the variable is not resolved. The exception for "throws" is contained
    // by load and has the same effect, so one bad variable does not stop the others.
    auto resolver = [&] (const orlo::ExternalVariable& v) -> choc::value::Value
    {
        asked.push_back (v.name);

        if (v.name == "throws")  throw std::runtime_error ("no");
        if (v.name == "gain")
        {
            EXPECT_TRUE (v.type.isFloat32());
            EXPECT_EQ (v.annotation["x"].getWithDefault<int> (0), 1);
            return choc::value::createFloat32 (0.5f);
        }

        return {};
    };

    DiagnosticMessageList messages;
    // Load succeeds although only one of the six requests ends in a value; unresolved variables
    // are not an error at this level.
    EXPECT_TRUE (engine.load (messages, {}, resolver, {}));
    EXPECT_EQ (asked, (std::vector<std::string> { "gain", "throws", "unknown" }));
    ASSERT_EQ (scripted->receivedVariables.size(), 1u);
    EXPECT_EQ (scripted->receivedVariables[0].first, "gain");
    EXPECT_EQ (scripted->receivedVariables[0].second.getFloat32(), 0.5f);

    // Without a resolver nothing is asked and nothing fails.
    scripted->receivedVariables.clear();
    EXPECT_TRUE (engine.load (messages, {}, {}, {}));
    EXPECT_TRUE (scripted->receivedVariables.empty());
}

TEST (EngineHandle, ExternalFunctionsNeedReadableParameterTypes)
{
    std::vector<choc::value::Type> types;
    // A parameter list has to be an array in which each entry is a known type other than void. The
    // third text fails as a whole even though its first entry is readable.
    for (auto bad : { R"({"type": "int32"})", "not json", R"([{"type": "int32"}, {"type": "bogus"}])", R"([{"type": "void"}])" })
    {
        types.clear();
        EXPECT_FALSE (orlo::detail::ExternalResolver::parseJSONTypeList (types, bad)) << bad;
    }

    types.clear();
    EXPECT_TRUE (orlo::detail::ExternalResolver::parseJSONTypeList (types, R"([{"type": "int32"}, {"type": "float64"}])"));
    ASSERT_EQ (types.size(), 2u);
    EXPECT_TRUE (types[1].isFloat64());

    auto scripted = choc::com::create<ScriptedEngine>();
    // Only the middle request has a readable list; the outer two are answered with null without
    // calling the resolver.
    scripted->functionRequests = { R"([{"type": "void"}])", R"([{"type": "int32"}, {"type": "bool"}])", "[" };
    Engine engine (scripted);

    // Its address merely stands for a function pointer that can be recognised in the results; it
    // is not called.
    static int target = 0;
    int calls = 0;
    DiagnosticMessageList messages;
    engine.load (messages, {}, {}, [&] (const char* name, choc::span<choc::value::Type> parameterTypes) -> void*
    {
        ++calls;
        EXPECT_STREQ (name, "f");
        EXPECT_EQ (parameterTypes.size(), 2u);
        return &target;
    });

    EXPECT_EQ (calls, 1);
    // The resolver's pointer comes back to the engine unchanged, at the position of the request it
    // answers.
    EXPECT_EQ (scripted->functionResults, (std::vector<void*> { nullptr, &target, nullptr }));

    scripted->functionResults.clear();
    // Without a resolver even the readable request gets null.
    engine.load (messages, {}, {}, {});
    EXPECT_EQ (scripted->functionResults, (std::vector<void*> { nullptr, nullptr, nullptr }));
}

TEST (EngineHandle, ExternalVariableReaderErrors)
{
    // Returns the text of the error thrown while reading, or an empty string when the variable was
    // read.
    auto error = [] (const char* json) -> std::string
    {
        try { orlo::ExternalVariable::fromJSON (choc::json::parse (json)); return ""; }
        catch (const choc::value::Error& e) { return e.what(); }
    };

    EXPECT_EQ (error ("[1]"), "This type is not an object");
    // A missing name is reported through the failed string lookup, so the message speaks of a
    // dictionary and not of the name.
    EXPECT_EQ (error (R"({"type": {"type": "int32"}})"), "No string dictionary supplied");
    EXPECT_EQ (error (R"({"name": 1, "type": {"type": "int32"}})"), "Value is not a string");
    // A missing type has to fail, but the wording is left open. The line after it shows that an
    // annotation is optional.
    EXPECT_NE (error (R"({"name": "x"})"), "");
    EXPECT_EQ (error (R"({"name": "x", "type": {"type": "int32"}})"), "");
}

TEST (EngineHandle, TheEngineIsReleasedBeforeItsLibrary)
{
    std::vector<std::string> log;

    {
        auto* scripted = new ScriptedEngine();
        scripted->log = &log;
        // The deleter logs the release and casts back to int, since a void pointer cannot be
        // deleted directly.
        auto library = std::shared_ptr<void> (new int (0), [&log] (void* p) { log.push_back ("library"); delete static_cast<int*> (p); });

        // Moving the library in leaves the handle as its only owner, so the log shows when the
        // handle lets go of it.
        Engine engine (choc::com::Ptr<orlo::EngineInterface> (scripted), std::move (library));
        Engine copy = engine;
        // The copy shares both the engine and the library, so clearing the first handle releases
        // neither. Both go when the copy leaves the scope, the engine first, because its
        // destructor may be code that lives in the library.
        engine = Engine();
        EXPECT_TRUE (log.empty());
    }

    EXPECT_EQ (log, (std::vector<std::string> { "engine", "library" }));

    // A performer handle shares the library and releases in the same order.
    log.clear();
    {
        auto* scripted = new ScriptedEngine();
        scripted->log = &log;
        auto library = std::shared_ptr<void> (new int (0), [&log] (void* p) { log.push_back ("library"); delete static_cast<int*> (p); });
        Engine engine (choc::com::Ptr<orlo::EngineInterface> (scripted), library);
        // Drops the test's own reference; from here only the handles keep the library loaded.
        library.reset();

        DiagnosticMessageList messages;
        engine.load (messages, {}, {}, {});
        engine.link (messages, nullptr);
        auto performer = engine.createPerformer();
        EXPECT_EQ (performer.library, engine.library);
        // The performer does not keep the engine alive, only the library. The engine is logged at
        // once, and the library follows when the performer leaves the scope.
        engine = Engine();
        EXPECT_EQ (log, (std::vector<std::string> { "engine" }));
    }

    EXPECT_EQ (log, (std::vector<std::string> { "engine", "library" }));
}

TEST (EngineHandle, ProgramsCannotBeParsedWithoutACompiler)
{
    orlo::Program program;
    DiagnosticMessageList messages;
    // Parsing fails with an error in the list instead of throwing, and the program stays empty.
    EXPECT_FALSE (program.parse (messages, "a.orlo", "processor A {}"));
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_TRUE (messages.hasErrors());
    EXPECT_TRUE (program.isEmpty());
}
