#pragma once

// Watches a patch's files for changes and tells the patch, so that it can
// rebuild. The patch owns one only while files are being watched
// (Patch::fileChangeChecker); Patch::startCheckingForChanges makes it.

namespace orlo
{

struct PatchFileChangeChecker
{
    /// What changed since the last check.
    struct ChangeType
    {
        bool sourceFilesChanged = false;
        bool viewFilesChanged = false;
        bool manifestChanged = false;
    };

    /// Stops watching; joins the polling thread. [message thread]
    virtual ~PatchFileChangeChecker() = default;
};

} // namespace orlo
