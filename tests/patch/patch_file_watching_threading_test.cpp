// The patch's file watching on a patch folder on disk, with a short poll
// interval: which patches get a checker, a view file's change is reported
// without a rebuild, and a worker script's change rebuilds the patch (which
// destroys the checker from inside its own callback).

#include "patch_views_fixture.h"
#include "test_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace orlo::test;
namespace fs = std::filesystem;
using ChangeType = orlo::PatchFileChangeChecker::ChangeType;

namespace
{

struct PatchFileWatching  : public ::testing::Test
{
    PatchFileWatching()
    {
        write ("patch.orlopatch", R"({"OrloVersion": 1, "ID": "com.test.watch", "name": "W", "version": "1",
                                      "source": ["Main.orlo"], "worker": "worker.js", "view": {"src": "view.html"}})");
        write ("Main.orlo", "processor Main {}");
        write ("worker.js", "export default function() {}");
        write ("view.html", "<p>");

        p.patch.checkFilesForChanges = true;
        p.patch.fileChangeCheckIntervalMs = 5;
        p.patch.statusChanged = [this] (const orlo::Patch::Status& s) { statuses.push_back (s.statusMessage); };
        p.patch.patchFilesChanged = [this] (ChangeType c) { changes.push_back (c); };
    }

    void write (const std::string& name, const std::string& content)    { std::ofstream (folder / name) << content; }

    void touch (const std::string& name)
    {
        static int step = 0;
        fs::last_write_time (folder / name, fs::file_time_type::clock::now() + std::chrono::seconds (++step * 10));
    }

    size_t loads() const
    {
        return static_cast<size_t> (std::count_if (statuses.begin(), statuses.end(),
                                                   [] (auto& s) { return s.starts_with ("Loading: "); }));
    }

    std::string manifestPath() const    { return (folder / "patch.orlopatch").string(); }

    TempFolder temp;                    // a folder of this process's own
    fs::path folder = temp.path;
    std::vector<std::string> statuses;   // these outlive the patch,
    std::vector<ChangeType> changes;     // which reports to them as it goes
    EmbeddedPatch p;
};

TEST_F (PatchFileWatching, OnlyAPatchBuiltFromFilesWithTimesIsWatched)
{
    // The embedded patch is not built from source.
    ASSERT_TRUE (p.load());
    EXPECT_EQ (p.patch.fileChangeChecker, nullptr);

    p.patch.loadPatchFromFile (manifestPath(), true);
    EXPECT_NE (p.patch.fileChangeChecker, nullptr);   // also after a failed build

    p.patch.checkFilesForChanges = false;
    p.patch.loadPatchFromFile (manifestPath(), true);
    EXPECT_EQ (p.patch.fileChangeChecker, nullptr);

    p.patch.checkFilesForChanges = true;
    p.patch.lastLoadParams.manifest.getFileModificationTime = nullptr;
    p.patch.startCheckingForChanges();
    EXPECT_EQ (p.patch.fileChangeChecker, nullptr);
}

TEST_F (PatchFileWatching, AViewFileChangeIsReportedAndAWorkerChangeRebuilds)
{
    p.patch.loadPatchFromFile (manifestPath(), true);
    ASSERT_NE (p.patch.fileChangeChecker, nullptr);
    ASSERT_EQ (loads(), 1u);

    touch ("view.html");
    ASSERT_TRUE (p.pumpUntil ([&] { return changes.size() == 1; }));
    EXPECT_EQ (changes[0], (ChangeType { false, true, false }));
    p.deliver();
    EXPECT_EQ (loads(), 1u);

    touch ("worker.js");
    ASSERT_TRUE (p.pumpUntil ([&] { return changes.size() == 2; }));
    EXPECT_EQ (changes[1], (ChangeType { true, false, false }));
    EXPECT_EQ (loads(), 2u);

    // The rebuild, on a build thread, installs its renderer and watches afresh.
    ASSERT_TRUE (p.pumpUntil ([&] { return p.patch.fileChangeChecker != nullptr; }));

    touch ("Main.orlo");
    touch ("patch.orlopatch");
    ASSERT_TRUE (p.pumpUntil ([&] { return changes.size() >= 3; }));
    EXPECT_TRUE (changes[2].sourceFilesChanged || changes[2].manifestChanged);
}

} // namespace
