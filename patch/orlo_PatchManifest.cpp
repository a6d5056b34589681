/*
 * Fills a patch's fields from its JSON manifest and reads the patch's other files through
 * replaceable functions, backed either by the caller's virtual file system or by a disk folder.
 * reload depends on createFileReader and manifestFile being set: initialiseWithVirtualFile sets
 * both and calls it, while createFileReaderFunctions leaves that call to its user. Manifest and
 * source files share one reading path, readFileContent, which turns a failure into an empty
 * optional. During a build, source files go in manifest order through that reader, the optional
 * transformer and the program's parser.
 */
#include "orlo_PatchManifest.h"
#include "orlo_ValueReading.h"

#include "choc/text/choc_JSON.h"

#include <fstream>
#include <stdexcept>

namespace orlo
{

namespace
{
    // Deeper nesting than this in "source", "resources" or "view" is ignored
    // rather than allowed to exhaust the stack.
    constexpr int maxNestingDepth = 256;

    // Flattens nested arrays in reading order: ["a", ["b", "c"]] gives a, b, c. The value passed
    // in has depth 0, so arrays at depths 0 to 255 are opened and one at depth 256 is skipped,
    // though a string at that depth is still added.
    void addStringsRecursively (std::vector<std::string>& list, const choc::value::ValueView& v, int depth)
    {
        if (v.isString())
        {
            list.push_back (std::string (v.getString()));
        }
        else if (v.isArray() && depth < maxNestingDepth)
        {
            for (uint32_t i = 0; i < v.size(); ++i)
                addStringsRecursively (list, v[i], depth + 1);
        }
    }

    void addViewsRecursively (std::vector<PatchManifest::View>& views, const choc::value::ValueView& v, int depth)
    {
        if (v.isObject())
        {
            // Views keep their manifest order, which decides the one findDefaultView picks.
            views.push_back ({ choc::value::Value (v) });
        }
        else if (v.isArray() && depth < maxNestingDepth)
        {
            for (uint32_t i = 0; i < v.size(); ++i)
                addViewsRecursively (views, v[i], depth + 1);
        }
    }

    [[noreturn]] void fail (const char* message)
    {
        throw std::runtime_error (message);
    }

