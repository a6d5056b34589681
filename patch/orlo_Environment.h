#pragma once

// Where a plug-in's patch comes from: how to make an engine and how to read
// the patch's files.

#include "orlo_Engine.h"
#include "orlo_GeneratedCppEngine.h"
#include "orlo_PatchManifest.h"

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

namespace orlo
{
    struct Patch;
}

namespace orlo::plugin
{

/// The source of engines and files for a plug-in. A plain value: copies call
/// the same functions, which only read constant data or build new objects,
/// so copies may be used from any thread. It takes no locks.
struct Environment
{
    /// The files of the patch, when they are not read from disk.
    struct VirtualFileSystem
    {
        VirtualFileSystem() = default;
        VirtualFileSystem (const VirtualFileSystem&) = default;
        VirtualFileSystem (VirtualFileSystem&&) = default;
        VirtualFileSystem& operator= (const VirtualFileSystem&) = default;
        VirtualFileSystem& operator= (VirtualFileSystem&&) = default;

        // [any thread] All four only read constant data.

        /// A new stream over the file (owned by the caller), or null.
        std::function<std::unique_ptr<std::istream> (const std::filesystem::path&)> createFileReader;
        std::function<std::filesystem::path (const std::filesystem::path&)> getFullPathForFile;
        std::function<std::filesystem::file_time_type (const std::filesystem::path&)> getFileModificationTime;
        std::function<bool (const std::filesystem::path&)> fileExists;
    };

    /// 0: the generated-code engine. 1: a patch built from its source files
    /// (the manifest is flagged so and the patch watches its files). Any
    /// other value behaves like 0.
    int32_t engineType = 0;
    /// [any thread] A new, unloaded engine for each call (the message thread, or a
    /// build thread when a view asks for a patch to be loaded).
    std::function<Engine()> createEngine;
    std::optional<VirtualFileSystem> vfs;

    /// The manifest at `file`, read through the virtual file system when
    /// there is one, else from disk, with its file functions installed.
    /// Never throws: a missing, unreadable or invalid manifest gives a
    /// default-made (empty) manifest.
    /// [any thread] (the message thread in this plug-in)
    PatchManifest makePatchManifest (const std::filesystem::path& file) const;

    /// Installs the engine factory, callbacks that do nothing for output
    /// events, playback start and stop, patch changes and status, and the
    /// web-view script-host factory; turns file watching off unless the
    /// patch is built from source. Called once, before the patch is loaded.
    /// Defined in the patch runtime (orlo_EnvironmentPatch.cpp), so that the
    /// patch model itself does not depend on the runtime: callers link
    /// pentamor::runtime. [message thread]
    void initialisePatch (Patch&) const;
};

//==============================================================================
/// One embedded file: a relative path with forward slashes and its bytes.
struct EmbeddedFile
{
    std::string_view name;
    std::string_view content;
};

/// A virtual file system over a table of embedded files. Lookups compare
/// names as paths, element by element (repeated separators don't matter; no
/// case folding, no dot resolution, no directory search); the first equal
/// name wins. Modification times are the epoch of the file-system clock.
template <typename FileTable>
Environment::VirtualFileSystem createEmbeddedFileSystem (const FileTable& files)
{
    auto find = [&files] (const std::filesystem::path& path) -> const EmbeddedFile*
    {
        for (auto& f : files)
            if (std::filesystem::path (f.name).compare (path) == 0)
                return &f;

        return nullptr;
    };

    Environment::VirtualFileSystem vfs;

    vfs.createFileReader = [find] (const std::filesystem::path& path) -> std::unique_ptr<std::istream>
    {
        if (auto f = find (path))
            return std::make_unique<std::istringstream> (std::string (f->content), std::ios::binary | std::ios::in);

        return {};
    };

    vfs.getFullPathForFile = [] (const std::filesystem::path& path)    { return path; };
    vfs.getFileModificationTime = [] (const std::filesystem::path&)   { return std::filesystem::file_time_type(); };
    vfs.fileExists = [find] (const std::filesystem::path& path)       { return find (path) != nullptr; };
    return vfs;
}

/// The environment of a generated patch class: engine type 0, an engine
/// factory that makes a new, unloaded GeneratedCppEngine of the class's
/// processor for each call, and a virtual file system over its embedded
/// files. `PatchClass` provides `files` (a static table of EmbeddedFile
/// whose storage lives for the whole program) and the processor type
/// `Processor`. Cannot fail short of memory.
template <typename PatchClass>
Environment createGeneratedCppEnvironment()
{
    Environment e;
    e.engineType = 0;

    e.createEngine = []
    {
        return Engine (choc::com::create<GeneratedCppEngine<typename PatchClass::Processor>>());
    };

    e.vfs = createEmbeddedFileSystem (PatchClass::files);
    return e;
}

} // namespace orlo::plugin
