#pragma once

// The CLAP adapter: the entry record, factory and descriptor of a plug-in
// module that carries one generated patch, and the plug-in object behind each
// instance the factory creates.
//
// A module defines its exported entry record with
//
//   extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry
//       = orlo::plugin::clap::createGeneratedCppPluginEntryPoint<pentamor::Main>();
//
// which is constant-initialised: nothing runs when the module is loaded. The
// first get_factory builds the one descriptor from the embedded manifest
// "o-main.gen.orlopatch"; it lives until the module is unloaded. Every entry
// and factory function catches all exceptions and answers false or null.

#include <clap/clap.h>

#include "patch/orlo_Environment.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orlo::plugin::clap
{

namespace detail
{
    /// Makes a fresh environment for the module's generated patch class.
    using EnvironmentFactory = Environment (*)();

    /// The entry record's functions. `init` ignores the path and answers true;
    /// `deinit` drops the message loop's leftover work (below). [main thread]
    bool entryInit (const char* pluginPath) noexcept;
    void entryDeinit() noexcept;

    /// At the module's deinit: drops the work that destroyed instances left
    /// in the message loop. [main thread]
    void dropMessageLoopWorkAtDeinit() noexcept;

    /// Builds the descriptor on the first call (whatever the id; a failure is
    /// retried by the next call), then answers the factory for exactly
    /// "clap.plugin-factory", else null. [any thread]
    const void* getFactory (const char* factoryID, EnvironmentFactory) noexcept;

    /// The factory record; its create_plugin makes instances of the patch
    /// whose environment factory the first getFactory call recorded.
    const clap_plugin_factory_t* factorySingleton() noexcept;

    /// The texts behind the descriptor, owned for the life of the module.
    struct StoredDescriptor
    {
        std::string id, name, vendor, url, manualURL, supportURL, version, description;
        const char* features[2] = { nullptr, nullptr };   ///< the chosen feature, then null
    };

    /// The descriptor's texts from a manifest and the program's endpoints:
    /// "instrument" for an instrument, else "audio-effect" when any endpoint
    /// carries audio, else "note-effect" when any carries MIDI, else
    /// "audio-effect"; the url from the manifest's "URL" when it is a string.
    StoredDescriptor toStoredDescriptor (const PatchManifest&, const EndpointDetailsList& inputs,
                                         const EndpointDetailsList& outputs);

    /// The descriptor, building it on first use (may throw then). [any thread]
    const clap_plugin_descriptor_t& makeGeneratedCppPluginDescriptor();

    /// A new instance for the host: a fresh environment, the manifest path
    /// "o-main.gen.orlopatch" and Plugin::create. Null on failure. [main thread]
    const clap_plugin_t* makeGeneratedCppPlugin (const clap_plugin_descriptor_t&, const clap_host_t&) noexcept;

    //==============================================================================
    /// One instance: the CLAP record, what the factory handed over, the
    /// implementation (from a successful init until destroy) and the extension
    /// tables that get_extension hands out. The record's plugin_data points
    /// here; the host owns the record from create_plugin until destroy, which
    /// deletes this object and the record with it.
    struct Plugin
    {
        struct PluginFactoryArgs
        {
            const clap_host_t* host = nullptr;      ///< not owned; outlives the instance
            std::filesystem::path manifestPath;
            Environment environment;
        };

        struct Impl;

        /// The new record. Every callback and every extension table is filled
        /// at once: before init (or after a failed one) each answers as a
        /// plug-in with nothing loaded (false, 0, null or nothing).
        /// Throws only std::bad_alloc. [main thread]
        static const clap_plugin_t* create (const clap_plugin_descriptor_t&, const clap_host_t&,
                                            const std::filesystem::path& manifestPath, const Environment&);

        ~Plugin();

        /// The Plugin behind a record, or null for a null record or one
        /// whose plugin_data is null.
        static Plugin* fromRecord (const clap_plugin_t*) noexcept;

        clap_plugin_t clapPlugin {};
        PluginFactoryArgs factoryArgs;
        std::unique_ptr<Impl> impl;

        clap_plugin_audio_ports_t audioPortsExtension {};
        clap_plugin_note_ports_t notePortsExtension {};
        clap_plugin_latency_t latencyExtension {};
        clap_plugin_state_t stateExtension {};
        clap_plugin_params_t paramsExtension {};
        clap_plugin_gui_t guiExtension {};
        /// Lets a host with timer support drive the message loop (see Impl).
        clap_plugin_timer_support_t timerSupportExtension {};
        /// Lets a host with posix-fd-support poll the editor channel for us.
        clap_plugin_posix_fd_support_t posixFdSupportExtension {};

    private:
        Plugin() = default;
    };
}

/// The entry record of a module whose one plug-in runs the generated patch
/// class `PatchClass` (see orlo::plugin::createGeneratedCppEnvironment).
/// Constant: usable as the initialiser of the exported `clap_entry`.
template <typename PatchClass>
constexpr clap_plugin_entry_t createGeneratedCppPluginEntryPoint()
{
    return clap_plugin_entry_t
    {
        CLAP_VERSION_INIT,
        [] (const char* path) -> bool { return detail::entryInit (path); },
        [] { detail::entryDeinit(); },
        [] (const char* id) -> const void* { return detail::getFactory (id, &createGeneratedCppEnvironment<PatchClass>); }
    };
}

} // namespace orlo::plugin::clap
