// The entry record's functions, the plug-in factory and the one descriptor.

#include "orlo_ClapPlugin.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

namespace orlo::plugin::clap::detail
{

namespace
{
    /// Set by the first getFactory call; every later one passes the same.
    std::atomic<EnvironmentFactory> environmentFactory { nullptr };

    // The manifest's instrument flag wins; otherwise endpoints of both directions are scanned
    // together. MIDI in and MIDI out with no audio channels gives a note effect, while MIDI in
    // with a stereo output gives an audio effect, as does a patch with no endpoints at all.
    const char* chooseFeature (const PatchManifest& manifest, const EndpointDetailsList& inputs,
                               const EndpointDetailsList& outputs)
    {
        if (manifest.isInstrument)
            return CLAP_PLUGIN_FEATURE_INSTRUMENT;

        bool audio = false, midi = false;

        for (auto* list : { &inputs, &outputs })
        {
            for (auto& e : *list)
            {
                if (e.isMIDI())
                    midi = true;
                else if (e.getNumAudioChannels() != 0)
                    audio = true;
            }
        }

        return midi && ! audio ? CLAP_PLUGIN_FEATURE_NOTE_EFFECT : CLAP_PLUGIN_FEATURE_AUDIO_EFFECT;
    }

    // Makes a temporary environment and engine only to learn the endpoints, which can be asked for
    // once the engine has loaded. Nothing made here outlives the call except the returned
    // descriptor.
    StoredDescriptor createGeneratedCppStoredDescriptor()
    {
        auto makeEnvironment = environmentFactory.load();

        // Reached when no factory has been stored yet. The throw keeps the caller's static
        // unbuilt, so a later call can still succeed.
        if (makeEnvironment == nullptr)
            throw std::runtime_error ("no patch class");

        auto environment = makeEnvironment();
        auto engine = environment.createEngine();
        auto manifest = environment.makePatchManifest ("o-main.gen.orlopatch");

        DiagnosticMessageList diagnostics;
        engine.load (diagnostics, {}, {}, {});
        return toStoredDescriptor (manifest, engine.getInputEndpoints(), engine.getOutputEndpoints());
    }

    // A null never equals anything, not even another null, so a missing ID matches no plug-in and
    // no factory.
    bool textsEqual (const char* a, const char* b) noexcept
    {
        return a != nullptr && b != nullptr && std::string_view (a) == std::string_view (b);
    }

    uint32_t getPluginCount (const clap_plugin_factory_t*) noexcept
    {
        return 1;
    }

    // An exception while building the descriptor ends here as null, because none may cross the C
    // interface.
    const clap_plugin_descriptor_t* getPluginDescriptor (const clap_plugin_factory_t*, uint32_t) noexcept
    {
        try
        {
            return &makeGeneratedCppPluginDescriptor();
        }
        catch (...) {}

        return nullptr;
    }

    const clap_plugin_t* createPlugin (const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginID) noexcept
    {
        try
        {
            // CLAP versions with major 0 predate the stable interface, so such hosts are turned
            // away before anything is built.
            if (host == nullptr || host->clap_version.major == 0)
                return nullptr;

            auto& descriptor = makeGeneratedCppPluginDescriptor();

            // Compared by content, since the host may pass its own copy of the ID.
            if (! textsEqual (pluginID, descriptor.id))
                return nullptr;

            return makeGeneratedCppPlugin (descriptor, *host);
        }
        catch (...) {}

        return nullptr;
    }

    constexpr clap_plugin_factory_t factory { getPluginCount, getPluginDescriptor, createPlugin };
}

StoredDescriptor toStoredDescriptor (const PatchManifest& manifest, const EndpointDetailsList& inputs,
                                     const EndpointDetailsList& outputs)
{
    StoredDescriptor d;
    d.id = manifest.ID;
    d.name = manifest.name;
    d.vendor = manifest.manufacturer;

    // The URL is optional in the manifest: an absent or non-string member leaves d.url as it was
    // constructed.
    if (manifest.manifest.isObject() && manifest.manifest.hasObjectMember ("URL"))
        if (auto url = manifest.manifest["URL"]; url.isString())
            d.url = std::string (url.getString());

    d.version = manifest.version;
    d.description = manifest.description;
    d.features[0] = chooseFeature (manifest, inputs, outputs);
    return d;
}

bool entryInit (const char*) noexcept   { return true; }
void entryDeinit() noexcept             { dropMessageLoopWorkAtDeinit(); }

const clap_plugin_factory_t* factorySingleton() noexcept
{
    return &factory;
}

// Both statics are built on the first successful call and shared by every later one, so the
// returned reference and its strings stay valid between calls.
const clap_plugin_descriptor_t& makeGeneratedCppPluginDescriptor()
{
    // A throwing initialiser leaves the static unbuilt: the next call tries again.
    static const StoredDescriptor stored = createGeneratedCppStoredDescriptor();

    // Holds bare pointers into the strings of `stored`, which must therefore be built first and
    // never changed afterwards.
    static const clap_plugin_descriptor_t descriptor
    {
        CLAP_VERSION_INIT,
        stored.id.c_str(), stored.name.c_str(), stored.vendor.c_str(), stored.url.c_str(),
        stored.manualURL.c_str(), stored.supportURL.c_str(), stored.version.c_str(),
        stored.description.c_str(), stored.features
    };

    return descriptor;
}

const void* getFactory (const char* factoryID, EnvironmentFactory makeEnvironment) noexcept
{
    try
    {
        EnvironmentFactory none = nullptr;
        // Swaps only while the stored pointer is null, so the first factory stays and a later,
        // different one is ignored.
        environmentFactory.compare_exchange_strong (none, makeEnvironment);
        // Called for its effect: the descriptor is built now, once the factory it depends on has
        // been stored.
        makeGeneratedCppPluginDescriptor();
    }
    catch (...)
    {
        // Without a descriptor there is nothing to create; the factory still
        // answers, and creating retries the descriptor.
    }

    return textsEqual (factoryID, CLAP_PLUGIN_FACTORY_ID) ? factorySingleton() : nullptr;
}

// Calls the environment factory anew for each plug-in, apart from the call that served the
// descriptor. A missing factory or an exception gives null.
const clap_plugin_t* makeGeneratedCppPlugin (const clap_plugin_descriptor_t& descriptor, const clap_host_t& host) noexcept
{
    try
    {
        auto makeEnvironment = environmentFactory.load();

        if (makeEnvironment == nullptr)
            return nullptr;

        return Plugin::create (descriptor, host, "o-main.gen.orlopatch", makeEnvironment());
    }
    catch (...) {}

    return nullptr;
}

} // namespace orlo::plugin::clap::detail
