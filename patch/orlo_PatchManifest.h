#pragma once

#include "orlo_DiagnosticMessage.h"
#include "orlo_Engine.h"

#include "choc/containers/choc_Value.h"

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlo
{

/// A parsed patch manifest (a JSON file) with the four file functions
/// through which every file of the patch is read: the manifest itself, its
/// source files, view pages, scripts and audio files.
///
/// The file functions come either from a virtual file system
/// (initialiseWithVirtualFile) or from a folder on disk
/// (createFileReaderFunctions). Names handed to them are the patch's own
/// relative names as they stand in the manifest.
///
/// A plain value: copies own their JSON and their own copies of the file
/// functions, which keep no mutable state, so a copy may be used on another
/// thread (a build thread). A manifest itself has no lock and must not be
/// shared between threads.
struct PatchManifest
{
    /// One entry of the manifest's "view".
    struct View
    {
        choc::value::Value view;    ///< a deep copy of the view object, all keys included

        /// "width" / "height" as int32 (default 0); negative gives 0.
        uint32_t getWidth() const;
        uint32_t getHeight() const;
        /// "resizable" as a bool, default true.
        bool isResizable() const;
        /// "src" as a string, default "".
        std::string getSource() const;
    };

    using CreateFileReaderFn = std::function<std::shared_ptr<std::istream> (const std::string&)>;
    using GetFullPathForFileFn = std::function<std::string (const std::string&)>;
    using GetFileModificationTimeFn = std::function<std::filesystem::file_time_type (const std::string&)>;
    using FileExistsFn = std::function<bool (const std::string&)>;

    //==============================================================================
    /// Installs the four file functions of a virtual file system, takes
    /// `manifestFileName` as the manifest's name and reads it. The errors of
    /// reload() pass out.
    void initialiseWithVirtualFile (std::string manifestFileName,
                                    CreateFileReaderFn createFileReader,
                                    GetFullPathForFileFn getFullPathForFile,
                                    GetFileModificationTimeFn getFileModificationTime,
                                    FileExistsFn fileExists);

    /// Installs file functions that read from the folder of `manifestFile`
    /// on disk; reads nothing. Names resolve inside that folder: a root in a
    /// name is dropped, "." and ".." are resolved, and a name that would lead
    /// out of the folder is refused (no reader, does not exist, empty path).
    void createFileReaderFunctions (const std::filesystem::path& manifestFile);

    /// Reads and validates the manifest file again through the file
    /// functions. Returns false (changing nothing) when there is no reader or
    /// no manifest file name; true when read.
    /// Throws std::runtime_error with the manifest's validation messages, and
    /// choc::json::ParseError for text that is not valid UTF-8 or not JSON.
    bool reload();

    /// The whole content of a patch file; none when it cannot be opened, is
    /// empty or cannot be read. Never throws (a manifest without file
    /// functions gives none).
    std::optional<std::string> readFileContent (const std::string& name) const;

    /// The first view whose "src" is empty or names an existing file; null
    /// when there is none. Valid while this manifest lives unchanged.
    /// Throws std::bad_function_call if a view names a file and there are no
    /// file functions.
    const View* findDefaultView() const;

    /// When the patch is built from source: reads, transforms and parses each
    /// source file into the program. True when nothing is to be done.
    /// `stopCheck` abandons the build by throwing.
    bool addSourceFilesToProgram (Program&, DiagnosticMessageList&,
                                  const std::function<std::string (DiagnosticMessageList&, const std::string& fullPath, const std::string& content)>& sourceTransformer,
                                  const std::function<void()>& stopCheck);

    /// Appends a string, or the strings of an array (nested arrays
    /// included); other values add nothing.
    static void addStrings (std::vector<std::string>& list, const choc::value::ValueView&);
    /// Appends an object as a view, or the objects of an array (nested
    /// arrays included); other values add nothing.
    void addView (const choc::value::ValueView&);

    //==============================================================================
    /// The members of the manifest's "externals" object by name; empty when
    /// there is none. The views point into `manifest`: valid while this
    /// manifest lives and is not reloaded.
    std::unordered_map<std::string, choc::value::ValueView> getExternalsList() const;

    /// A resolver for Engine::load that answers each external variable with
    /// its "externals" value, audio-file names replaced by their decoded
    /// data. It keeps a pointer to this manifest, which must outlive it and
    /// stay unchanged while it is used.
    std::function<choc::value::Value (const ExternalVariable&)> createExternalResolverFunction() const;

    //==============================================================================
    choc::value::Value manifest;
    std::string ID, version, name, description, category;
    std::string manifestFile;
    std::string manufacturer;
    std::string mainProcessor;
    bool isInstrument = false;
    std::vector<std::string> sourceFiles;
    std::string patchWorker;
    std::string sourceTransformer;
    std::vector<std::string> resources;
    bool buildsFromSource = true;

    FileExistsFn fileExists;
    CreateFileReaderFn createFileReader;
    GetFullPathForFileFn getFullPathForFile;
    GetFileModificationTimeFn getFileModificationTime;

    std::vector<View> views;
};

} // namespace orlo
