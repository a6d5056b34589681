//
// PatchConnection: the page side of the patch's view message protocol.
//
// Each method that changes or asks something of the patch sends one message
// object ({ type, ...fields }) through sendMessageToServer(), which a derived
// class supplies (the base class has no transport). Each message from the
// patch ({ type, message }) is handed to deliverMessageFromServer(), which
// turns it into events for the listeners added here.
//
// A derived connection must:
//  - implement sendMessageToServer (message);
//  - call deliverMessageFromServer (msg) with every message from the patch,
//    in arrival order;
//  - set `manifest` before a view asks for it;
//  - optionally override getResourceAddress (path), and supply
//    readResource (path) and readResourceAsAudioData (path) for worker scripts.
//
// All calls run on the page's script thread; dispatching is synchronous.
//

import { EventListenerList } from "./orlo-event-listener-list.js";
import * as midi from "./orlo-midi-helpers.js";
import PianoKeyboard from "./orlo-piano-keyboard.js";
import GenericPatchView from "./orlo-generic-patch-view.js";
import * as ParameterControls from "./orlo-parameter-controls.js";

/** A random decimal number of up to eight digits, used to make reply types unique. */
export function makeRandomReplySuffix()
{
    return Math.floor (Math.random() * 100000000).toString();
}

const endpointListenerRecordPrefix = "orlo_endpointListenerID_";

export class PatchConnection extends EventListenerList
{
    constructor()
    {
        super();

        this.manifest = undefined;

        this.utilities = {
            midi,
            PianoKeyboard,
            ParameterControls,
            GenericPatchView
        };
    }

    //==============================================================================
    // Status

    /** Asks the patch to send a "status" message to its views. */
    requestStatusUpdate()                               { this.sendMessageToServer ({ type: "req_status" }); }

    /** Status listeners receive the status object: "error", "manifest",
     *  "details", "sampleRate" and "host".
     */
    addStatusListener (listener)                        { this.addEventListener ("status", listener); }
    removeStatusListener (listener)                     { this.removeEventListener ("status", listener); }

    /** Returns the patch to the state it had just after loading. */
    resetToInitialState()                               { this.sendMessageToServer ({ type: "req_reset" }); }

    //==============================================================================
    // Values and events

    /** Sends a value or event to an input endpoint. rampFrames and
     *  timeoutMillisecs are optional; when not given, the message leaves
     *  them out and the patch uses its defaults.
     */
    sendEventOrValue (endpointID, value, rampFrames, timeoutMillisecs)
    {
        const message = { type: "send_value", id: endpointID, value };

        if (rampFrames !== undefined)
            message.rampFrames = rampFrames;

        if (timeoutMillisecs !== undefined)
            message.timeout = timeoutMillisecs;

        this.sendMessageToServer (message);
    }

    /** Sends a packed short MIDI message ((byte0 << 16) | (byte1 << 8) | byte2)
     *  to a MIDI input endpoint.
     */
    sendMIDIInputEvent (endpointID, shortMIDICode)
    {
        this.sendMessageToServer ({ type: "send_value", id: endpointID, value: { message: shortMIDICode } });
    }

    sendParameterGestureStart (endpointID)              { this.sendMessageToServer ({ type: "send_gesture_start", id: endpointID }); }
    sendParameterGestureEnd (endpointID)                { this.sendMessageToServer ({ type: "send_gesture_end", id: endpointID }); }

    //==============================================================================
    // Stored state

    requestStoredStateValue (key)                       { this.sendMessageToServer ({ type: "req_state_value", key }); }
    sendStoredStateValue (key, newValue)                { this.sendMessageToServer ({ type: "send_state_value", key, value: newValue }); }
    clearAllStoredStateValues()                         { this.sendMessageToServer ({ type: "clear_all_state_values" }); }

    /** Listeners receive objects with "key" and "value". */
    addStoredStateValueListener (listener)              { this.addEventListener ("state_key_value", listener); }
    removeStoredStateValueListener (listener)           { this.removeEventListener ("state_key_value", listener); }

    sendFullStoredState (fullState)                     { this.sendMessageToServer ({ type: "send_full_state", value: fullState }); }

    /** Asks for the whole stored state; the callback is called once, with
     *  { parameters: [{ name, value }, ...], values: { ... } }, when the reply
     *  comes. If it never comes, the single-use listener stays in place.
     */
    requestFullStoredState (callback)
    {
        const replyType = "fullstate_response_" + makeRandomReplySuffix();

        this.addSingleUseListener (replyType, (fullState) => callback?.(fullState));
        this.sendMessageToServer ({ type: "req_full_state", replyType });
    }

    //==============================================================================
    // Endpoint listeners

    /** Starts listening to an endpoint. The listener receives each value or
     *  event of the endpoint (for an audio endpoint, one record per chunk of
     *  `granularity` frames). granularity and sendFullAudioData are optional.
     *
     *  The reply type is recorded on the listener function itself, one record
     *  per endpoint; adding the same function to the same endpoint twice keeps
     *  only the second record.
     */
    addEndpointListener (endpointID, listener, granularity, sendFullAudioData)
    {
        const replyType = "event_" + endpointID + "_" + makeRandomReplySuffix();
        listener[endpointListenerRecordPrefix + endpointID] = replyType;
        this.addEventListener (replyType, listener);

        const message = { type: "add_endpoint_listener", endpoint: endpointID, replyType };

        if (granularity !== undefined)
            message.granularity = granularity;

        if (sendFullAudioData !== undefined)
            message.fullAudioData = sendFullAudioData;

        this.sendMessageToServer (message);
    }

    /** Stops a listener added with addEndpointListener. A listener that holds
     *  no record for the endpoint is left alone and nothing is sent.
     */
    removeEndpointListener (endpointID, listener)
    {
        const key = endpointListenerRecordPrefix + endpointID;
        const replyType = listener?.[key];

        if (! replyType)
            return;

        delete listener[key];
        this.removeEventListener (replyType, listener);
        this.sendMessageToServer ({ type: "remove_endpoint_listener", endpoint: endpointID, replyType });
    }

    //==============================================================================
    // Parameters

    /** Asks the patch to send the parameter's current value ("param_value"). */
    requestParameterValue (endpointID)                  { this.sendMessageToServer ({ type: "req_param_value", id: endpointID }); }

    /** The listener receives the parameter's new value alone. */
    addParameterListener (endpointID, listener)         { this.addEventListener (`param_value_${endpointID}`, listener); }
    removeParameterListener (endpointID, listener)      { this.removeEventListener (`param_value_${endpointID}`, listener); }

    /** The listener receives { endpointID, value } for every parameter. */
    addAllParameterListener (listener)                  { this.addEventListener ("param_value", listener); }
    removeAllParameterListener (listener)               { this.removeEventListener ("param_value", listener); }

    //==============================================================================
    // Resources

    /** Maps a path inside the patch to an address the page can load. */
    getResourceAddress (path)                           { return path; }

    /** Loads the toolkit's generated version module and returns its version text. */
    async getOrloVersion()
    {
        const { getOrloVersion } = await import ("/orlo_api/orlo-version.js");
        return getOrloVersion();
    }

    //==============================================================================
    /** The entry for every message from the patch ({ type, message }).
     *  Listener exceptions pass through to the caller.
     */
    deliverMessageFromServer (msg)
    {
        if (msg === null || typeof msg !== "object")
            return;

        const content = msg.message;

        if (msg.type === "status")
            this.manifest = content?.manifest;

        if (msg.type === "param_value")
            this.dispatchEvent ("param_value_" + content?.endpointID, content?.value);

        this.dispatchEvent (msg.type, content);
    }
}
