#pragma once

// Random small edits to a JSON text, for the tests that feed mutated
// documents to a reader: a few characters replaced, erased or inserted,
// mostly chosen from the characters that matter to the syntax.

#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace orlo::test
{

/// Makes `random() % editLimit` edits to the text (fewer if it runs empty):
/// each replaces, erases (one to four characters) or inserts one character,
/// two in three times one of `interesting`, else any 7-bit character.
inline std::string mutateCharacters (std::string text, std::mt19937& random, uint32_t editLimit,
                                     std::span<const char> interesting)
{
    for (auto edits = random() % editLimit; edits > 0 && ! text.empty(); --edits)
    {
        auto pos = random() % text.size();
        auto c = random() % 3 ? interesting[random() % interesting.size()] : static_cast<char> (random() % 128);

        switch (random() % 3)
        {
            case 0:  text[pos] = c; break;
            case 1:  text.erase (pos, 1 + random() % 4); break;
            default: text.insert (pos, 1, c); break;
        }
    }

    return text;
}

} // namespace orlo::test
