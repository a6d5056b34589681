/*
 * Checks how an environment made from the generated pentamor::Main class serves its embedded
 * files, reads its manifest, makes engines and prepares a patch. The tests get that environment
 * from one small helper and share no state, so they can run in any order. The file table is the
 * common ground: its bytes are compared with the virtual file system, the manifest's reader and,
 * where possible, files on disk. Two cases leave the generated path for contrast: a
 * default-constructed environment that reads from disk, and one whose engineType is set to 1.
 */
#include "entry/EmbeddedPatch.h"
#include "patch/orlo_Patch.h"
#include "tests/support/editor_page_check.h"

#include "choc/gui/choc_MessageLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using orlo::plugin::Environment;

namespace
{
    // Stream-buffer iterators take every character from the current position to the end,
    // whitespace included, which operator>> would skip. An empty stream gives an empty string.
    std::string readAll (std::istream& in)
    {
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    Environment makeEnvironment()      { return orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>(); }
}

TEST (Environment, TheFileTableHoldsTheResourcesFiles)
{
    // Keep this list in table order and as long as numFiles, because the loop below uses one index
    // for both. The order matters elsewhere too: the manifest test takes files[2] to be ui.js.
    const char* names[] =
    {
        "orlo_api/orlo-patch-connection.js", "o-main.gen.orlopatch", "ui.js", "orlo_api/assets/orlo-logo.svg",
        "orlo_api/orlo-audio-worklet-helper.js", "orlo_api/orlo-event-listener-list.js", "orlo_api/orlo-generic-patch-view.js",
        "orlo_api/orlo-midi-helpers.js", "orlo_api/orlo-parameter-controls.js", "orlo_api/orlo-patch-view.js",
        "orlo_api/orlo-piano-keyboard.js", "orlo_api/orlo-server-session.js",
    };

    // The environment is a temporary that dies at the end of this statement, so auto copies the
    // file system out of it; a reference would have nothing to keep its owner alive.
    auto vfs = *makeEnvironment().vfs;

    for (size_t i = 0; i < pentamor::Main::numFiles; ++i)
    {
        auto& file = pentamor::Main::files[i];
        EXPECT_EQ (file.name, names[i]);
        EXPECT_FALSE (file.content.empty()) << file.name;

        auto reader = vfs.createFileReader (std::string (file.name));
        ASSERT_NE (reader, nullptr) << file.name;
        EXPECT_EQ (readAll (*reader), file.content) << file.name;

        // Files present in the source tree are embedded byte for byte; the
        // editor page as this build made it, or the placeholder without one.
        auto path = std::filesystem::path (PENTAMOR_RESOURCES_DIR) / file.name;

        if (file.name == "ui.js")
        {
            // This replaces the resources path, so the page is compared with the build's own
            // output. When the path is empty, the open below fails and only the placeholder check
            // applies.
            path = PENTAMOR_EDITOR_PAGE_FILE;

            if (path.empty())
                EXPECT_TRUE (pentamor::test::isPlaceholderPage (file.content));
        }

        // Binary mode stops newline translation on platforms that do it, which would break the
        // byte comparison. A file that cannot be opened skips the comparison and does not fail the
        // test.
        std::ifstream onDisk (path, std::ios::binary);

        if (onDisk)
        {
            EXPECT_EQ (readAll (onDisk), file.content) << file.name;
        }
    }
}

TEST (Environment, LookupsComparePathsElementByElement)
{
    auto vfs = *makeEnvironment().vfs;

    // Case counts, a leading slash adds a root element, and "." or ".." is not resolved:
    // "orlo_api/../ui.js" has three elements and does not match the single element "ui.js". A
    // folder name alone is not a file.
    for (auto name : { "UI.JS", "/ui.js", "orlo_api", "nothing.js", "./ui.js", "orlo_api/../ui.js", "" })
    {
        EXPECT_EQ (vfs.createFileReader (name), nullptr) << name;
        EXPECT_FALSE (vfs.fileExists (name)) << name;
    }

    // The doubled slash adds no path element, so this still matches as "orlo_api" then
    // "orlo-patch-view.js". Comparing plain strings would miss it.
    EXPECT_TRUE (vfs.fileExists ("orlo_api//orlo-patch-view.js"));
    EXPECT_NE (vfs.createFileReader ("orlo_api//orlo-patch-view.js"), nullptr);
    EXPECT_TRUE (vfs.fileExists ("ui.js"));

    EXPECT_EQ (vfs.getFullPathForFile ("some/where.txt"), std::filesystem::path ("some/where.txt"));
    // Present and absent files both give the default time, so a modification time cannot tell
    // whether a file exists.
    EXPECT_EQ (vfs.getFileModificationTime ("ui.js"), std::filesystem::file_time_type());
    EXPECT_EQ (vfs.getFileModificationTime ("nothing"), std::filesystem::file_time_type());
}

TEST (Environment, TheEmbeddedManifestDescribesThePlugin)
{
    auto manifest = makeEnvironment().makePatchManifest ("o-main.gen.orlopatch");

    EXPECT_EQ (manifest.ID, "com.halvoren.pentamor");
    EXPECT_EQ (manifest.name, "Pentamor");
    EXPECT_EQ (manifest.version, "0.1");
    EXPECT_EQ (manifest.manufacturer, "Halvoren");
    EXPECT_EQ (manifest.category, "effect");
    EXPECT_EQ (manifest.description, "");
    EXPECT_FALSE (manifest.isInstrument);
    EXPECT_FALSE (manifest.buildsFromSource);
    EXPECT_EQ (manifest.manifestFile, "o-main.gen.orlopatch");
    EXPECT_EQ (manifest.sourceFiles.size(), 8u);
    EXPECT_TRUE (manifest.mainProcessor.empty());
    EXPECT_TRUE (manifest.patchWorker.empty());
    EXPECT_EQ (manifest.manifest["plugin"]["pluginCode"].getString(), "qRal");
    EXPECT_EQ (manifest.manifest["plugin"]["manufacturerCode"].getString(), "nUvo");

    auto* view = manifest.findDefaultView();
    ASSERT_NE (view, nullptr);
    EXPECT_EQ (view->getSource(), "ui.js");
    EXPECT_EQ (view->getWidth(), 400u);
    EXPECT_EQ (view->getHeight(), 320u);
    EXPECT_TRUE (view->isResizable());

    auto page = manifest.readFileContent ("ui.js");
    ASSERT_TRUE (page.has_value());
    EXPECT_EQ (*page, pentamor::Main::files[2].content);

    // Building from source is never attempted for the embedded patch.
    orlo::Program program;
    orlo::DiagnosticMessageList messages;
    // The callback must never run. Its FAIL() would mark the test as failed but return only from
    // the lambda, so the test would carry on.
    EXPECT_TRUE (manifest.addSourceFilesToProgram (program, messages, {}, [] { FAIL(); }));

    // The manifest keeps working after its environment is gone.
    orlo::PatchManifest copy;
    {
        auto environment = makeEnvironment();
        copy = environment.makePatchManifest ("o-main.gen.orlopatch");
    }
    EXPECT_TRUE (copy.readFileContent ("orlo_api/orlo-midi-helpers.js").has_value());
    EXPECT_NO_THROW (copy.reload());
}

TEST (Environment, AManifestThatCannotBeReadGivesAnEmptyManifest)
{
    // One name is not in the table, the other is there but is no manifest. Both end in the same
    // state, with buildsFromSource true, whereas the embedded manifest gives false.
    for (auto name : { "missing.orlopatch", "ui.js" })
    {
        auto manifest = makeEnvironment().makePatchManifest (name);
        EXPECT_TRUE (manifest.manifest.isVoid()) << name;
        EXPECT_TRUE (manifest.buildsFromSource) << name;
        EXPECT_FALSE (static_cast<bool> (manifest.createFileReader)) << name;
        EXPECT_TRUE (manifest.name.empty()) << name;
    }

    // Without a virtual file system, files come from disk.
    Environment onDisk;
    auto manifest = onDisk.makePatchManifest (std::filesystem::path (PENTAMOR_RESOURCES_DIR) / "o-main.gen.orlopatch");
    EXPECT_EQ (manifest.name, "Pentamor");
    EXPECT_FALSE (manifest.buildsFromSource);
    EXPECT_TRUE (manifest.fileExists ("o-main.gen.orlopatch"));
}

TEST (Environment, EachEngineIsNewAndUnloaded)
{
    auto environment = makeEnvironment();
    EXPECT_EQ (environment.engineType, 0);

    auto a = environment.createEngine();
    auto b = environment.createEngine();
    ASSERT_TRUE (a.isValid());
    ASSERT_TRUE (b.isValid());
    EXPECT_NE (a.engine.get(), b.engine.get());
    // A count of 1 shows that the handle is the engine's sole owner, so the environment keeps no
    // reference to it.
    EXPECT_EQ (a.engine->getReferenceCount(), 1);
    EXPECT_FALSE (a.library);
    EXPECT_TRUE (a.getBuildSettings().value.isVoid());

    orlo::DiagnosticMessageList messages;
    EXPECT_TRUE (a.load (messages, {}, {}, {}));
    EXPECT_TRUE (a.isLoaded());
    // Only a was loaded, so this would fail if the two engines shared their loaded state.
    EXPECT_FALSE (b.isLoaded());

    // Copies of an environment make engines just the same.
    auto copy = environment;
    EXPECT_TRUE (copy.createEngine().isValid());
    EXPECT_TRUE (copy.vfs->fileExists ("ui.js"));
}

TEST (Environment, InitialisePatchInstallsQuietCallbacks)
{
    choc::messageloop::initialise();   // patches are made on the message thread
    orlo::Patch patch;
    // The checker and the flag are set beforehand so that the checks after initialisePatch prove
    // they were cleared, not merely never set.
    patch.fileChangeChecker = std::make_unique<orlo::PatchFileChangeChecker> (orlo::PatchManifest(), [] (auto) {});
    patch.checkFilesForChanges = true;

    makeEnvironment().initialisePatch (patch);

    // Calling an empty std::function throws, hence an ASSERT before the call here and for the
    // callbacks below that take arguments.
    ASSERT_TRUE (static_cast<bool> (patch.createEngine));
    EXPECT_TRUE (patch.createEngine().isValid());
    ASSERT_TRUE (static_cast<bool> (patch.statusChanged));
    patch.statusChanged ({ "Loaded", {} });
    ASSERT_TRUE (static_cast<bool> (patch.handleOutputEvent));
    patch.handleOutputEvent (0, "out", choc::value::Value (1.0f));
    patch.stopPlayback();
    patch.startPlayback();
    patch.patchChanged();

    EXPECT_FALSE (patch.checkFilesForChanges);
    EXPECT_EQ (patch.fileChangeChecker, nullptr);
    EXPECT_FALSE (static_cast<bool> (patch.patchFilesChanged));
    EXPECT_FALSE (static_cast<bool> (patch.handleSendFailure));
    EXPECT_FALSE (static_cast<bool> (patch.handleInfiniteLoop));

    ASSERT_TRUE (static_cast<bool> (patch.workerContextFactory));
    EXPECT_NE (patch.workerContextFactory ("patchWorker"), nullptr);

    orlo::Patch sourcePatch;
    sourcePatch.fileChangeChecker = std::make_unique<orlo::PatchFileChangeChecker> (orlo::PatchManifest(), [] (auto) {});
    auto fromSource = makeEnvironment();
    // With engineType 1 the file checker survives initialisePatch, and the same manifest file that
    // gives buildsFromSource false under type 0 now gives true.
    fromSource.engineType = 1;
    fromSource.initialisePatch (sourcePatch);
    EXPECT_TRUE (sourcePatch.checkFilesForChanges);
    EXPECT_NE (sourcePatch.fileChangeChecker, nullptr);
    EXPECT_TRUE (fromSource.makePatchManifest ("o-main.gen.orlopatch").buildsFromSource);
}
