// Part of our own implementation of the subset of the CHOC interface that
// this plug-in uses.
//
// The request-path rule that both web-view implementations apply before a
// path reaches a view's resource callback: no "." or ".." segment.
#pragma once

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

} // namespace choc::ui::detail
