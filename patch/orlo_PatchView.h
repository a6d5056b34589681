#pragma once

// orlo::PatchView: the abstract client of a patch - anything that shows or
// drives a patch and exchanges view messages with it (the editor's web view,
// the patch's worker script host).
//
// A view registers itself with its patch when made and unregisters when
// destroyed, dropping the endpoint listeners it still has in the current
// renderer. The patch does not own its views; a view must not outlive its
// patch. Views are made and destroyed on the message thread, and the patch
// calls sendMessage on the message thread only.

#include "orlo_PatchManifest.h"

#include "choc/containers/choc_Value.h"

#include <cstdint>

namespace orlo
{

struct Patch;

struct PatchView
{
    /// Takes its size and resizable flag from the manifest view (a width
    /// outside 50 to 10000 becomes 600, a height outside it 400), takes the
    /// next view ID of the patch (1 for the first view; wraps to 0 after
    /// 65535) and adds itself to the patch's list of views. [message thread]
    PatchView (Patch&, const PatchManifest::View&);

    /// Removes itself from the patch's list and, when it was registered and
    /// the patch has a renderer, drops its endpoint listeners under the
    /// renderer's processLock. Lets no exception out. [message thread]
    virtual ~PatchView();

    PatchView (const PatchView&) = delete;
    PatchView& operator= (const PatchView&) = delete;

    /// Delivers one {"type", "message"} object to the view. [message thread]
    virtual void sendMessage (const choc::value::ValueView&) = 0;

    uint32_t width = 0, height = 0;   ///< pixels, 50 to 10000 (a host may set them later)
    bool resizable = true;
    Patch& patch;
    uint16_t viewID = 0;              ///< carried in the client queue's records
};

} // namespace orlo
