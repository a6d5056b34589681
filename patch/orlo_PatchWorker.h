#pragma once

// orlo::Patch::PatchWorker: the host of a patch's worker script, a view of
// the patch that the renderer owns while its manifest names a "worker".
//
// This is the minimal form: it registers as a view and runs no script yet.

#include "orlo_Patch.h"
#include "orlo_PatchView.h"

namespace orlo
{

struct Patch::PatchWorker  : public PatchView
{
    /// [message thread]
    explicit PatchWorker (Patch&);
    ~PatchWorker() override;

    /// [message thread]
    void sendMessage (const choc::value::ValueView&) override;
};

} // namespace orlo
