#pragma once

// orlo::PatchParameter: the live form of one parameter endpoint of a
// renderer. It holds the current value, snaps and clamps every new value,
// hands it to its renderer (which queues it for the audio thread and records
// it for the views) and tells its owner through the value callback.
//
// Always owned through shared pointers: by its renderer's lists and by
// whoever else holds it (the CLAP adapter's parameter map). It keeps only a
// weak reference to its renderer, so a parameter that outlives its renderer
// still stores values and calls valueChanged, but posts nothing.
//
// setValue runs on the caller's thread and so do the callbacks: the message
// thread for views and stored state, the building thread for builds, the
// audio thread for host automation. The callbacks are set before playback
// starts (by the host adapter, on the message thread) and not changed while
// the host processes.

#include "orlo_Patch.h"
#include "orlo_PatchParameterProperties.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace orlo
{

struct PatchParameter
{
    /// Properties from the endpoint's annotation (throws what the properties
    /// throw); currentValue starts at the default. [build thread]
    PatchParameter (const std::shared_ptr<Patch::PatchRenderer>&, const EndpointDetails&, uint32_t endpointHandle);

    PatchParameter (const PatchParameter&) = delete;
    PatchParameter& operator= (const PatchParameter&) = delete;

    /// Snaps and clamps the value; unless it equals the current value (and
    /// forceSend is false) stores it, posts it through the renderer (ramped
    /// over rampFrames, -1 for the parameter's own ramp; waiting up to
    /// timeoutMs for room) and calls valueChanged. True when accepted (also
    /// when unchanged); false when the renderer could not queue it, in which
    /// case currentValue keeps the new value and valueChanged is not called.
    /// Allocates nothing. [any thread]
    bool setValue (float newValue, bool forceSend, int32_t rampFrames, uint32_t timeoutMs);

    PatchParameterProperties properties;
    uint32_t endpointHandle = 0;
    /// The last accepted value, already snapped. Read whole from any thread.
    std::atomic<float> currentValue { 0 };
    /// Set when a value found no room in the patch's client event queue; the
    /// queue's drain then sends the views the current value. [any thread]
    std::atomic<bool> viewValueDropped { false };
    std::function<void (float)> valueChanged;
    std::function<void()> gestureStart;
    std::function<void()> gestureEnd;
    std::weak_ptr<Patch::PatchRenderer> renderer;
};

} // namespace orlo
