#pragma once

// orlo::PatchFileChangeChecker: watches the files of one patch (its manifest,
// its source files and worker script, its view files) and reports, on the
// message thread, which kind of file changed.
//
// Ownership and threads: the patch owns its checker (Patch::fileChangeChecker)
// and makes and destroys it on the message thread. The checker owns a copy of
// the manifest, whose file functions it calls on its own poll thread, and a
// poll thread that compares the files' modification times every interval
// (1500 ms, measured from the end of one check to the start of the next).
// When something changed, the poll thread posts the change to the message
// thread, where the callback runs.
//
// The poll thread never tests or calls the callback itself: it only copies
// the callback's holder into the posted closure. The callback may destroy its
// own checker (a rebuild does), and the destructor then joins the poll thread
// while the message thread holds the callback's lock; a poll thread that took
// that lock would wait for ever. A change that reaches the message thread
// after the checker has gone does nothing.
//
// Nothing here fails: a file that cannot be read has whatever time the
// manifest's function gives for it (the disk functions give the zero time for
// a missing file, so creating or deleting a watched file is a change).

#include "orlo_PatchManifest.h"

#include "choc/gui/choc_MessageLoop.h"
#include "choc/threading/choc_TaskThread.h"
#include "choc/threading/choc_ThreadSafeFunctor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orlo
{

class PatchFileChangeChecker
{
public:
    /// Which kinds of file changed since the last check.
    struct ChangeType
    {
        bool sourceFilesChanged = false;   ///< a source file or the worker script
        bool viewFilesChanged = false;     ///< a view's file
        bool manifestChanged = false;      ///< the manifest file

        bool operator== (const ChangeType&) const = default;
    };

    static constexpr uint32_t defaultPollIntervalMs = 1500;

    /// [message thread] Copies the manifest (the set of watched names is fixed
    /// from here on), records the files' current times, so that the first
    /// check reports only later changes, and starts polling. The callback is
    /// called on the message thread with each change.
    PatchFileChangeChecker (const PatchManifest& manifest,
                            std::function<void (ChangeType)>&& callback,
                            uint32_t pollIntervalMs = defaultPollIntervalMs);

    /// [message thread] Stops and joins the poll thread, then clears the
    /// callback: a change already posted does nothing. May be called from
    /// inside the callback.
    ~PatchFileChangeChecker();

    PatchFileChangeChecker (const PatchFileChangeChecker&) = delete;
    PatchFileChangeChecker& operator= (const PatchFileChangeChecker&) = delete;

    /// Reads the times again, keeps them and says which lists differ from the
    /// ones kept before. [the constructor's thread once, then the poll thread]
    ChangeType checkAndReset();

    //==============================================================================
    /// File names with the times the manifest's function gave for them.
    struct SourceFilesWithTimes
    {
        struct File
        {
            std::string name;
            std::filesystem::file_time_type modificationTime;

            bool operator== (const File&) const = default;
        };

        /// Appends the file with its current time (the zero time when the
        /// manifest has no time function or it throws).
        void add (const PatchManifest&, const std::string& fileName);

        bool operator== (const SourceFilesWithTimes&) const = default;

        std::vector<File> files;
    };

    PatchManifest manifest;

private:
    SourceFilesWithTimes manifestFileTimes, sourceFileTimes, viewFileTimes;
    choc::threading::ThreadSafeFunctor<std::function<void (ChangeType)>> changeCallback;
    choc::threading::TaskThread pollThread;
};

//==============================================================================
//        Implementation details follow
//==============================================================================

inline void PatchFileChangeChecker::SourceFilesWithTimes::add (const PatchManifest& m, const std::string& fileName)
{
    std::filesystem::file_time_type time {};

    // A time function that throws must not end the poll thread (and with it
    // the process): its file counts as having the zero time.
    try
    {
        if (m.getFileModificationTime)
            time = m.getFileModificationTime (fileName);
    }
    catch (...) {}

    files.push_back ({ fileName, time });
}

inline PatchFileChangeChecker::PatchFileChangeChecker (const PatchManifest& m,
                                                       std::function<void (ChangeType)>&& callback,
                                                       uint32_t pollIntervalMs)
    : manifest (m), changeCallback (std::move (callback))
{
    checkAndReset();

    pollThread.start (pollIntervalMs, [this]
    {
        auto changes = checkAndReset();

        if (changes == ChangeType())
            return;

        // Copying the functor shares its holder without taking its lock.
        choc::messageloop::postMessage ([callback = changeCallback, changes]
        {
            callback (changes);
        });
    });
}

inline PatchFileChangeChecker::~PatchFileChangeChecker()
{
    pollThread.stop();
    changeCallback.reset();
}

inline PatchFileChangeChecker::ChangeType PatchFileChangeChecker::checkAndReset()
{
    SourceFilesWithTimes manifestList, sourceList, viewList;

    manifestList.add (manifest, manifest.manifestFile);

    for (auto& file : manifest.sourceFiles)
        sourceList.add (manifest, file);

    // The source-transformer script is not watched.
    if (! manifest.patchWorker.empty())
        sourceList.add (manifest, manifest.patchWorker);

    for (auto& view : manifest.views)
        viewList.add (manifest, view.getSource());

    auto replace = [] (SourceFilesWithTimes& kept, SourceFilesWithTimes& fresh)
    {
        if (kept == fresh)
            return false;

        kept = std::move (fresh);
        return true;
    };

    ChangeType result;
    result.sourceFilesChanged = replace (sourceFileTimes, sourceList);
    result.viewFilesChanged   = replace (viewFileTimes, viewList);
    result.manifestChanged    = replace (manifestFileTimes, manifestList);
    return result;
}

} // namespace orlo
