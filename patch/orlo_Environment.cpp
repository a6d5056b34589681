/*
 * Builds a patch's manifest from either the virtual file system or the disk, turning any exception
 * raised on the way into an empty manifest.
 */
#include "orlo_Environment.h"

namespace orlo::plugin
{

PatchManifest Environment::makePatchManifest (const std::filesystem::path& file) const
{
    try
    {
        PatchManifest manifest;
        manifest.buildsFromSource = (engineType == 1);

        if (vfs)
        {
            // The lambdas below capture copies of these functions, not `this`, so the manifest can
            // outlive the environment.
            auto reader = vfs->createFileReader;
            auto fullPath = vfs->getFullPathForFile;
            auto modificationTime = vfs->getFileModificationTime;
            auto exists = vfs->fileExists;

            manifest.initialiseWithVirtualFile (
                file.string(),
                [reader] (const std::string& name) -> std::shared_ptr<std::istream>   { return reader (name); },
                [fullPath] (const std::string& name) -> std::string                   { return fullPath (name).string(); },
                [modificationTime] (const std::string& name)                          { return modificationTime (name); },
                [exists] (const std::string& name)                                    { return exists (name); });
        }
        else
        {
            manifest.createFileReaderFunctions (file);
            manifest.reload();
        }

        return manifest;
    }
    catch (...) {}

    // The partly filled manifest died with the try block, so the source-build flag set there is
    // lost too, even for engine type 1.
    return {};
}

} // namespace orlo::plugin
