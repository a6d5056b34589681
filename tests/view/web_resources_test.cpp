/*
 * Checks how script and asset requests are answered and how the HTML pages around them are built.
 * The resource tests pass request paths to readJavascriptResource, with a manifest or with null,
 * and compare the text that comes back. The page tests hand manifests to the page builders and
 * search the resulting HTML. Those manifests come from the generated patch, from a temporary
 * folder, or from TableManifest, which serves strings held by the test through an embedded file
 * system. constantInitialiser cuts one constant's value out of a page so that it can be parsed as
 * JSON.
 */
#include "entry/EmbeddedPatch.h"
#include "view/orlo_JavascriptResources.h"
#include "view/orlo_WebPages.h"

#include "choc/text/choc_JSON.h"
#include "choc/text/choc_StringUtilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace
{
    orlo::PatchManifest embeddedManifest()
    {
        auto environment = orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>();
        return environment.makePatchManifest ("o-main.gen.orlopatch");
    }

    // An unknown name gives an empty string, so a missing file shows up in a comparison as a
    // content mismatch.
    std::string embeddedFile (std::string_view name)
    {
        for (auto& f : pentamor::Main::files)
            if (f.name == name)
                return std::string (f.content);

        return {};
    }

    // A manifest over a table of files held by the test.
    struct TableManifest
    {
        explicit TableManifest (std::string manifestJSON, std::vector<std::pair<std::string, std::string>> extraFiles = {})
        {
            // The name must match the one given to initialiseWithVirtualFile below, since that is
            // how the manifest finds its own JSON.
            files.push_back ({ "test.orlopatch", std::move (manifestJSON) });

            for (auto& f : extraFiles)
                files.push_back (std::move (f));

            // Entries are made once files has its final size, so no later push_back can relocate
            // the strings they were made from.
            for (auto& f : files)
                table.push_back ({ f.first, f.second });

            auto vfs = orlo::plugin::createEmbeddedFileSystem (table);
            // Each callback captures its own copy of vfs, because the manifest goes on using them
            // after this constructor's local is gone.
            manifest.initialiseWithVirtualFile ("test.orlopatch",
                [vfs] (const std::string& name) -> std::shared_ptr<std::istream> { return vfs.createFileReader (name); },
                [vfs] (const std::string& name) { return vfs.getFullPathForFile (name).string(); },
                [vfs] (const std::string& name) { return vfs.getFileModificationTime (name); },
                [vfs] (const std::string& name) { return vfs.fileExists (name); });
        }

        // Members are destroyed in reverse order, so the strings outlast both the table and the
        // manifest built over them.
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<orlo::plugin::EmbeddedFile> table;
        orlo::PatchManifest manifest;
    };

    // The text of the constant initialised in a page's module.
    std::string constantInitialiser (const std::string& page, const std::string& name)
    {
        // Relies on the page's exact spacing: the match covers "const ", the name and " = ".
        auto start = page.find ("const " + name + " = ");
        EXPECT_NE (start, std::string::npos) << name;
        // The 9 is the six characters of "const " plus the three of " = ". For viewInfo that skips
        // 8 + 9 = 17 characters, landing on the first one of the value.
        start += name.size() + 9;
        // Looking for a following const first lets the value itself contain ";\n"; the plain
        // terminator is used when no further constant comes after it.
        auto end = page.find (";\nconst ", start);

        if (end == std::string::npos)
            end = page.find (";\n", start);

        return page.substr (start, end - start);
    }
}

