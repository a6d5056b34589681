// The editor's web view without a display: what it serves, and that it
// registers with its patch whether or not a native view could be made.

#include "tests/patch/patch_views_fixture.h"
#include "view/orlo_PatchWebView.h"

#include <gtest/gtest.h>

namespace
{
    using orlo::test::EmbeddedPatch;

    // Copies the resource by its length, so zero bytes inside it are kept.
    std::string text (const choc::ui::WebView::Options::Resource& r)
    {
        return std::string (r.data.begin(), r.data.end());
    }

    // Needs a loaded patch whose manifest has a view: neither the renderer nor the result of the
    // search is checked before use.
    orlo::PatchManifest::View defaultView (orlo::Patch& patch)
    {
        return *patch.renderer->manifest.findDefaultView();
    }
}

TEST (PatchWebView, ServesTheRootPageAndThePatchFilesWithTheirTypes)
{
    EmbeddedPatch p;
    // Declared after the patch, so it is destroyed first and can still take itself off the patch's
    // list of views.
    orlo::PatchWebView view (p.patch, defaultView (p.patch));

    EXPECT_EQ (view.width, 400u);
    EXPECT_EQ (view.height, 320u);
    // The constructor registers the view, once; nothing else here adds it.
    ASSERT_EQ (p.patch.views.size(), 1u);
    EXPECT_EQ (p.patch.views[0], &view);

    for (auto root : { "/", "" })
    {
        auto page = view.onRequest (root);
        ASSERT_TRUE (page) << root;
        EXPECT_EQ (page->mimeType, "text/html");
        EXPECT_NE (text (*page).find ("<title>Orlo Patch Controls</title>"), std::string::npos);
        EXPECT_NE (text (*page).find ("\"name\": \"Pentamor\""), std::string::npos);
    }

    // The patch's own files and those below /orlo_api/ come through the same onRequest, and the
    // type is expected to fit the extension.
    struct Case { const char* path; const char* mimeType; };

    for (auto c : { Case { "/ui.js", "application/javascript" },
                    Case { "/orlo_api/orlo-patch-view.js", "application/javascript" },
                    Case { "/orlo_api/assets/orlo-logo.svg", "image/svg+xml" },
                    Case { "/o-main.gen.orlopatch", "application/octet-stream" },
                    Case { "/orlo_api/orlo-version.js", "application/javascript" } })
    {
        auto resource = view.onRequest (c.path);
        // Has to stop the test on failure, because the next lines dereference the result.
        ASSERT_TRUE (resource) << c.path;
        EXPECT_EQ (resource->mimeType, c.mimeType) << c.path;
        EXPECT_FALSE (resource->data.empty());
    }

    // readFileContent returns an optional, so a file missing from the manifest compares unequal
    // instead of passing.
    EXPECT_EQ (text (*view.onRequest ("/ui.js")), p.patch.renderer->manifest.readFileContent ("ui.js"));

    // "/../ui.js" and "/orlo_api/../ui.js" would both lead to an existing file once tidied, yet
    // paths with ".." get no answer. The root page is not available as index.html either.
    for (auto missing : { "/index.html", "/missing.js", "/../ui.js", "/orlo_api/../ui.js", "/..", "/orlo_api/" })
        EXPECT_FALSE (view.onRequest (missing)) << missing;
}

TEST (PatchWebView, AnExtensionOverrideReplacesOnlyTheTypesItAnswers)
{
    EmbeddedPatch p;
    orlo::PatchWebView view (p.patch, defaultView (p.patch));
    std::vector<std::string> asked;

    // Answers for ".js" alone, so the SVG below has to keep its usual type.
    view.mimeTypeForExtension = [&] (std::string_view extension) -> std::string
    {
        asked.emplace_back (extension);
        return extension == ".js" ? "text/plain" : "";
    };

    EXPECT_EQ (view.onRequest ("/ui.js")->mimeType, "text/plain");
    EXPECT_EQ (view.onRequest ("/orlo_api/assets/orlo-logo.svg")->mimeType, "image/svg+xml");
    // One question per request, in order, with the dot included in the extension.
    EXPECT_EQ (asked, (std::vector<std::string> { ".js", ".svg" }));
}

TEST (PatchWebView, TheRootPageFollowsThePatchThatIsLoaded)
{
    EmbeddedPatch p;
    orlo::PatchWebView view (p.patch, defaultView (p.patch));
    // Set after construction and still found in the page, so the page is put together when it is
    // requested.
    view.extraSetupCode = "console.log (\"set up\");";

    auto before = text (*view.onRequest ("/"));
    EXPECT_NE (before.find ("console.log (\"set up\");"), std::string::npos);

    // Unloaded: the last load's manifest still gives the page.
    p.patch.unload();
    EXPECT_EQ (text (*view.onRequest ("/")), before);

    // A patch that was never loaded has a page with no manifest and no view.
    orlo::Patch empty;
    // The view is made by hand from an empty object because defaultView works only with a loaded
    // patch.
    orlo::PatchWebView emptyView (empty, orlo::PatchManifest::View { choc::value::createObject ({}) });
    auto page = text (*emptyView.onRequest ("/"));
    EXPECT_NE (page.find ("const patchManifest = null;"), std::string::npos);
    EXPECT_NE (page.find ("const viewInfo = {};"), std::string::npos);
    // Patch files need a manifest to be found; the /orlo_api/ files do not.
    EXPECT_FALSE (emptyView.onRequest ("/ui.js"));
    EXPECT_TRUE (emptyView.onRequest ("/orlo_api/orlo-patch-connection.js"));
}

TEST (PatchWebView, WithoutANativeViewItStaysRegisteredAndSilent)
{
    EmbeddedPatch p;

    {
        // The inner scope ends both views while the patch lives on, so the check after it can see
        // that they unregistered.
        orlo::PatchWebView first (p.patch, defaultView (p.patch));
        orlo::PatchWebView second (p.patch, defaultView (p.patch));
        EXPECT_EQ (second.viewID, first.viewID + 1);
        ASSERT_NE (first.webview, nullptr);

        // Without a display there is no native view, and the message has to be dropped quietly.
        // With one, this step is left out and the rest of the test still holds.
        if (! first.webview->loadedOK())
            first.sendMessage (choc::json::parse (R"({ "type": "status", "message": {} })"));

        EXPECT_EQ (p.patch.views.size(), 2u);
    }

    EXPECT_TRUE (p.patch.views.empty());
}
