/*
 * Turns the path a page asks for into text. The path is reduced to a checked relative one, then
 * looked up in the manifest, and for "orlo_api/" names also in the embedded table. Refused and not
 * found give the same empty answer.
 */
#include "orlo_JavascriptResources.h"

#include <filesystem>

namespace orlo
{

std::optional<std::string> getSafeRelativeRequestPath (std::string_view path)
{
    std::filesystem::path requested (path);

    if (requested.has_root_name())
        return {};

    auto relative = requested.relative_path();

    // Taking the root off can uncover another: where drive letters are root names, "/C:/x" passes
    // the first check but leaves "C:/x".
    if (relative.has_root_name() || relative.has_root_directory())
        return {};

    for (auto& element : relative)
        if (element == "..")
            return {};

    return relative.generic_string();
}

std::string getOrloVersionModule()
{
    return "export function getOrloVersion() { return \"" + std::string (orloToolkitVersion) + "\"; }";
}

std::string_view EmbeddedWebAssets::findResource (std::string_view name)
{
    for (auto& f : files)
        if (f.name == name)
            return f.content;

    return {};
}

std::optional<std::string> readJavascriptResource (std::string_view path, const PatchManifest* manifest)
{
    auto relative = getSafeRelativeRequestPath (path);

    if (! relative)
        return {};

    if (manifest != nullptr)
        if (auto content = manifest->readFileContent (*relative))
            return content;

    constexpr std::string_view apiFolder = "orlo_api/";

    if (relative->size() >= apiFolder.size() && relative->starts_with (apiFolder))
    {
        auto rest = std::string_view (*relative).substr (apiFolder.size());

        if (rest == "orlo-version.js")
            return getOrloVersionModule();

        auto content = EmbeddedWebAssets::findResource (rest);

        // An unknown name and an embedded entry without content both give an empty view, so
        // neither is served.
        if (! content.empty())
            return std::string (content);
    }

    return {};
}

} // namespace orlo