TEST (JavascriptResources, EmbeddedAssetsAreTheToolkitModulesInOrder)
{
    // The order matters beyond this test: the next one takes files[0] to be the connection module
    // and files[9] to be the logo.
    const char* names[] = { "orlo-patch-connection.js", "orlo-parameter-controls.js", "orlo-midi-helpers.js",
                            "orlo-event-listener-list.js", "orlo-server-session.js", "orlo-piano-keyboard.js",
                            "orlo-generic-patch-view.js", "orlo-patch-view.js", "orlo-audio-worklet-helper.js",
                            "assets/orlo-logo.svg" };

    for (size_t i = 0; i < orlo::EmbeddedWebAssets::numFiles; ++i)
    {
        auto& entry = orlo::EmbeddedWebAssets::files[i];
        EXPECT_EQ (entry.name, names[i]);
        // Asset names lack the "orlo_api/" prefix that the generated patch uses for its copies, so
        // it is added before the lookup.
        EXPECT_EQ (entry.content, embeddedFile ("orlo_api/" + std::string (entry.name))) << entry.name;
        EXPECT_EQ (orlo::EmbeddedWebAssets::findResource (names[i]), entry.content);
    }

    // Lookup is case-sensitive, and a failed one is reported as empty content.
    EXPECT_TRUE (orlo::EmbeddedWebAssets::findResource ("ORLO-PATCH-VIEW.JS").empty());
    EXPECT_TRUE (orlo::EmbeddedWebAssets::findResource ("").empty());
}

TEST (JavascriptResources, PatchFilesWinThenEmbeddedAssetsThenTheVersionModule)
{
    // The first two extra files share their paths with an embedded asset and the version module,
    // so each can be requested with the manifest and again without it to see which source answers.
    TableManifest patch (R"({ "OrloVersion": "1", "ID": "com.test.web", "name": "T", "version": "1" })",
                         { { "orlo_api/orlo-patch-connection.js", "// the patch's own copy" },
                           { "orlo_api/orlo-version.js", "// the patch's own version" },
                           { "ui.js", "export default 1;" } });

    EXPECT_EQ (orlo::readJavascriptResource ("/orlo_api/orlo-patch-connection.js", &patch.manifest), "// the patch's own copy");
    EXPECT_EQ (orlo::readJavascriptResource ("/orlo_api/orlo-patch-connection.js", nullptr),
               std::string (orlo::EmbeddedWebAssets::files[0].content));
    EXPECT_EQ (orlo::readJavascriptResource ("/orlo_api/orlo-version.js", &patch.manifest), "// the patch's own version");
    EXPECT_EQ (orlo::readJavascriptResource ("/orlo_api/orlo-version.js", nullptr),
               "export function getOrloVersion() { return \"1.0.0\"; }");
    // The leading slash is optional: this path has none and still finds the asset.
    EXPECT_EQ (orlo::readJavascriptResource ("orlo_api/assets/orlo-logo.svg", nullptr),
               std::string (orlo::EmbeddedWebAssets::files[9].content));
    EXPECT_EQ (orlo::readJavascriptResource ("/ui.js", &patch.manifest), "export default 1;");

    // Without a manifest, just the exact, case-sensitive names under orlo_api resolve. The logo
    // fails without that prefix, and ui.js fails because it exists in the patch alone.
    for (auto path : { "/assets/orlo-logo.svg", "/orlo_api/", "/orlo_api", "/ORLO_API/ORLO-PATCH-VIEW.JS",
                       "/ui.js", "", "/", "/orlo_api/missing.js" })
        EXPECT_FALSE (orlo::readJavascriptResource (path, nullptr).has_value()) << path;
}

TEST (JavascriptResources, PathsLeavingThePatchAreRefused)
{
    TableManifest patch (R"({ "OrloVersion": "1", "ID": "com.test.web", "name": "T", "version": "1" })", { { "ui.js", "x" } });

    // A ".." segment is refused outright, not resolved: the last path would normalise to an asset
    // that exists, yet it gets no answer either.
    for (auto path : { "/../ui.js", "/orlo_api/../ui.js", "/a/../../ui.js", "/..", "..", "/orlo_api/../orlo_api/orlo-patch-view.js" })
    {
        EXPECT_FALSE (orlo::getSafeRelativeRequestPath (path).has_value()) << path;
        EXPECT_FALSE (orlo::readJavascriptResource (path, &patch.manifest).has_value()) << path;
    }

    EXPECT_EQ (orlo::getSafeRelativeRequestPath ("/orlo_api/x.js"), "orlo_api/x.js");
    // The root is a valid path with an empty relative form, which differs from the nullopt of a
    // refused path.
    EXPECT_EQ (orlo::getSafeRelativeRequestPath ("/"), "");
    // Dots inside a longer segment are ordinary characters; a segment has to be exactly ".." to be
    // refused.
    EXPECT_EQ (orlo::getSafeRelativeRequestPath ("/a..b/c..js"), "a..b/c..js");
}

