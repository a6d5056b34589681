// The view message protocol: the envelopes the patch sends to its views.
// Requests from views (handleClientMessage) are not handled yet: every
// request answers false.

#include "orlo_PatchRenderer.h"
#include "orlo_PatchView.h"

#include <algorithm>

namespace orlo
{

namespace
{
    choc::value::Value makeEnvelope (std::string_view type, const choc::value::ValueView& message)
    {
        return choc::value::createObject ({}, "type", choc::value::createString (type), "message", message);
    }
}

bool Patch::handleClientMessage (PatchView&, const choc::value::ValueView&)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    return false;
}

void Patch::broadcastMessageToViews (std::string_view type, const choc::value::ValueView& message)
{
    ORLO_ASSERT_MESSAGE_THREAD();
    auto envelope = makeEnvelope (type, message);

    // A view may unregister while it handles a message: walk a copy.
    auto receivers = views;

    for (auto v : receivers)
        if (std::find (views.begin(), views.end(), v) != views.end())
            v->sendMessage (envelope);
}

void Patch::sendMessageToView (PatchView& view, std::string_view type, const choc::value::ValueView& message)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (std::find (views.begin(), views.end(), &view) != views.end())
        view.sendMessage (makeEnvelope (type, message));
}

void Patch::sendPatchStatusChangeToViews()
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (renderer == nullptr)
        return;

    broadcastMessageToViews ("status", choc::value::createObject ({},
                                 "error", renderer->errors.toString(),
                                 "manifest", renderer->manifest.manifest,
                                 "details", renderer->programDetails,
                                 "sampleRate", renderer->sampleRate,
                                 "host", hostDescription));
}

void Patch::sendCurrentParameterValueToViews (const std::string& endpointID)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (renderer == nullptr || endpointID.empty())
        return;

    auto found = renderer->parameterIDMap.find (endpointID);

    if (found != renderer->parameterIDMap.end())
        broadcastMessageToViews ("param_value", choc::value::createObject ({},
                                     "endpointID", endpointID,
                                     "value", found->second->currentValue.load()));
}

void Patch::sendCPUInfoToViews (float level)
{
    broadcastMessageToViews ("cpu_info", choc::value::createObject ({}, "level", level));
}

} // namespace orlo
