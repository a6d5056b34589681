/*
 * Declares a fixed table of five embedded files, addressed by index.
 */
#pragma once

#include "patch/orlo_Environment.h"

#include <array>

struct EmbedFixture
{
    static const std::array<orlo::plugin::EmbeddedFile, 5> files;
};
