#pragma once

// For tests that need the editor page (ui.js) in a real web view. A build
// configured with PENTAMOR_EDITOR_PAGE=OFF embeds a placeholder page on
// purpose: those tests are skipped there, saying why. In any other build a
// placeholder page is a broken build: the tests fail at once, saying so,
// instead of waiting for controls that never appear.
//
// The test's target gets PENTAMOR_EDITOR_PAGE_BUILT (1 or 0) from
// pentamor_test_uses_editor_page (cmake/PentamorTesting.cmake).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#ifndef PENTAMOR_EDITOR_PAGE_BUILT
 #error "link the test with pentamor_test_uses_editor_page()"
#endif

namespace pentamor::test
{

/// How the placeholder that cmake/EmbedFiles.cmake embeds for a page it was
/// not given begins.
inline constexpr std::string_view placeholderPageStart = "// ui.js was not available when this plug-in was built.";

inline bool isPlaceholderPage (std::string_view page)
{
    return page.starts_with (placeholderPageStart);
}

/// Whether the plug-in module at `path` embeds the placeholder page (its
/// file table holds the files' bytes as they are).
inline bool moduleEmbedsPlaceholderPage (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::string bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    return bytes.find (placeholderPageStart) != std::string::npos;
}

} // namespace pentamor::test

/// In a test body or SetUp(): skips the test in a build without the editor
/// page, and fails it where `placeholderEmbedded` is true in a build with it.
#define PENTAMOR_REQUIRE_EDITOR_PAGE(placeholderEmbedded) \
    do \
    { \
        if (! PENTAMOR_EDITOR_PAGE_BUILT) \
            GTEST_SKIP() << "this build has no editor page (configured with -DPENTAMOR_EDITOR_PAGE=OFF)"; \
        if (placeholderEmbedded) \
            FAIL() << "the embedded editor page is the placeholder, not the page built from resources/ui-src: " \
                      "the build did not embed the page it built"; \
    } while (false)
