/*
 * Checks how a MIME type is chosen from the text after a file name's last dot, what is returned
 * when that text is unknown, and how a query after a '?' is handled.
 */
#include "choc/network/choc_MIMETypes.h"

#include <gtest/gtest.h>

TEST (MIMETypes, ExtensionsMapToTheirTypes)
{
    struct Case { const char* name; const char* type; };

    // Letter case and spaces around the extension make no difference, and a name that is nothing
    // but an extension, such as ".js", still matches.
    const Case cases[] =
    {
        { "index.html", "text/html" }, { "a.htm", "text/html" }, { "x.php", "text/html" },
        { "style.css", "text/css" }, { "notes.txt", "text/plain" }, { "README.md", "text/markdown" },
        { "ui.js", "application/javascript" }, { ".js", "application/javascript" },
        { "x.JS", "application/javascript" }, { "x. js ", "application/javascript" },
        { "orlo_api/assets/orlo-logo.svg", "image/svg+xml" }, { "a.svgz", "image/svg+xml" },
        { "m.wasm", "application/wasm" }, { "d.json", "application/json" }, { "d.xml", "application/xml" },
        { "s.wav", "audio/wav" }, { "s.ogg", "audio/ogg" }, { "s.flac", "audio/flac" }, { "s.mid", "audio/mid" },
        { "s.mp3", "audio/mpeg" }, { "s.mp4", "audio/mp4" }, { "s.aif", "audio/x-aiff" }, { "s.aiff", "audio/x-aiff" },
        { "v.flv", "video/x-flv" }, { "i.png", "image/png" }, { "i.jpe", "image/jpeg" }, { "i.jpeg", "image/jpeg" },
        { "i.jpg", "image/jpeg" }, { "i.gif", "image/gif" }, { "i.bmp", "image/bmp" }, { "i.tif", "image/tiff" },
        { "i.tiff", "image/tiff" }, { "favicon.ico", "image/vnd.microsoft.icon" },
        { "f.otf", "font/otf" }, { "f.sfnt", "font/sfnt" }, { "f.ttf", "font/ttf" }, { "f.woff", "font/woff" },
        { "f.woff2", "font/woff2" },
        { "a.b/c", "application/text" },   // the extension is "b/c": separators are not considered
    };

    for (auto& c : cases)
        EXPECT_EQ (choc::network::getMIMETypeFromFilename (c.name), c.type) << c.name;
}

TEST (MIMETypes, UnknownOrMissingExtensionsGiveTheDefault)
{
    // The whole extension has to match: "mjs" ends in "js" but is still unknown. A missing dot, an
    // empty name and a dot with nothing after it also end at the default, which the caller can
    // replace with the second argument.
    for (auto name : { "README", "", "module.mjs", "x.map", "a.foo", "trailingdot." })
    {
        EXPECT_EQ (choc::network::getMIMETypeFromFilename (name), "application/text") << name;
        EXPECT_EQ (choc::network::getMIMETypeFromFilename (name, "application/octet-stream"), "application/octet-stream") << name;
    }
}

// The part before the last '?' is looked up with the built-in default, not
// the caller's.
TEST (MIMETypes, QueriesAreStrippedAndFallBackToTheBuiltInDefault)
{
    EXPECT_EQ (choc::network::getMIMETypeFromFilename ("ui.js?v=2", "application/octet-stream"), "application/javascript");
    EXPECT_EQ (choc::network::getMIMETypeFromFilename ("a.foo?x", "application/octet-stream"), "application/text");
    // Cutting at the last '?' leaves "a.css?x", which still contains a query, so the lookup has to
    // strip again before it reaches "a.css".
    EXPECT_EQ (choc::network::getMIMETypeFromFilename ("a.css?x?y"), "text/css");
}
