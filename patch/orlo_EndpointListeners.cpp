// Endpoint listeners: the event monitors' bookkeeping. The audio data
// listeners and level monitors, and the patch's startEndpointData and
// stopEndpointData, are defined with them.

#include "orlo_EndpointListeners.h"
#include "orlo_PatchRenderer.h"

#include <algorithm>

namespace orlo
{

bool EndpointListeners::remove (PatchView& view, const EndpointID& endpointID, const std::string& replyType)
{
    auto oldSize = eventMonitors.size();

    std::erase_if (eventMonitors, [&] (const auto& m)
    {
        return &m->view == &view && m->endpointID == endpointID && m->replyType == replyType;
    });

    return eventMonitors.size() != oldSize;
}

void EndpointListeners::removeReferencesToView (PatchView& view)
{
    std::erase_if (eventMonitors, [&] (const auto& m) { return &m->view == &view; });
}

std::shared_ptr<AudioMIDIPerformer::AudioDataListener> Patch::PatchRenderer::createAudioDataListener (const EndpointID&)
{
    return {};
}

const EndpointDetails* Patch::PatchRenderer::findEndpointDetails (const EndpointID& endpointID) const
{
    if (auto e = inputEndpoints.findEndpoint (endpointID))
        return e;

    return outputEndpoints.findEndpoint (endpointID);
}

} // namespace orlo
