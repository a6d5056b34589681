// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// The rules that both web-view implementations apply: a request path
// reaches a view's resource callback only without a "." or ".." segment,
// and a custom scheme's address must name a scheme WebKit does not handle.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace choc::ui::detail
{

/// True when a segment of the '/'-separated path is "." or "..".
inline bool hasDotSegment (std::string_view path) noexcept
{
    for (size_t start = 0; start <= path.size();)
    {
        auto end = path.find ('/', start);

        if (end == std::string_view::npos)
            end = path.size();

        auto segment = path.substr (start, end - start);

        if (segment == "." || segment == "..")
            return true;

        start = end + 1;
    }

    return false;
}

/// The scheme of a custom scheme's address: the text before the first ':',
/// which must be a valid scheme name that WebKit does not handle itself.
/// Throws std::invalid_argument (naming the address) when it is not.
inline std::string getCustomSchemeOf (const std::string& address)
{
    auto colon = address.find (':');
    auto scheme = address.substr (0, colon);
    auto isAlpha = [] (char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool valid = colon != std::string::npos && ! scheme.empty() && isAlpha (scheme[0]);

    for (auto c : scheme)
        valid = valid && (isAlpha (c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');

    std::string lower;

    for (auto c : scheme)
        lower += static_cast<char> (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

    for (auto reserved : { "http", "https", "file", "about", "data", "blob", "javascript", "ws", "wss", "resource", "webkit" })
        valid = valid && lower != reserved;

    if (! valid)
        throw std::invalid_argument ("The web view's custom scheme address is not usable: " + address);

    return scheme;
}

} // namespace choc::ui::detail
