// The audio-worklet connection with a small generated-style patch class of
// our own, rendered by an OfflineAudioContext in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { openModulePage } from "./toolkit-helpers.mjs";

let browser;
before (async () => { browser = await launchBrowser(); });
after (async () => { await browser?.close(); });

test ("a patch class runs in the worklet: status, parameters, output events, stored state and resources", async () =>
{
    const modules = await openModulePage (browser);

    try
    {
        const result = await modules.page.evaluate (async () =>
        {
            const { AudioWorkletPatchConnection } = await import ("/orlo_api/orlo-audio-worklet-helper.js");

            // Doubles its audio, and reports each block's peak as an event.
            class DoublingPatch
            {
                initialise (sessionID, sampleRate) { this.gain = 1; this.peak = 0; this.events = []; return Promise.resolve(); }
                getInputEndpoints()  { return [{ endpointID: "gain", endpointType: "event", purpose: "parameter", annotation: { min: 0, max: 1, step: 0.5, init: 1 } }]; }
                getOutputEndpoints() { return [{ endpointID: "out", endpointType: "stream", purpose: "audio out", numAudioChannels: 2 },
                                               { endpointID: "levels", endpointType: "event", purpose: "event" }]; }
                sendInputEvent_gain (v) { this.gain = v; }
                advance (n) { this.events.push ({ event: this.gain * 2 }); }
                getOutputFrames_out (channels, n, first) { for (const c of channels) c.fill (this.gain * 2); }
                getOutputEventCount_levels() { return this.events.length; }
                getOutputEvent_levels (i) { return this.events[i]; }
                resetOutputEventCount_levels() { this.events = []; }
                getState() { return { gain: this.gain }; }
                restoreState (s) { this.gain = s.gain; }
            }

            const context = new OfflineAudioContext (2, 128 * 4, 48000);
            const connection = new AudioWorkletPatchConnection ({ name: "Worklet <test>" });
            await connection.initialise ({ OrloClass: DoublingPatch, audioContext: context, workletName: `doubling "patch" \\ 1`, sessionID: 3 });

            const next = (type) => new Promise ((resolve) => connection.addSingleUseListener (type, resolve));

            const statusArrived = next ("status");
            connection.requestStatusUpdate();
            const status = await statusArrived;

            const values = [];
            connection.addParameterListener ("gain", (v) => values.push (v));
            const answered = next ("param_value");
            connection.sendEventOrValue ("gain", 0.7);
            await answered;

            const levels = [];
            connection.addEndpointListener ("levels", (v) => levels.push (v));
            // An offline context may render all its blocks before the worklet has read
            // the listener request; the port keeps its order, so one answered request
            // after it means that the listener is in place.
            const roundTrip = next ("status");
            connection.requestStatusUpdate();
            await roundTrip;
            await connection.connectDefaultAudioAndMIDI (context);
            const buffer = await context.startRendering();
            // The worklet's events come through its message port, some time after
            // rendering ends: wait for them rather than for a fixed time.
            for (let waited = 0; levels.length === 0 && waited < 5000; waited += 20)
                await new Promise ((resolve) => setTimeout (resolve, 20));

            const stateEvents = [];
            connection.addStoredStateValueListener ((e) => stateEvents.push (e));
            connection.sendStoredStateValue ("a", 1);
            connection.sendStoredStateValue ("a", 1);
            connection.sendStoredStateValue ("b", "x");
            connection.sendStoredStateValue ("b", null);
            connection.requestStoredStateValue ("a");

            const fullState = await new Promise ((resolve) => connection.requestFullStoredState (resolve));
            const logo = await connection.readResource ("orlo_api/assets/orlo-logo.svg");

            return {
                manifest: status.manifest, host: status.host, sampleRate: status.sampleRate,
                inputs: status.details.inputs.map ((e) => e.endpointID),
                values, levels: [...new Set (levels)],
                sample: buffer.getChannelData (1)[200],
                stateEvents, fullState,
                root: connection.rootResourcePath === new URL ("/", location.href).href,
                logo: [logo.status, logo.headers.get ("content-type")],
            };
        });

        assert.deepEqual (result, {
            manifest: { name: "Worklet <test>" }, host: "WebAudio", sampleRate: 48000,
            inputs: ["gain"],
            values: [0.5],
            levels: [1],
            sample: 1,
            stateEvents: [{ key: "a", value: 1 }, { key: "b", value: "x" }, { key: "a", value: 1 }],
            fullState: { values: { a: 1 }, parameters: [{ name: "gain", value: 0.5 }] },
            root: true,
            logo: [200, "image/svg+xml"],
        });
        assert.deepEqual (modules.pageErrors, []);
    }
    finally { await modules.close(); }
});

test ("connecting audio before the worklet exists fails with a clear error", async () =>
{
    const modules = await openModulePage (browser);

    try
    {
        const message = await modules.page.evaluate (async () =>
        {
            const { AudioWorkletPatchConnection } = await import ("/orlo_api/orlo-audio-worklet-helper.js");
            try { await new AudioWorkletPatchConnection ({}).connectDefaultAudioAndMIDI (new OfflineAudioContext (1, 128, 48000)); }
            catch (e) { return e.message; }
        });

        assert.equal (message, "AudioWorkletPatchConnection.initialise() must have been successfully completed before calling connectDefaultAudioAndMIDI()");
    }
    finally { await modules.close(); }
});
