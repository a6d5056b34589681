#pragma once

// The files that pages in a web view load, other than the page itself: the
// patch's own files first, then the toolkit's page modules embedded in the
// program (for paths under "orlo_api/"), and the generated version module
// "orlo_api/orlo-version.js".
//
// Request paths come from the page. A path with a ".." element, or one that
// is still absolute once its leading "/" is taken off, is refused before any
// file is looked at, so no request reaches a file outside the patch.
//
// Stateless; any thread may call these, though the views call them on the
// message thread. The manifest passed in is only read.

#include "patch/orlo_Environment.h"
#include "patch/orlo_PatchManifest.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orlo
{

/// The whole content of the file a page asked for, or none. `path` is the
/// request path as the page gave it (usually starting with "/"); `manifest`
/// may be null. Never throws short of memory.
std::optional<std::string> readJavascriptResource (std::string_view path, const PatchManifest* manifest);

/// The relative part of a request path (the path without its root "/"), or
/// none when the path is refused: it has a ".." element, or a root that
/// remains after the first one is dropped.
std::optional<std::string> getSafeRelativeRequestPath (std::string_view path);

/// The one line of the generated "orlo_api/orlo-version.js".
std::string getOrloVersionModule();

/// The version text that "orlo-version.js" answers.
constexpr std::string_view orloToolkitVersion = "1.0.0";

/// The toolkit's page modules and logo embedded in the program, by name
/// relative to "orlo_api/". Constant data; the table is generated at build
/// time from resources/orlo_api.
struct EmbeddedWebAssets
{
    static constexpr size_t numFiles = 10;
    static const std::array<plugin::EmbeddedFile, numFiles> files;

    /// The content of the entry with exactly this name (case matters), or an
    /// empty view when there is none.
    static std::string_view findResource (std::string_view name);
};

} // namespace orlo
