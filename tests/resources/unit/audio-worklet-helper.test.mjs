import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { getWorkletModuleText } from "../../../resources/orlo_api/orlo-audio-worklet-helper.js";

// A stand-in for a generated patch class. Its source text is sent into the
// worklet, so it refers to nothing outside itself.
class FakePatch
{
    constructor()                       { this.log = []; this.pendingEvents = []; }
    initialise (sessionID, sampleRate)  { this.log.push (["initialise", sessionID, sampleRate]); return Promise.resolve(); }
    getInputEndpoints()
    {
        return [
            { endpointID: "audioIn", endpointType: "stream", purpose: "audio in", numAudioChannels: 2 },
            { endpointID: "gain", endpointType: "event", purpose: "parameter", annotation: { min: 0, max: 1, step: 0.5, init: 0 } },
            { endpointID: "mode", endpointType: "value", purpose: "parameter", annotation: { init: 1 } },
            { endpointID: "free", endpointType: "event", purpose: "parameter", annotation: {} },
            { endpointID: "trigger", endpointType: "event", purpose: "event" },
        ];
    }
    getOutputEndpoints()
    {
        return [
            { endpointID: "audioOut", endpointType: "stream", purpose: "audio out", numAudioChannels: 2 },
            { endpointID: "levels", endpointType: "event", purpose: "event" },
        ];
    }
    sendInputEvent_gain (v, ramp)       { this.log.push (["gain", v, ramp]); }
    setInputValue_mode (v, ramp)        { this.log.push (["mode", v, ramp]); }
    sendInputEvent_free (v, ramp)       { this.log.push (["free", v, ramp]); }
    sendInputEvent_trigger (v, ramp)    { this.log.push (["trigger", v, ramp]); }
    setInputStreamFrames_audioIn (channels, n, first) { this.log.push (["in", channels.length, n, first]); }
    getOutputFrames_audioOut (channels, n, first)     { this.log.push (["out", channels.length, n, first]); }
    advance (n)                         { this.log.push (["advance", n]); this.pendingEvents = [{ event: 0.25 }, { event: 0.5 }]; }
    getOutputEventCount_levels()        { return this.pendingEvents.length; }
    getOutputEvent_levels (i)           { return this.pendingEvents[i]; }
    resetOutputEventCount_levels()      { this.pendingEvents = []; }
    getState()                          { return "snapshot"; }
    restoreState (s)                    { this.log.push (["restore", s]); }
}

/** Runs the worklet module text in a context that stands in for an audio
 *  worklet scope; returns the registered name and processor class.
 */
function loadWorklet (workletName, patchClass, hostDescription)
{
    const registered = {};

    const context = vm.createContext ({
        sampleRate: 48000,
        Date,
        AudioWorkletProcessor: class
        {
            // Messages cross by copy, as through a real message port.
            constructor() { this.port = { posted: [], postMessage (m) { this.posted.push (structuredClone (m)); }, start() {} }; }
        },
        registerProcessor: (name, processorClass) => { registered.name = name; registered.processorClass = processorClass; },
    });

    vm.runInContext (getWorkletModuleText (workletName, patchClass, hostDescription), context);
    return registered;
}

/** The fake patch's call log, copied out of the worklet's realm. */
const patchLog = (processor) => structuredClone (processor.patch.log);

async function makeProcessor (options)
{
    const { processorClass } = loadWorklet ("w", FakePatch, "");
    const processor = new processorClass (options);
    await new Promise ((resolve) => setTimeout (resolve, 0));

    const send = (payload) =>
    {
        processor.port.posted.length = 0;
        processor.port.onmessage ({ data: { type: "patch", payload } });
        return processor.port.posted.map ((m) => m.payload);
    };

    return { processor, send };
}

test ("names with quotes, backslashes and script tags reach the worklet unchanged", async () =>
{
    const name = `my "worklet" \\ </script> \u2028 line`;
    const host = `Host "X" \\n`;
    const { name: registeredName, processorClass } = loadWorklet (name, FakePatch, host);
    assert.equal (registeredName, name);

    const processor = new processorClass ({});
    await new Promise ((resolve) => setTimeout (resolve, 0));
    processor.port.onmessage ({ data: { type: "patch", payload: { type: "req_status" } } });
    assert.equal (processor.port.posted.at (-1).payload.message.host, host);
});

test ("set-up: initial values are sent, then the processor reports that it is ready", async () =>
{
    const { processor } = await makeProcessor ({ processorOptions: { sessionID: 42, initialValueOverrides: { mode: 3 } } });

    assert.deepEqual (patchLog (processor), [["initialise", 42, 48000], ["gain", 0, undefined], ["mode", 3, undefined]]);
    assert.deepEqual (processor.port.posted, [{ type: "initialised" }]);
});

