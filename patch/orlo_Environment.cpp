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

    return {};
}

void Environment::initialisePatch (Patch& patch) const
{
    patch.createEngine = createEngine;
    patch.stopPlayback = [] {};
    patch.startPlayback = [] {};
    patch.patchChanged = [] {};
    patch.statusChanged = [] (const Patch::Status&) {};
    patch.handleOutputEvent = [] (uint64_t, std::string_view, const choc::value::ValueView&) {};
    enableWebViewPatchWorker (patch);
    patch.checkFilesForChanges = (engineType == 1);

    if (! patch.checkFilesForChanges)
        patch.fileChangeChecker.reset();
}

} // namespace orlo::plugin
