/*
 * Builds whole HTML pages by putting a manifest's data into templates. Manifest values become JSON
 * text, are escaped for a script element and go with their placeholder names into one filling
 * pass. Nothing is kept between calls, and a missing template ends in an exception.
 */
#include "orlo_WebPages.h"

#include "choc/text/choc_JSON.h"
#include "choc/text/choc_StringUtilities.h"

#include <stdexcept>

namespace orlo
{

namespace detail
{
    std::string fillPlaceholders (std::string_view pageTemplate,
                                  const std::vector<std::pair<std::string_view, std::string_view>>& replacements)
    {
        std::string result;
        result.reserve (pageTemplate.size());
        size_t pos = 0;

        while (pos < pageTemplate.size())
        {
            bool replaced = false;

            for (auto& [placeholder, text] : replacements)
            {
                // An empty placeholder would match everywhere without moving `pos`, so the loop
                // would never end. With "$A$" set to "1", "x$A$y" copies "x", jumps from 1 to 4
                // and gives "x1y".
                if (! placeholder.empty() && pageTemplate.substr (pos).starts_with (placeholder))
                {
                    result += text;
                    pos += placeholder.size();
                    replaced = true;
                    break;
                }
            }

            if (! replaced)
                result += pageTemplate[pos++];
        }

        return result;
    }

    std::string escapeForScriptElement (std::string_view text)
    {
        return choc::text::replace (text, "</", "<\\/");
    }

    std::string_view getPageTemplate (std::string_view name)
    {
        for (auto& t : pageTemplates)
            if (t.name == name)
                return t.content;

        throw std::logic_error ("no page template " + std::string (name));
    }
}

namespace
{
    std::string getModulePath (const std::string& script)
    {
        // "worker.js" and "/worker.js" both give "/worker.js"; an empty script gives "/", the path
        // of the page itself.
        return script.starts_with ("/") ? script : "/" + script;
    }

    std::string getModuleLiteral (const std::string& script)
    {
        // Quoting must come first: escaping adds a backslash that quoting afterwards would double,
        // and the script would then read a different path.
        return detail::escapeForScriptElement (choc::json::getEscapedQuotedString (getModulePath (script)));
    }
}

std::string getEditorRootPageHTML (const PatchManifest& manifest, std::string_view extraSetupCode)
{
    auto manifestText = detail::escapeForScriptElement (choc::json::toString (manifest.manifest, true));

    const PatchManifest::View* view = nullptr;

    try
    {
        view = manifest.findDefaultView();
    }
    catch (const std::bad_function_call&) {}   // a manifest without files has no view page either

    auto viewText = detail::escapeForScriptElement (view != nullptr ? choc::json::toString (view->view, true)
                                                                    : choc::json::toString (choc::value::createObject ({}), true));

    return detail::fillPlaceholders (detail::getPageTemplate ("editor-root-page.html"),
                                     { { "$MANIFEST$", manifestText },
                                       { "$VIEW_TO_USE$", viewText },
                                       { "$EXTRA_SETUP_CODE$", extraSetupCode } });
}

std::string getPatchWorkerHTML (const PatchManifest& manifest)
{
    auto manifestText = detail::escapeForScriptElement (choc::json::toString (manifest.manifest, false));
    auto moduleLiteral = getModuleLiteral (manifest.patchWorker);

    // These names have no "$" marks and also match inside longer words, so a template must not use
    // them for anything else.
    return detail::fillPlaceholders (detail::getPageTemplate ("worker-page.html"),
                                     { { "MANIFEST", manifestText },
                                       { "WORKER_MODULE", moduleLiteral } });
}

std::string getSourceTransformerHTML (const PatchManifest& manifest)
{
    // The literal is a temporary that the list only views; it lives until the full expression
    // ends, after the filled page has been made.
    return detail::fillPlaceholders (detail::getPageTemplate ("transformer-page.html"),
                                     { { "WORKER_MODULE", getModuleLiteral (manifest.sourceTransformer) } });
}

} // namespace orlo
