#pragma once

// The plug-in's generated patch class: the signal chain it runs and the
// files embedded in the bundle (the manifest "o-main.gen.orlopatch", the
// editor page "ui.js" and the editor's modules under "orlo_api/").
//
//   auto environment = orlo::plugin::createGeneratedCppEnvironment<pentamor::Main>();
//
// The file table is generated at build time from the files under
// resources/ and linked from the target pentamor::resources.

#include "dsp/Vesk_Main.h"
#include "patch/orlo_Environment.h"

#include <array>

namespace pentamor
{

struct Main
{
    using Processor = ::Vesk_Main;

    static constexpr size_t numFiles = 12;

    /// The embedded files, in a fixed order (the manifest is entry 1).
    /// Constant data with static storage; any thread may read it.
    static const std::array<orlo::plugin::EmbeddedFile, numFiles> files;
};

} // namespace pentamor
