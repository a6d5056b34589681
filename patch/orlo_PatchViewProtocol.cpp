// The view message protocol: the requests views send to the patch
// (handleClientMessage) and the envelopes the patch sends to its views.
//
// A request is an object whose string "type" names it, with its fields beside
// "type". Fields are read in three ways:
//  - text: a string member, or "" for a missing member or one of any other kind;
//  - strict text ("id" of the gesture and parameter requests): the member must
//    be a string, else choc::value::Error ("No string dictionary supplied"
//    for a missing member, "Value is not a string" for another kind) leaves
//    handleClientMessage;
//  - numbers and flags: converting reads with a default.
// Everything runs on the message thread, and replies and broadcasts go out
// from inside the call, except what "send_value" causes, which reaches the
// views later through the client event queue.

#include "orlo_ClientEventQueue.h"
#include "orlo_PatchRenderer.h"
#include "orlo_PatchView.h"
#include "orlo_ValueReading.h"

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

bool Patch::handleClientMessage (PatchView& view, const choc::value::ValueView& message)
{
    ORLO_ASSERT_MESSAGE_THREAD();

    if (! message.isObject())
        return false;

    auto typeMember = message["type"];

    if (! typeMember.isString())
        return false;

    const auto type = std::string (typeMember.getString());

    auto text = [&] (std::string_view name)        { return detail::readString (detail::getMember (message, name), {}); };
    auto strictText = [&] (std::string_view name)  { return std::string (message[name].getString()); };
    auto int32 = [&] (std::string_view name, int32_t defaultValue)  { return detail::readInt32 (detail::getMember (message, name), defaultValue); };
    auto int64 = [&] (std::string_view name, int64_t defaultValue)  { return detail::readInt64 (detail::getMember (message, name), defaultValue); };

    if (type == "send_value")
    {
        auto endpointID = EndpointID::create (text ("id"));
        auto value = message["value"];
        auto rampFrames = int32 ("rampFrames", -1);

        // A view's timeout is bounded: the message thread must never wait
        // long for the audio thread to make room in the performer's queue.
        auto timeout = static_cast<uint32_t> (std::clamp (int32 ("timeout", 0), 0, static_cast<int32_t> (maxSendValueTimeoutMs)));

        auto target = renderer;   // a value callback may replace the renderer

        if (target == nullptr || ! target->sendEventOrValueToPatch (*clientEventQueue, endpointID, value, rampFrames, timeout))
            if (handleSendFailure)
                handleSendFailure();

        return true;
    }

    if (type == "send_gesture_start" || type == "send_gesture_end")
    {
        auto id = strictText ("id");

        if (renderer != nullptr && ! id.empty())
        {
            auto found = renderer->parameterIDMap.find (id);

            if (found != renderer->parameterIDMap.end())
            {
                auto parameter = found->second;   // kept while its callback runs
                auto& callback = type == "send_gesture_start" ? parameter->gestureStart : parameter->gestureEnd;

                if (callback)
                    callback();
            }
        }

        return true;
    }

    if (type == "req_status")
    {
        sendPatchStatusChangeToViews();
        return true;
    }

    if (type == "req_param_value")
    {
        sendCurrentParameterValueToViews (strictText ("id"));
        return true;
    }

    if (type == "req_reset")
    {
        if (auto r = renderer)
            r->resetToInitialState();

        return true;
    }

    if (type == "req_state_value")
    {
        sendStoredStateValueToViews (text ("key"));
        return true;
    }

    if (type == "send_state_value")
    {
        setStoredStateValue (text ("key"), message["value"]);
        return true;
    }

    if (type == "req_full_state")
    {
        auto replyType = text ("replyType");

        if (! replyType.empty())
            sendMessageToView (view, replyType, getFullStoredState());

        return true;
    }

    if (type == "send_full_state")
    {
        auto value = message["value"];

        if (value.isObject())
            setFullStoredState (value);

        return true;
    }

    if (type == "clear_all_state_values")
    {
        clearAllStoredStateValues();
        return true;
    }

    if (type == "load_patch")
    {
        auto file = text ("file");

        if (file.empty())
        {
            unload();
            return true;
        }

        return loadPatchFromFile (file, false);
    }

    if (type == "unload")
    {
        unload();
        return true;
    }

    if (type == "add_endpoint_listener")
    {
        startEndpointData (view, EndpointID::create (text ("endpoint")), text ("replyType"),
                           static_cast<uint32_t> (int64 ("granularity", 0)),
                           detail::readBool (detail::getMember (message, "fullAudioData"), false));
        return true;
    }

    if (type == "remove_endpoint_listener")
    {
        stopEndpointData (view, EndpointID::create (text ("endpoint")), text ("replyType"));
        return true;
    }

    if (type == "set_cpu_info_rate")
    {
        clientEventQueue->framesPerCallback.store (static_cast<uint32_t> (int64 ("framesPerCallback", 0)));
        return true;
    }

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
