import { test } from "node:test";
import assert from "node:assert/strict";
import { PatchConnection } from "../../../resources/orlo_api/orlo-patch-connection.js";

/** A connection that records what it sends. */
class RecordingConnection extends PatchConnection
{
    constructor()               { super(); this.sent = []; }
    sendMessageToServer (m)     { this.sent.push (m); }
    get lastSent()              { return this.sent[this.sent.length - 1]; }
}

const randomPart = "(0|[1-9][0-9]{0,7})";

test ("each request method sends its message with exactly its fields", () =>
{
    const c = new RecordingConnection();
    const state = { parameters: [], values: { a: 1 } };

    const cases = [
        [() => c.requestStatusUpdate(),                     { type: "req_status" }],
        [() => c.resetToInitialState(),                     { type: "req_reset" }],
        [() => c.sendEventOrValue ("gain", 0.5),            { type: "send_value", id: "gain", value: 0.5 }],
        [() => c.sendEventOrValue ("gain", 0.5, 100),       { type: "send_value", id: "gain", value: 0.5, rampFrames: 100 }],
        [() => c.sendEventOrValue ("gain", true, 0, 20),    { type: "send_value", id: "gain", value: true, rampFrames: 0, timeout: 20 }],
        [() => c.sendMIDIInputEvent ("midiIn", 0x903c64),   { type: "send_value", id: "midiIn", value: { message: 0x903c64 } }],
        [() => c.sendParameterGestureStart ("gain"),        { type: "send_gesture_start", id: "gain" }],
        [() => c.sendParameterGestureEnd ("gain"),          { type: "send_gesture_end", id: "gain" }],
        [() => c.requestStoredStateValue ("k"),             { type: "req_state_value", key: "k" }],
        [() => c.sendStoredStateValue ("k", [1, 2]),        { type: "send_state_value", key: "k", value: [1, 2] }],
        [() => c.clearAllStoredStateValues(),               { type: "clear_all_state_values" }],
        [() => c.sendFullStoredState (state),               { type: "send_full_state", value: state }],
        [() => c.requestParameterValue ("gain"),            { type: "req_param_value", id: "gain" }],
    ];

    for (const [call, expected] of cases)
    {
        call();
        // deepEqual with strict mode also fails on members that are present but undefined.
        assert.deepStrictEqual (c.lastSent, expected);
        assert.deepEqual (Object.keys (c.lastSent), Object.keys (expected));
    }
});

test ("param_value reaches the parameter's listeners with the value, then the all-parameter listeners", () =>
{
    const c = new RecordingConnection();
    const calls = [];

    c.addAllParameterListener ((e) => calls.push (["all", e]));
    c.addParameterListener ("inputGainParam", (v) => calls.push (["one", v]));
    c.addParameterListener ("kneeParam", (v) => calls.push (["other", v]));

    c.deliverMessageFromServer ({ type: "param_value", message: { endpointID: "inputGainParam", value: 3 } });

    assert.deepEqual (calls, [["one", 3], ["all", { endpointID: "inputGainParam", value: 3 }]]);
});

test ("status replaces the manifest, also by undefined when the status has none", () =>
{
    const c = new RecordingConnection();
    c.manifest = { name: "first" };
    const statuses = [];
    c.addStatusListener ((s) => statuses.push (s));

    c.deliverMessageFromServer ({ type: "status", message: { manifest: { name: "second" }, error: "" } });
    assert.deepEqual (c.manifest, { name: "second" });

    c.deliverMessageFromServer ({ type: "status", message: { error: "" } });
    assert.equal (c.manifest, undefined);

    c.deliverMessageFromServer ({ type: "status" });
    assert.equal (c.manifest, undefined);
    assert.equal (statuses.length, 3);
});

test ("messages nobody listens to, and malformed ones, are dropped", () =>
{
    const c = new RecordingConnection();
    c.deliverMessageFromServer ({ type: "cpu_info", message: { level: 0.1 } });
    c.deliverMessageFromServer ({ type: "param_value" });
    c.deliverMessageFromServer (null);
    c.deliverMessageFromServer ("status");
    assert.deepEqual (c.sent, []);
});

test ("endpoint listeners: reply type format, record on the listener, delivery and removal", () =>
{
    const c = new RecordingConnection();
    const received = [];
    const listener = (v) => received.push (v);

    c.addEndpointListener ("waveformEvent", listener);
    const added = c.lastSent;
    assert.match (added.replyType, new RegExp (`^event_waveformEvent_${randomPart}$`));
    assert.deepStrictEqual (added, { type: "add_endpoint_listener", endpoint: "waveformEvent", replyType: added.replyType });
    assert.equal (listener["orlo_endpointListenerID_waveformEvent"], added.replyType);

    c.addEndpointListener ("audioOut", listener, 256, true);
    assert.equal (c.lastSent.granularity, 256);
    assert.equal (c.lastSent.fullAudioData, true);

    c.deliverMessageFromServer ({ type: added.replyType, message: { min: -1, max: 1 } });
    assert.deepEqual (received, [{ min: -1, max: 1 }]);

    c.removeEndpointListener ("waveformEvent", listener);
    assert.deepStrictEqual (c.lastSent, { type: "remove_endpoint_listener", endpoint: "waveformEvent", replyType: added.replyType });
    assert.equal ("orlo_endpointListenerID_waveformEvent" in listener, false);
    assert.equal (c.getNumListenersForType (added.replyType), 0);

    // The other endpoint's record is untouched, and removing again sends nothing.
    assert.ok (listener["orlo_endpointListenerID_audioOut"]);
    const count = c.sent.length;
    c.removeEndpointListener ("waveformEvent", listener);
    assert.equal (c.sent.length, count);
});

test ("requestFullStoredState calls back once with the reply's content", () =>
{
    const c = new RecordingConnection();
    const replies = [];

    c.requestFullStoredState ((state) => replies.push (state));
    const { type, replyType } = c.lastSent;
    assert.equal (type, "req_full_state");
    assert.match (replyType, new RegExp (`^fullstate_response_${randomPart}$`));

    const state = { parameters: [{ name: "kneeParam", value: -3 }], values: {} };
    c.deliverMessageFromServer ({ type: replyType, message: state });
    c.deliverMessageFromServer ({ type: replyType, message: "again" });

    assert.deepEqual (replies, [state]);
    assert.equal (c.getNumListenersForType (replyType), 0);
});

test ("utilities are offered per connection", () =>
{
    const a = new RecordingConnection(), b = new RecordingConnection();

    assert.notEqual (a.utilities, b.utilities);
    assert.equal (typeof a.utilities.midi.getMIDIDescription, "function");
    assert.equal (typeof a.utilities.ParameterControls.createLabelledControl, "function");
    assert.equal (typeof a.utilities.PianoKeyboard, "function");
    assert.equal (typeof a.utilities.GenericPatchView, "function");
    assert.equal (a.getResourceAddress ("x/y.png"), "x/y.png");
});
