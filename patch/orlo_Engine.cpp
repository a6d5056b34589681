/*
 * Wraps the program, engine and performer interfaces in null-checked calls and turns their JSON
 * text into values, lists and messages. The order of use is parse, load, link, then
 * createPerformer, which gives an empty Performer before link. For parse, load and link, a null
 * text from the interface means success. Program, Engine and Performer each hold a library
 * reference beside their object and drop the object first. During load, ExternalResolver answers
 * the engine's requests for variables and functions.
 */
#include "orlo_Engine.h"

#include "choc/text/choc_JSON.h"

namespace orlo
{

namespace
{
    // Takes over one reference to an engine's text result and releases it
    // on every path.
    struct OwnedText
    {
        // The reference is already counted when the pointer arrives, so none is added here.
        // Copying is barred because two owners would release it twice.
        explicit OwnedText (choc::com::String* s) : text (s) {}
        ~OwnedText()                            { if (text != nullptr) text->release(); }
        OwnedText (const OwnedText&) = delete;
        OwnedText& operator= (const OwnedText&) = delete;

        explicit operator bool() const noexcept { return text != nullptr; }
        // The length comes from begin and end, so no terminator is needed. The view is valid only
        // while this object lives.
        std::string_view get() const            { return text != nullptr ? std::string_view (text->begin(), static_cast<size_t> (text->end() - text->begin()))
                                                                         : std::string_view(); }
        choc::com::String* text;
    };
}

Library::SharedLibraryPtr Library::getSharedLibraryPtr()    { return {}; }
// A null program makes Program::parse report that no compiler is available, unless its program was
// set beforehand.
ProgramInterface* Library::createProgram()                  { return nullptr; }

//==============================================================================
Program::~Program()
{
    // The program's code may live in the library: release it first.
    program = {};
    library.reset();
}

bool Program::parse (DiagnosticMessageList& messages, const std::string& fileName, const std::string& fileContent)
{
    // The program is made on the first call and kept, so several files can be parsed into it one
    // after another.
    if (program == nullptr)
    {
        program = choc::com::Ptr<ProgramInterface> (Library::createProgram());

        if (program == nullptr)
        {
            messages.addError ("Cannot compile " + fileName + ": no compiler is available to build patches from source");
            return false;
        }

        // The library is taken only once a program exists, so a failed creation changes nothing
        // and the next call tries again.
        library = Library::getSharedLibraryPtr();
    }

    OwnedText error (program->parse (fileName.c_str(), fileContent.data(), fileContent.size()));

    if (! error)
        return true;

    // The outcome is whatever addFromJSONString returns, unlike in link, which returns false for
    // any error text.
    return messages.addFromJSONString (error.get());
}

//==============================================================================
ExternalVariable ExternalVariable::fromJSON (const choc::value::ValueView& v)
{
    ExternalVariable e;
    e.name = std::string (v["name"].getString());   // CHOC's errors for a non-object / missing / non-string name
    e.type = choc::value::Type::fromValue (v["type"]);

    // The annotation is optional. Making a Value copies the data, so the result does not depend on
    // the parsed JSON, which is a temporary in resolveVariable.
    if (v.hasObjectMember ("annotation"))
        e.annotation = choc::value::Value (v["annotation"]);

    return e;
}

//==============================================================================
Performer::~Performer()
{
    performer = {};
    library.reset();
}

//==============================================================================
Engine::~Engine()
{
    // Release the engine while the library that holds its code is still loaded.
    engine = {};
    library.reset();
}

choc::value::Value Engine::getProgramDetails() const
{
    // A void value stands for no engine, an engine that is not loaded, no text, or text that does
    // not parse. The endpoint getters catch all of these with one isObject test.
    if (engine == nullptr || ! engine->isLoaded())
        return {};

    try
    {
        OwnedText details (engine->getProgramDetails());

        if (! details)
            return {};

        return choc::json::parse (details.get());
    }
    catch (...) {}

    return {};
}

EndpointDetailsList Engine::getInputEndpoints() const
{
    auto details = getProgramDetails();

    if (! details.isObject())
        return {};

    return EndpointDetailsList::fromJSON (details["inputs"], true);
}

EndpointDetailsList Engine::getOutputEndpoints() const
{
    auto details = getProgramDetails();

    if (! details.isObject())
        return {};

    return EndpointDetailsList::fromJSON (details["outputs"], false);
}

bool Engine::load (DiagnosticMessageList& messages, const Program& program,
                   ExternalVariableProviderFn getExternalVariable,
                   ExternalFunctionProviderFn getExternalFunction)
{
    if (engine == nullptr)
    {
        messages.addError ("missing engine");
        return false;
    }

    // The resolver lives in this stack frame and its address is the context of both callbacks, so
    // the engine may call them only until load returns.
    detail::ExternalResolver resolver { engine.get(), std::move (getExternalVariable), std::move (getExternalFunction) };

    OwnedText error (engine->load (program.program.get(),
                                   &resolver, detail::ExternalResolver::resolveVariable,
                                   &resolver, detail::ExternalResolver::resolveFunction));

    if (! error)
        return true;

    return messages.addFromJSONString (error.get());
}

bool Engine::link (DiagnosticMessageList& messages, CacheDatabaseInterface* cache)
{
    // Linking twice is refused with an error, not ignored, and a missing engine gets the same
    // message.
    if (engine != nullptr && engine->isLoaded() && ! engine->isLinked())
    {
        OwnedText error (engine->link (cache));

        if (! error)
            return true;

        messages.addFromJSONString (error.get());
        return false;
    }

    messages.addError ("Program must be loaded but not linked");
    return false;
}

Performer Engine::createPerformer()
{
    Performer p;

    if (engine != nullptr && engine->isLinked())
    {
        // The performer gets its own library reference, so its code stays loaded even if the
        // Engine is destroyed first.
        p.performer = choc::com::Ptr<PerformerInterface> (engine->createPerformer());
        p.library = library;
    }

    return p;
}

uint32_t Engine::getEndpointHandle (const EndpointID& id) const
{
    // Before load, any ID gives 0, so handles must be fetched after it.
    if (engine != nullptr && engine->isLoaded())
        return engine->getEndpointHandle (id.name.c_str());

    return 0;
}

BuildSettings Engine::getBuildSettings() const
{
    if (engine == nullptr)
        return {};

    OwnedText text (engine->getBuildSettings());
    return BuildSettings::fromJSON (text.get());
}

void Engine::setBuildSettings (const BuildSettings& settings)
{
    // The temporary JSON string lives until the end of this statement, so the pointer is valid
    // during the call but not after it.
    if (engine != nullptr)
        engine->setBuildSettings (settings.toJSON().c_str());
}

bool Engine::isLoaded() const   { return engine != nullptr && engine->isLoaded(); }
bool Engine::isLinked() const   { return engine != nullptr && engine->isLinked(); }

//==============================================================================
namespace detail
{

void ExternalResolver::resolveVariable (void* context, const char* externalVariableJSON)
{
    auto& resolver = *static_cast<ExternalResolver*> (context);

    if (! resolver.getExternalVariable || externalVariableJSON == nullptr)
        return;

    // A std::exception from the parser, fromJSON or the provider stops here and does not pass up
    // through the engine that made the call.
    try
    {
        auto variable = ExternalVariable::fromJSON (choc::json::parse (externalVariableJSON));
        auto value = resolver.getExternalVariable (variable);

        // A void value leaves the variable unset. Otherwise the serialised form carries type and
        // data together, in bytes that live only until this block ends.
        if (! value.isVoid())
        {
            auto data = value.serialise();
            resolver.engine->setExternalVariable (variable.name.c_str(), data.data.data(), data.data.size());
        }
    }
    catch (const std::exception&) {}
}

void* ExternalResolver::resolveFunction (void* context, const char* functionName, const char* parameterTypesJSON)
{
    auto& resolver = *static_cast<ExternalResolver*> (context);

    if (! resolver.getExternalFunction)
        return nullptr;

    std::vector<choc::value::Type> types;

    // An unreadable type list gives null without asking the provider, which would otherwise see
    // only part of the parameters.
    if (parameterTypesJSON == nullptr || ! parseJSONTypeList (types, parameterTypesJSON))
        return nullptr;

    // The span points at the local vector, so the provider may use it only during the call.
    return resolver.getExternalFunction (functionName, choc::span<choc::value::Type> (types));
}

bool ExternalResolver::parseJSONTypeList (std::vector<choc::value::Type>& types, std::string_view json)
{
    try
    {
        auto list = choc::json::parse (json);

        if (! list.isArray())
            return false;

        for (uint32_t i = 0; i < list.size(); ++i)
        {
            auto type = choc::value::Type::fromValue (list[i]);

            // A void entry fails the list, but types read before it stay in the vector, so the
            // caller must drop them on false. An empty JSON array succeeds with no types, as for a
            // function without parameters.
            if (type.isVoid())
                return false;

            types.push_back (std::move (type));
        }

        return true;
    }
    catch (...) {}

    return false;
}

} // namespace detail
} // namespace orlo
