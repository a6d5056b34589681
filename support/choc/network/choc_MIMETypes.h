// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// choc::network::getMIMETypeFromFilename: the MIME type for a file name or
// URL path, from its extension (the text after the last '.', lower-cased and
// trimmed; path separators are not considered). A name with a '?' is looked
// up by the part before the last '?', and that lookup falls back to
// "application/text" rather than to the caller's default - callers that
// rely on their own default must strip queries themselves.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace choc::network
{

/// Returns the MIME type for the name's extension, or defaultType when the
/// extension is missing or unknown. Never throws except for std::bad_alloc.
inline std::string getMIMETypeFromFilename (std::string_view filename,
                                            std::string_view defaultType = "application/text");

//==============================================================================
// Implementation details follow.

namespace detail
{
    inline std::string_view findMIMETypeForExtension (std::string_view extension)
    {
        struct Entry { std::string_view extension, type; };

        static constexpr Entry table[] =
        {
            { "htm", "text/html" }, { "html", "text/html" }, { "php", "text/html" },
            { "css", "text/css" },
            { "txt", "text/plain" },
            { "md", "text/markdown" },
            { "js", "application/javascript" },
            { "wasm", "application/wasm" },
            { "json", "application/json" },
            { "xml", "application/xml" },
            { "wav", "audio/wav" },
            { "ogg", "audio/ogg" },
            { "flac", "audio/flac" },
            { "mid", "audio/mid" },
            { "mp3", "audio/mpeg" },
            { "mp4", "audio/mp4" },
            { "aif", "audio/x-aiff" }, { "aiff", "audio/x-aiff" },
            { "flv", "video/x-flv" },
            { "png", "image/png" },
            { "jpe", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "jpg", "image/jpeg" },
            { "gif", "image/gif" },
            { "bmp", "image/bmp" },
            { "tiff", "image/tiff" }, { "tif", "image/tiff" },
            { "ico", "image/vnd.microsoft.icon" },
            { "svg", "image/svg+xml" }, { "svgz", "image/svg+xml" },
            { "otf", "font/otf" },
            { "sfnt", "font/sfnt" },
            { "ttf", "font/ttf" },
            { "woff", "font/woff" },
            { "woff2", "font/woff2" },
        };

        for (auto& e : table)
            if (e.extension == extension)
                return e.type;

        return {};
    }
}

inline std::string getMIMETypeFromFilename (std::string_view filename, std::string_view defaultType)
{
    auto question = filename.rfind ('?');

    if (question != std::string_view::npos)
        return getMIMETypeFromFilename (filename.substr (0, question));

    auto dot = filename.rfind ('.');

    if (dot == std::string_view::npos)
        return std::string (defaultType);

    std::string extension;

    for (auto c : filename.substr (dot + 1))
        extension += static_cast<char> (std::tolower (static_cast<unsigned char> (c)));

    auto isSpace = [] (char c) { return std::isspace (static_cast<unsigned char> (c)) != 0; };

    while (! extension.empty() && isSpace (extension.back()))   extension.pop_back();
    while (! extension.empty() && isSpace (extension.front()))  extension.erase (extension.begin());

    auto type = detail::findMIMETypeForExtension (extension);
    return type.empty() ? std::string (defaultType) : std::string (type);
}

} // namespace choc::network