TEST (JavascriptResources, APatchOnDiskCannotReachFilesBesideItsFolder)
{
    // The process ID keeps test processes running at the same time out of each other's folders.
    auto folder = std::filesystem::temp_directory_path() / ("orlo-resources-test-" + std::to_string (::getpid()));
    std::filesystem::create_directories (folder / "patch");
    // Each stream is a temporary, closed at the end of its statement, so the contents are on disk
    // before the manifest reads them.
    std::ofstream (folder / "secret.js") << "secret";
    std::ofstream (folder / "patch" / "test.orlopatch") << R"({ "OrloVersion": "1", "ID": "com.test.web", "name": "T", "version": "1" })";
    std::ofstream (folder / "patch" / "ui.js") << "ui";

    orlo::PatchManifest manifest;
    manifest.createFileReaderFunctions (folder / "patch" / "test.orlopatch");

    EXPECT_EQ (orlo::readJavascriptResource ("/ui.js", &manifest), "ui");
    // secret.js does exist at that place, so an empty result means the path was refused and not
    // that the file was absent.
    EXPECT_FALSE (orlo::readJavascriptResource ("/../secret.js", &manifest).has_value());
    // An absolute path to a real file must not replace the patch folder when the two are joined.
    EXPECT_FALSE (orlo::readJavascriptResource ((folder / "secret.js").string(), &manifest).has_value());

    std::filesystem::remove_all (folder);
}

TEST (WebPages, FillingPlaceholdersNeverRescansInsertedText)
{
    using orlo::detail::fillPlaceholders;

    // The first $A$ becomes $B$ and stays so, while the $B$ of the template becomes b. Replacing
    // one key after the other over the whole text would give "<b|b|b>" instead.
    EXPECT_EQ (fillPlaceholders ("<$A$|$B$|$A$>", { { "$A$", "$B$" }, { "$B$", "b" } }), "<$B$|b|$B$>");
    EXPECT_EQ (fillPlaceholders ("MANIFEST WORKER_MODULE", { { "MANIFEST", "WORKER_MODULE" }, { "WORKER_MODULE", "\"/w.js\"" } }),
               "WORKER_MODULE \"/w.js\"");
    EXPECT_EQ (fillPlaceholders ("abc", {}), "abc");
    // Just "</" changes, to "<\/"; the opening tag stays as it is. A string literal reads "\/" as
    // "/", so the value is unchanged while the HTML parser sees no end tag.
    EXPECT_EQ (orlo::detail::escapeForScriptElement ("\"</script><script>x</\""), "\"<\\/script><script>x<\\/\"");
}

TEST (WebPages, TheEditorRootPageHoldsTheManifestAndItsDefaultView)
{
    auto manifest = embeddedManifest();
    auto page = orlo::getEditorRootPageHTML (manifest, "");

    EXPECT_TRUE (page.starts_with ("\n<!DOCTYPE html>"));
    // The inserted text has to be valid JSON as well as JavaScript, since it is parsed here as it
    // stands in the page.
    EXPECT_EQ (choc::json::parse (constantInitialiser (page, "patchManifest")), manifest.manifest);
    EXPECT_EQ (choc::json::parse (constantInitialiser (page, "viewInfo"))["src"].getString(), "ui.js");
    // Empty setup code still leaves its own line, hence the blank one between the braces.
    EXPECT_NE (page.find ("async function initialiseContainer()\n{\n\n}"), std::string::npos);
    EXPECT_EQ (page.find ("$MANIFEST$"), std::string::npos);
    EXPECT_EQ (page.find ("$VIEW_TO_USE$"), std::string::npos);
    EXPECT_EQ (page.find ("$EXTRA_SETUP_CODE$"), std::string::npos);

    auto withSetup = orlo::getEditorRootPageHTML (manifest, "await 1;");
    EXPECT_NE (withSetup.find ("async function initialiseContainer()\n{\nawait 1;\n}"), std::string::npos);
}

