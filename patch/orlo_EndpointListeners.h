#pragma once

// The endpoint listeners that a renderer keeps for its views
// (Patch::PatchRenderer::EndpointListeners): event monitors, which receive
// every value of an event endpoint, and the audio data listeners that feed
// the views' audio level monitors from the audio thread.
//
// Listeners belong to one renderer and go with it. They are added and
// removed on the message thread while it holds the renderer's processLock;
// the audio thread reads them under that lock while it renders.

#include "orlo_EndpointDetails.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlo
{

struct PatchView;
struct EndpointDataListener;   // the audio data listener of one endpoint, with its level monitors

struct EndpointListeners
{
    struct EventMonitor
    {
        PatchView& view;
        EndpointID endpointID;
        std::string replyType;
        bool isMIDI = false;   ///< the endpoint carries MIDI messages
    };

    /// One entry per audio input and output endpoint of the performer.
    std::unordered_map<std::string, std::shared_ptr<EndpointDataListener>> audioDataListeners;
    /// In the order they were added.
    std::vector<std::unique_ptr<EventMonitor>> eventMonitors;

    /// Removes the listeners of that view, endpoint and reply type; true when
    /// at least one was removed. [message thread, processLock held]
    bool remove (PatchView&, const EndpointID&, const std::string& replyType);

    /// Removes every listener of the view. [message thread, processLock held]
    void removeReferencesToView (PatchView&);
};

} // namespace orlo
