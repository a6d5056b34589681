// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: choc::span, a non-owning view of contiguous elements (a pair of
// pointers). The elements must outlive the span.

#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

namespace choc
{

template <typename Item>
struct span
{
    span() noexcept = default;
    span (const span&) noexcept = default;
    span& operator= (const span&) noexcept = default;

    span (Item* start, Item* end) noexcept                   : s (start), e (end) {}
    span (Item* start, size_t length) noexcept               : s (start), e (start + length) {}
    template <size_t N> span (Item (&array)[N]) noexcept     : s (array), e (array + N) {}

    /// Any container with data() and size() (std::vector, std::array, SmallVector, ...).
    template <typename Container,
              typename = std::enable_if_t<std::is_convertible_v<decltype (std::declval<Container&>().data()), Item*>
                                           && ! std::is_same_v<std::decay_t<Container>, span>>>
    span (Container& c) noexcept : s (c.data()), e (c.data() + c.size()) {}

    bool empty() const noexcept                  { return s == e; }
    size_t size() const noexcept                 { return static_cast<size_t> (e - s); }
    Item* data() const noexcept                  { return s; }
    Item& operator[] (size_t index) const noexcept   { return s[index]; }
    Item& front() const noexcept                 { return *s; }
    Item& back() const noexcept                  { return *(e - 1); }
    Item* begin() const noexcept                 { return s; }
    Item* end() const noexcept                   { return e; }

    /// The span without its first n items (empty when n is too large).
    span tail (size_t n = 1) const noexcept      { return n < size() ? span (s + n, e) : span (e, e); }

    std::vector<std::remove_const_t<Item>> createVector() const   { return { s, e }; }

    template <typename Other> bool operator== (const Other& other) const
    {
        if (size() != static_cast<size_t> (std::size (other)))
            return false;

        auto o = std::begin (other);

        for (auto& i : *this)
            if (! (i == *o++))
                return false;

        return true;
    }

    template <typename Other> bool operator!= (const Other& other) const   { return ! operator== (other); }

private:
    Item* s = nullptr;
    Item* e = nullptr;
};

} // namespace choc