TEST (WebPages, AManifestCannotBreakOutOfTheRootPageScript)
{
    // The name carries both an end tag and two placeholders, to test the escaping and the
    // single-pass filling together.
    TableManifest patch (R"({ "OrloVersion": "1", "ID": "com.test.web", "version": "1",
                              "name": "</script><script>window.hacked = 1;</script> $VIEW_TO_USE$ $EXTRA_SETUP_CODE$" })");
    auto page = orlo::getEditorRootPageHTML (patch.manifest, "/* setup */");

    // One script element: the page's own.
    EXPECT_EQ (page.find ("</script>"), page.rfind ("</script>"));
    // Were the placeholder inside the name filled in too, the setup code would occur twice and the
    // two searches would differ.
    EXPECT_EQ (page.find ("/* setup */"), page.rfind ("/* setup */"));

    auto manifestText = constantInitialiser (page, "patchManifest");
    EXPECT_EQ (choc::json::parse (choc::text::replace (manifestText, "<\\/", "</")), patch.manifest.manifest);
    // Parsing without undoing the escape gives the original name, because JSON reads "\/" as "/".
    EXPECT_EQ (choc::json::parse (manifestText)["name"].getString(),
               "</script><script>window.hacked = 1;</script> $VIEW_TO_USE$ $EXTRA_SETUP_CODE$");
    // This manifest declares no view, so the view info is an empty object.
    EXPECT_EQ (constantInitialiser (page, "viewInfo"), "{}");
}

TEST (WebPages, WorkerPagesImportTheScriptAsAQuotedLiteral)
{
    struct Case { const char* worker; const char* literal; };

    // A missing leading slash is added and an existing one is not doubled, so an empty name
    // becomes "/". Quotes and backslashes are escaped as in JSON, and then "</" as in any script
    // element: a"b\c.js turns into "/a\"b\\c.js".
    for (auto c : { Case { "worker.js", "\"/worker.js\"" },
                    Case { "/scripts/worker.js", "\"/scripts/worker.js\"" },
                    Case { "", "\"/\"" },
                    Case { "a\"b\\c.js", "\"/a\\\"b\\\\c.js\"" },
                    Case { "</script>.js", "\"/<\\/script>.js\"" } })
    {
        auto json = choc::value::createObject ({});
        json.addMember ("OrloVersion", "1");
        json.addMember ("ID", "com.test.web");
        // The name consists of words the page templates use as placeholders, so a second scan over
        // inserted text would corrupt the manifest checked below.
        json.addMember ("name", "MANIFEST WORKER_MODULE");
        json.addMember ("version", "1");
        json.addMember ("worker", c.worker);
        // Both page builders get the same script name, so each case covers the two of them.
        json.addMember ("sourceTransformer", c.worker);
        TableManifest patch (choc::json::toString (json));

        auto workerPage = orlo::getPatchWorkerHTML (patch.manifest);
        EXPECT_NE (workerPage.find ("await import (" + std::string (c.literal) + ");"), std::string::npos) << workerPage;
        EXPECT_NE (workerPage.find ("this.manifest = " + orlo::detail::escapeForScriptElement (choc::json::toString (patch.manifest.manifest)) + ";"),
                   std::string::npos) << workerPage;
        EXPECT_TRUE (workerPage.starts_with ("\n<!DOCTYPE html>\n<html></html>\n\n<script type=\"module\">"));
        EXPECT_EQ (workerPage.find ("</script>"), workerPage.rfind ("</script>"));

        auto transformerPage = orlo::getSourceTransformerHTML (patch.manifest);
        EXPECT_NE (transformerPage.find ("await import (" + std::string (c.literal) + ");"), std::string::npos);
        // The transformer page gets neither a view connection nor the manifest; its script has to
        // set window.currentView itself.
        EXPECT_EQ (transformerPage.find ("window.currentView ="), std::string::npos);
        EXPECT_EQ (transformerPage.find ("this.manifest"), std::string::npos);
    }
}