test ("parameter values are snapped to their step and clamped, and reported back", async () =>
{
    const { processor, send } = await makeProcessor ({});

    for (const [value, expected] of [[0.7, 0.5], [0.8, 1], [3, 1], [-2, 0]])
        assert.deepEqual (send ({ type: "send_value", id: "gain", value, rampFrames: 64 }),
                          [{ type: "param_value", message: { endpointID: "gain", value: expected } }], "value " + value);

    assert.deepEqual (patchLog (processor).at (-1), ["gain", 0, 64]);

    // Without a step or range the value passes as it is; a boolean stays a boolean.
    assert.deepEqual (send ({ type: "send_value", id: "free", value: true }),
                      [{ type: "param_value", message: { endpointID: "free", value: true } }]);

    assert.deepEqual (send ({ type: "req_param_value", id: "gain" }), [{ type: "param_value", message: { endpointID: "gain", value: 0 } }]);
    assert.deepEqual (send ({ type: "req_param_value", id: "unknown" }), []);
    assert.deepEqual (send ({ type: "send_value", id: "unknown", value: 1 }), []);
    assert.deepEqual (send ({ type: "send_gesture_start", id: "gain" }), []);
});

test ("event listeners hear input events and each block's output events", async () =>
{
    const { processor, send } = await makeProcessor ({});

    assert.deepEqual (send ({ type: "add_endpoint_listener", endpoint: "trigger", replyType: "event_trigger_1" }), []);
    assert.deepEqual (send ({ type: "send_value", id: "trigger", value: 5, rampFrames: 10 }), [{ type: "event_trigger_1", message: 5 }]);
    assert.deepEqual (patchLog (processor).at (-1), ["trigger", 5, undefined], "events to other inputs go without ramp");

    send ({ type: "add_endpoint_listener", endpoint: "levels", replyType: "event_levels_1" });
    send ({ type: "add_endpoint_listener", endpoint: "levels", replyType: "event_levels_2" });
    processor.port.posted.length = 0;

    assert.equal (processor.process ([[new Float32Array (128), new Float32Array (128)]], [[new Float32Array (128), new Float32Array (128)]]), true);
    assert.deepEqual (processor.port.posted.map ((m) => m.payload), [
        { type: "event_levels_1", message: 0.25 }, { type: "event_levels_2", message: 0.25 },
        { type: "event_levels_1", message: 0.5 },  { type: "event_levels_2", message: 0.5 },
    ]);
    assert.deepEqual (patchLog (processor).slice (-3), [["in", 2, 128, 0], ["advance", 128], ["out", 2, 128, 0]]);

    send ({ type: "remove_endpoint_listener", endpoint: "levels", replyType: "event_levels_1" });
    processor.port.posted.length = 0;
    processor.process ([[]], [[]]);
    assert.deepEqual (processor.port.posted.map ((m) => m.payload.type), ["event_levels_2", "event_levels_2"]);
});

test ("full state and reset", async () =>
{
    const { processor, send } = await makeProcessor ({});
    send ({ type: "send_value", id: "gain", value: 1 });

    assert.deepEqual (send ({ type: "req_full_state", replyType: "fullstate_response_7" }), [{
        type: "fullstate_response_7",
        message: { parameters: [{ name: "gain", value: 1 }, { name: "mode", value: 1 }, { name: "free", value: undefined }] },
    }]);

    assert.deepEqual (send ({ type: "send_full_state", value: { parameters: [{ name: "mode", value: 2 }] } }), [
        { type: "param_value", message: { endpointID: "gain", value: 0 } },
        { type: "param_value", message: { endpointID: "mode", value: 2 } },
        { type: "param_value", message: { endpointID: "free", value: undefined } },
    ]);

    send ({ type: "send_value", id: "gain", value: 1 });
    const replies = send ({ type: "req_reset" });
    assert.ok (patchLog (processor).some ((entry) => entry[0] === "restore" && entry[1] === "snapshot"));
    assert.deepEqual (replies.map ((r) => [r.message.endpointID, r.message.value]), [["gain", 0], ["mode", 1], ["free", undefined]]);
});

test ("an endpoint type the processor can't drive fails the set-up with its error text", async () =>
{
    class BadPatch extends FakePatch {}
    const source = `class BadPatch {
        initialise() { return Promise.resolve(); }
        getInputEndpoints() { return [{ endpointID: "x", endpointType: "stream", purpose: "midi in" }]; }
        getOutputEndpoints() { return []; }
        getState() { return null; }
    }`;
    BadPatch.toString = () => source;

    const { processorClass } = loadWorklet ("bad", BadPatch, "");
    const processor = new processorClass ({});
    await new Promise ((resolve) => setTimeout (resolve, 0));
    assert.deepEqual (processor.port.posted, ["Error: Unhandled endpoint type"]);
    assert.equal (processor.process ([], []), true, "blocks pass without processing");
});
