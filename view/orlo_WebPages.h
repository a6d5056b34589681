#pragma once

// The pages that the web views generate: the editor's root page and the
// hidden worker's pages, filled from templates stored with the program
// (resources/templates, embedded at build time).
//
// Text inserted into a page's script element is escaped so that it cannot
// end that element ("</" is written "<\/", which means the same inside a
// JavaScript string), and the placeholders are filled in one pass over the
// template: text that has been inserted is never searched again, so a
// manifest that happens to hold a placeholder's name stays as it is.

#include "patch/orlo_Environment.h"
#include "patch/orlo_PatchManifest.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlo
{

/// The editor's root page for a manifest: its JSON, its default view (or an
/// empty object) and the extra setup code in place of "$MANIFEST$",
/// "$VIEW_TO_USE$" and "$EXTRA_SETUP_CODE$".
std::string getEditorRootPageHTML (const PatchManifest&, std::string_view extraSetupCode);

/// The hidden worker's page for the manifest's "worker" script.
std::string getPatchWorkerHTML (const PatchManifest&);

/// The hidden worker's page for the manifest's "sourceTransformer" script.
std::string getSourceTransformerHTML (const PatchManifest&);

namespace detail
{
    /// Replaces each occurrence of each placeholder in the template by its
    /// text, in one pass from the start; where two placeholders start at the
    /// same place, the earlier one in the list wins.
    std::string fillPlaceholders (std::string_view pageTemplate,
                                  const std::vector<std::pair<std::string_view, std::string_view>>& replacements);

    /// JSON or JavaScript text made safe to stand inside a script element.
    std::string escapeForScriptElement (std::string_view text);

    /// "editor-root-page.html", "worker-page.html", "transformer-page.html".
    extern const std::array<plugin::EmbeddedFile, 3> pageTemplates;
    std::string_view getPageTemplate (std::string_view name);
}

} // namespace orlo
