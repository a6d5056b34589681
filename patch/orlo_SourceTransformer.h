#pragma once

// orlo::Patch::SourceTransformer: passes a patch's source files through the
// manifest's "sourceTransformer" script before they are compiled. A build
// makes one only when the manifest names such a script.
//
// This is the minimal form: it hands every file back unchanged.

#include "orlo_Patch.h"

#include <functional>
#include <string>

namespace orlo
{

struct Patch::SourceTransformer
{
    /// [build thread]
    SourceTransformer (Patch&, double timeoutSeconds);
    ~SourceTransformer();

    /// The text to compile for one file. Waiting for the script's answer, it
    /// must call stopCheck regularly (which throws when the build is
    /// cancelled), so that a cancelled build never keeps the message thread
    /// waiting for it. [build thread]
    std::string transform (DiagnosticMessageList&, const std::string& fileName, const std::string& content,
                           const std::function<void()>& stopCheck);

    Patch& patch;
    double timeoutSeconds;
};

} // namespace orlo