    /// Resolves a patch file name inside the patch's folder: a root is
    /// dropped, dot elements are resolved, and a name that climbs out of the
    /// folder gives none. So does a name (or folder) holding a zero byte,
    /// which the file system would read only up to that byte (".." then a
    /// zero byte would name the parent folder).
    std::optional<std::filesystem::path> resolveInsideFolder (const std::filesystem::path& folder, const std::string& name)
    {
        if (name.find ('\0') != std::string::npos || folder.native().find ('\0') != std::string::npos)
            return {};

        // Works on the text alone, so the file need not exist. "/a/../b.txt" loses its root and
        // becomes "b.txt", while "a/../../b.txt" becomes "../b.txt" and is refused below.
        auto relative = std::filesystem::path (name).relative_path().lexically_normal();

        // After normalising, a relative path can hold ".." only at its front, so testing the first
        // element is enough. Whole elements are compared, so a file called "..a" passes. An empty
        // name has no first element to read, hence the empty test before it.
        if (! relative.empty() && *relative.begin() == "..")
            return {};

        return folder / relative;
    }
}

//==============================================================================
uint32_t PatchManifest::View::getWidth() const
{
    auto w = detail::readInt32 (detail::getMember (view, "width"), 0);
    // Clamped before the cast, because -1 would otherwise turn into 4294967295.
    return w > 0 ? static_cast<uint32_t> (w) : 0u;
}

uint32_t PatchManifest::View::getHeight() const
{
    auto h = detail::readInt32 (detail::getMember (view, "height"), 0);
    return h > 0 ? static_cast<uint32_t> (h) : 0u;
}

bool PatchManifest::View::isResizable() const
{
    return detail::readBool (detail::getMember (view, "resizable"), true);
}

std::string PatchManifest::View::getSource() const
{
    return detail::readString (detail::getMember (view, "src"), "");
}

//==============================================================================
void PatchManifest::initialiseWithVirtualFile (std::string manifestFileName,
                                               CreateFileReaderFn reader,
                                               GetFullPathForFileFn fullPath,
                                               GetFileModificationTimeFn modificationTime,
                                               FileExistsFn exists)
{
    createFileReader = std::move (reader);
    getFullPathForFile = std::move (fullPath);
    getFileModificationTime = std::move (modificationTime);
    fileExists = std::move (exists);
    manifestFile = std::move (manifestFileName);
    // A provisional name: it remains if the file can't be read or parsed, and otherwise reload
    // replaces it with the manifest's own.
    name = std::filesystem::path (manifestFile).filename().string();
    reload();
}

void PatchManifest::createFileReaderFunctions (const std::filesystem::path& file)
{
    manifestFile = file.filename().string();
    name = manifestFile;
    auto folder = file.parent_path();

    // The closures hold their own copy of the folder and not this object, so they keep working in
    // a copied manifest after the original has gone.
    createFileReader = [folder] (const std::string& fileName) -> std::shared_ptr<std::istream>
    {
        try
        {
            // A missing file still gives a stream here, one in a failed state; readFileContent
            // notices that when it asks for the size.
            if (auto path = resolveInsideFolder (folder, fileName))
                return std::make_shared<std::ifstream> (*path, std::ios::binary | std::ios::in);
        }
        catch (...) {}

        return {};
    };

    getFullPathForFile = [folder] (const std::string& fileName) -> std::string
    {
        if (auto path = resolveInsideFolder (folder, fileName))
            return path->string();

        return {};
    };

    getFileModificationTime = [folder] (const std::string& fileName) -> std::filesystem::file_time_type
    {
        try
        {
            if (auto path = resolveInsideFolder (folder, fileName))
            {
                std::error_code error;
                auto time = std::filesystem::last_write_time (*path, error);

                if (! error)
                    return time;
            }
        }
        catch (...) {}

        // A file whose time can't be read gets the clock's epoch, the same value on each call.
        return {};
    };

    // Regular files only: "" and "." name the folder itself, which is no page.
    fileExists = [folder] (const std::string& fileName) -> bool
    {
        if (auto path = resolveInsideFolder (folder, fileName))
        {
            std::error_code error;
            return std::filesystem::is_regular_file (*path, error);
        }

        return false;
    };
}

bool PatchManifest::reload()
{
    if (! createFileReader || manifestFile.empty())
        return false;

    auto content = readFileContent (manifestFile);

    if (! content)
        fail ("The patch file did not contain a valid JSON object");

    // Parsing comes before the clearing, so text that fails to parse leaves the earlier manifest
    // and its fields in place.
    manifest = choc::json::parse (*content);

    // Cleared as a group because the checks below can throw, which must not leave old values
    // beside new ones. The lists need it too, since they are appended to and a second reload would
    // double them.
    ID.clear();
    name.clear();
    description.clear();
    category.clear();
    manufacturer.clear();
    version.clear();
    mainProcessor.clear();
    patchWorker.clear();
    sourceTransformer.clear();
    isInstrument = false;
    sourceFiles.clear();
    views.clear();
    resources.clear();

    if (! manifest.isObject())
        fail ("The patch file did not contain a valid JSON object");

    if (! manifest.hasObjectMember ("OrloVersion"))
        fail ("The manifest must contain a property \"OrloVersion\"");

    // The fallback of 0 is not 1, so a value that can't be read as a number is refused too.
    if (detail::readInt64 (manifest["OrloVersion"], 0) != 1)
        fail ("Incompatible value for OrloVersion");

    auto readText = [this] (const char* key) { return detail::readString (manifest[key], ""); };

    ID            = readText ("ID");
    name          = readText ("name");
    description   = readText ("description");
    category      = readText ("category");
    manufacturer  = readText ("manufacturer");
    mainProcessor = readText ("mainProcessor");
    version       = readText ("version");
    isInstrument  = detail::readBool (manifest["isInstrument"], false);

    // These limits count bytes, not characters: a name of 43 three-byte characters is 129 bytes
    // long and is refused.
    if (ID.size() < 4)
        fail ("The manifest must contain a valid and globally unique \"ID\" property");

    if (name.empty() || name.size() > 128)
        fail ("The manifest must contain a valid \"name\" property");

    if (version.empty() || version.size() > 24)
        fail ("The manifest must contain a valid \"version\" property");

    // Filled only after the checks, so a manifest they reject has no source files, views or
    // resources.
    addStrings (sourceFiles, manifest["source"]);
    addView (manifest["view"]);

    if (auto worker = manifest["worker"]; worker.isString())
        patchWorker = std::string (worker.getString());

    if (auto transformer = manifest["sourceTransformer"]; transformer.isString())
        sourceTransformer = std::string (transformer.getString());

    addStrings (resources, manifest["resources"]);
    return true;
}

std::optional<std::string> PatchManifest::readFileContent (const std::string& fileName) const
{
    try
    {
        auto stream = createFileReader (fileName);

        if (stream == nullptr)
            return {};

        stream->seekg (0, std::ios::end);
        const auto size = static_cast<std::streamoff> (stream->tellg());

        // Covers an empty file and also the -1 that tellg returns for a stream that failed to
        // open.
        if (size <= 0)
            return {};

        std::string content (static_cast<size_t> (size), '\0');
        stream->seekg (0, std::ios::beg);
        stream->read (content.data(), static_cast<std::streamsize> (size));

        // A file that shrank after it was measured ends the read early and sets the fail bit, so
        // no text padded with zero bytes gets out.
        if (stream->fail() || stream->bad())
            return {};

        return content;
    }
    catch (...) {}

    return {};
}

const PatchManifest::View* PatchManifest::findDefaultView() const
{
    for (auto& view : views)
    {
        auto source = view.getSource();

        // The empty test must come first: fileExists would answer false for an empty name on disk,
        // and the view would be passed over.
        if (source.empty() || fileExists (source))
            return &view;
    }

    return nullptr;
}

bool PatchManifest::addSourceFilesToProgram (Program& program, DiagnosticMessageList& messages,
                                             const std::function<std::string (DiagnosticMessageList&, const std::string&, const std::string&)>& transformer,
                                             const std::function<void()>& stopCheck)
{
    if (! buildsFromSource || sourceFiles.empty())
        return true;

    for (auto& file : sourceFiles)
    {
        // Runs before each file is read, so a cancelled build stops between files; its exception
        // passes straight through to the caller.
        if (stopCheck)
            stopCheck();

        auto content = readFileContent (file);

        if (! content)
        {
            messages.addError ("Could not open source file: " + file);
            return false;
        }

        auto fullPath = getFullPathForFile ? getFullPathForFile (file) : file;
        auto source = transformer ? transformer (messages, fullPath, *content) : *content;

        // The first file that fails to parse ends the loop, and later ones are not read.
        if (! program.parse (messages, fullPath, source))
            return false;
    }

    return true;
}

void PatchManifest::addStrings (std::vector<std::string>& list, const choc::value::ValueView& v)
{
    addStringsRecursively (list, v, 0);
}

void PatchManifest::addView (const choc::value::ValueView& v)
{
    addViewsRecursively (views, v, 0);
}

} // namespace orlo
