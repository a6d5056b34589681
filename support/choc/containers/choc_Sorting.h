// Pentamor's own implementation of the subset of the CHOC interface that this
// plug-in uses: choc::sorting::stable_sort, a stable sort that never
// allocates (insertion-sorted runs of 32, then in-place merges by rotation),
// so it may run on the audio thread. Equal elements keep their order, exactly
// as with std::stable_sort.

#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

namespace choc::sorting
{

template <typename Iterator, typename IsLess>
void stable_sort (Iterator begin, Iterator end, IsLess&& isLess);

template <typename Iterator>
void stable_sort (Iterator begin, Iterator end)     { choc::sorting::stable_sort (begin, end, std::less<>()); }

//==============================================================================
//        Implementation details follow
//==============================================================================

namespace detail
{
    template <typename Iterator, typename IsLess>
    void insertionSort (Iterator begin, Iterator end, IsLess& isLess)
    {
        if (begin == end)
            return;

        for (auto i = std::next (begin); i != end; ++i)
        {
            // move *i left past every element greater than it (equal ones stay in front)
            auto j = i;

            while (j != begin && isLess (*j, *std::prev (j)))
            {
                std::iter_swap (j, std::prev (j));
                --j;
            }
        }
    }

    template <typename Iterator, typename Distance, typename IsLess>
    void mergeInPlace (Iterator first, Iterator middle, Iterator last, Distance len1, Distance len2, IsLess& isLess)
    {
        if (len1 == 0 || len2 == 0)
            return;

        if (len1 + len2 == 2)
        {
            if (isLess (*middle, *first))
                std::iter_swap (first, middle);

            return;
        }

        Iterator cut1, cut2;
        Distance len11, len22;

        if (len1 > len2)
        {
            len11 = len1 / 2;
            cut1 = std::next (first, len11);
            cut2 = std::lower_bound (middle, last, *cut1, isLess);
            len22 = std::distance (middle, cut2);
        }
        else
        {
            len22 = len2 / 2;
            cut2 = std::next (middle, len22);
            cut1 = std::upper_bound (first, middle, *cut2, isLess);
            len11 = std::distance (first, cut1);
        }

        auto newMiddle = std::rotate (cut1, middle, cut2);
        mergeInPlace (first, cut1, newMiddle, len11, len22, isLess);
        mergeInPlace (newMiddle, cut2, last, len1 - len11, len2 - len22, isLess);
    }
}

template <typename Iterator, typename IsLess>
void stable_sort (Iterator begin, Iterator end, IsLess&& isLess)
{
    using Distance = typename std::iterator_traits<Iterator>::difference_type;
    constexpr Distance runLength = 32;
    const auto total = std::distance (begin, end);

    for (Distance start = 0; start < total; start += runLength)
        detail::insertionSort (std::next (begin, start), std::next (begin, std::min (start + runLength, total)), isLess);

    for (Distance width = runLength; width < total; width *= 2)
    {
        for (Distance start = 0; start + width < total; start += 2 * width)
        {
            auto len2 = std::min (width, total - start - width);
            auto first = std::next (begin, start);
            detail::mergeInPlace (first, std::next (first, width), std::next (first, width + len2), width, len2, isLess);
        }
    }
}

} // namespace choc::sorting
