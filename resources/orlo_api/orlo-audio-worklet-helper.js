//
// AudioWorkletPatchConnection: a patch connection that runs a generated
// patch class inside a Web Audio worklet in the page itself.
//
//     const connection = new AudioWorkletPatchConnection (manifest);
//     await connection.initialise ({ OrloClass, audioContext, workletName: "my-patch" });
//     await connection.connectDefaultAudioAndMIDI (audioContext);
//
// The generated class is turned into text and sent into the worklet together
// with the processor below. The page and the worklet talk only through the
// node's message port: the page posts { type: "patch", payload: viewMessage }
// and the worklet answers with { type: "patch", payload: { type, message } }.
// Stored key-value state is kept in the page.
//

import { PatchConnection, makeRandomReplySuffix } from "./orlo-patch-connection.js";

//==============================================================================
/** Registers the worklet processor. This function is not called in the page:
 *  its source text is sent into the worklet (see getWorkletModuleText), so it
 *  must not refer to anything outside itself.
 */
function registerOrloWorkletProcessor (workletName, OrloClass, hostDescription)
{
    const framesPerBlock = 128;

    class OrloWorkletProcessor extends AudioWorkletProcessor
    {
        constructor (options)
        {
            super();

            const processorOptions = options?.processorOptions ?? {};
            const sessionID = processorOptions.sessionID || (Date.now() & 0x7fffffff);
            const initialValueOverrides = processorOptions.initialValueOverrides ?? {};

            this.isReady = false;
            this.patch = new OrloClass();

            this.patch.initialise (sessionID, sampleRate).then (() =>
            {
                try
                {
                    this.initialisePatch (initialValueOverrides);
                    this.isReady = true;
                    this.port.onmessage = (e) => { if (e.data?.type === "patch") this.handleMessage (e.data.payload); };
                    this.port.postMessage ({ type: "initialised" });
                    this.port.start?.();
                }
                catch (error)
                {
                    this.port.postMessage (error?.toString?.() ?? String (error));
                }
            });
        }

        initialisePatch (initialValueOverrides)
        {
            this.inputEndpoints = this.patch.getInputEndpoints();
            this.outputEndpoints = this.patch.getOutputEndpoints();

            const makeSender = (endpoint) =>
            {
                const id = endpoint.endpointID;

                if (endpoint.endpointType === "event")
                    return (value, rampFrames) => this.patch["sendInputEvent_" + id] (value, rampFrames);

                if (endpoint.endpointType === "value")
                    return (value, rampFrames) => this.patch["setInputValue_" + id] (value, rampFrames);

                throw new Error ("Unhandled endpoint type");
            };

            this.parameters = new Map();
            this.otherInputs = new Map();
            this.inputEventListeners = new Map();
            this.outputEventListeners = new Map();

            for (const endpoint of this.inputEndpoints)
            {
                if (endpoint.purpose === "parameter")
                {
                    const override = initialValueOverrides[endpoint.endpointID];
                    const parameter = {
                        endpoint,
                        send: makeSender (endpoint),
                        cachedValue: undefined,
                        initialValue: override !== undefined ? override : endpoint.annotation?.init,
                    };

                    this.parameters.set (endpoint.endpointID, parameter);

                    if (parameter.initialValue !== undefined)
                    {
                        parameter.send (parameter.initialValue);
                        parameter.cachedValue = parameter.initialValue;
                    }
                }
                else if (endpoint.purpose !== "audio in")
                {
                    this.otherInputs.set (endpoint.endpointID, { endpoint, send: makeSender (endpoint) });
                }

                if (endpoint.endpointType === "event")
                    this.inputEventListeners.set (endpoint.endpointID, []);
            }

            for (const endpoint of this.outputEndpoints)
                if (endpoint.endpointType === "event")
                    this.outputEventListeners.set (endpoint.endpointID, []);

            this.audioInputs = this.inputEndpoints.filter ((e) => e.purpose === "audio in");
            this.audioOutputs = this.outputEndpoints.filter ((e) => e.purpose === "audio out");
            this.eventOutputs = this.outputEndpoints.filter ((e) => e.endpointType === "event");

            this.initialState = this.patch.getState();
        }

        process (inputs, outputs)
        {
            if (! this.isReady)
                return true;

            const inputChannels = inputs[0] ?? [];
            const outputChannels = outputs[0] ?? [];

            let channel = 0;

            for (const endpoint of this.audioInputs)
            {
                this.patch["setInputStreamFrames_" + endpoint.endpointID] (inputChannels, framesPerBlock, channel);
                channel += endpoint.numAudioChannels ?? 0;
            }

            this.patch.advance (framesPerBlock);

            channel = 0;

            for (const endpoint of this.audioOutputs)
            {
                this.patch["getOutputFrames_" + endpoint.endpointID] (outputChannels, framesPerBlock, channel);
                channel += endpoint.numAudioChannels ?? 0;
            }

            for (const endpoint of this.eventOutputs)
            {
                const id = endpoint.endpointID;
                const listeners = this.outputEventListeners.get (id);
                const count = this.patch["getOutputEventCount_" + id]();

                if (listeners.length > 0)
                {
                    for (let i = 0; i < count; ++i)
                    {
                        const event = this.patch["getOutputEvent_" + id] (i);

                        for (const replyType of listeners)
                            this.sendToPage (replyType, event?.event);
                    }
                }

                this.patch["resetOutputEventCount_" + id]();
            }

            return true;
        }

        sendToPage (type, message)
        {
            this.port.postMessage ({ type: "patch", payload: { type, message } });
        }

        sendParameterValue (id, value)
        {
            this.sendToPage ("param_value", { endpointID: id, value });
        }

        setParameter (parameter, value, rampFrames)
        {
            parameter.send (value, rampFrames);
            parameter.cachedValue = value;
        }

        handleMessage (message)
        {
            switch (message?.type)
            {
                case "req_status":
                    this.sendToPage ("status", {
                        details: { inputs: this.inputEndpoints, outputs: this.outputEndpoints },
                        sampleRate,
                        host: hostDescription || "WebAudio",
                    });
                    break;

                case "req_reset":
                    this.patch.restoreState (this.initialState);

                    for (const [id, parameter] of this.parameters)
                    {
                        if (parameter.initialValue !== undefined)
                            this.setParameter (parameter, parameter.initialValue);

                        this.sendParameterValue (id, parameter.initialValue);
                    }

                    break;

                case "req_param_value":
                {
                    const parameter = this.parameters.get (message.id);

                    if (parameter)
                        this.sendParameterValue (message.id, parameter.cachedValue);

                    break;
                }

                case "send_value":
                {
                    const parameter = this.parameters.get (message.id);

                    if (parameter)
                    {
                        const value = constrainParameterValue (parameter.endpoint.annotation, message.value);
                        this.setParameter (parameter, value, message.rampFrames);
                        this.sendParameterValue (message.id, value);
                        break;
                    }

                    const input = this.otherInputs.get (message.id);

                    if (input)
                    {
                        input.send (message.value);

                        for (const replyType of this.inputEventListeners.get (message.id) ?? [])
                            this.sendToPage (replyType, message.value);
                    }

                    break;
                }

                case "req_full_state":
                {
                    const parameters = [];

                    for (const [id, parameter] of this.parameters)
                        parameters.push ({ name: id, value: parameter.cachedValue });

                    this.sendToPage (message.replyType, { parameters });
                    break;
                }

                case "send_full_state":
                {
                    const listed = Array.isArray (message.value?.parameters) ? message.value.parameters : [];

                    for (const [id, parameter] of this.parameters)
                    {
                        const entry = listed.find ((p) => p?.name === id);
                        const value = entry !== undefined ? entry.value : parameter.initialValue;

                        if (value !== undefined)
                            this.setParameter (parameter, value);
                    }

                    for (const [id, parameter] of this.parameters)
                        this.sendParameterValue (id, parameter.cachedValue);

                    break;
                }

                case "add_endpoint_listener":
                {
                    const list = this.inputEventListeners.get (message.endpoint) ?? this.outputEventListeners.get (message.endpoint);
                    list?.push (message.replyType);
                    break;
                }

                case "remove_endpoint_listener":
                {
                    const list = this.inputEventListeners.get (message.endpoint) ?? this.outputEventListeners.get (message.endpoint);
                    const index = list ? list.indexOf (message.replyType) : -1;

                    if (index >= 0)
                        list.splice (index, 1);

                    break;
                }

                default:
                    break;
            }
        }
    }

    /** Snaps a number to the annotation's step and clamps it to min and max;
     *  other values pass unchanged.
     */
    function constrainParameterValue (annotation, value)
    {
        if (typeof value !== "number")
            return value;

        const step = annotation?.step;

        if (typeof step === "number" && step > 0)
            value = Math.round (value / step) * step;

        if (typeof annotation?.min === "number" && typeof annotation?.max === "number")
            value = Math.min (annotation.max, Math.max (annotation.min, value));

        return value;
    }

    registerProcessor (workletName, OrloWorkletProcessor);
}

//==============================================================================
/** The text of the worklet module: the processor factory, called with the
 *  worklet name, the generated class's source and the host description.
 *  The two names go in as escaped string literals, so any characters in them
 *  stay text.
 */
export function getWorkletModuleText (workletName, OrloClass, hostDescription)
{
    return registerOrloWorkletProcessor.toString() + "\n\n"
             + "registerOrloWorkletProcessor (" + JSON.stringify (String (workletName)) + ",\n"
             + OrloClass.toString() + ",\n"
             + JSON.stringify (String (hostDescription ?? "")) + ");\n";
}

function sumAudioChannels (endpoints, purpose)
{
    let total = 0;

    for (const endpoint of endpoints)
        if (endpoint.purpose === purpose)
            total += endpoint.numAudioChannels ?? 0;

    return total;
}

//==============================================================================
export class AudioWorkletPatchConnection extends PatchConnection
{
    constructor (manifest)
    {
        super();

        this.manifest = manifest;
        this.cachedState = Object.create (null);
        this.audioContext = undefined;
        this.rootResourcePath = undefined;
        this.inputEndpoints = [];
        this.outputEndpoints = [];
        this.audioNode = undefined;
    }

    /** Sets up the worklet and its node. Rejects with the worklet's error text
     *  when the processor can't set the patch up.
     */
    async initialise ({ OrloClass,
                        audioContext,
                        workletName,
                        hostDescription,
                        sessionID,
                        initialValueOverrides,
                        rootResourcePath })
    {
        this.audioContext = audioContext;

        if (rootResourcePath)
        {
            this.rootResourcePath = rootResourcePath.toString();

            if (! this.rootResourcePath.endsWith ("/"))
                this.rootResourcePath += "/";
        }
        else
        {
            // The folder that holds "orlo_api".
            this.rootResourcePath = new URL ("../", import.meta.url).href;
        }

        const moduleText = getWorkletModuleText (workletName, OrloClass, hostDescription);
        await audioContext.audioWorklet.addModule ("data:text/javascript;charset=utf-8," + encodeURIComponent (moduleText));

        this.inputEndpoints = OrloClass.prototype.getInputEndpoints();
        this.outputEndpoints = OrloClass.prototype.getOutputEndpoints();

        const numInputChannels = sumAudioChannels (this.inputEndpoints, "audio in");
        const numOutputChannels = sumAudioChannels (this.outputEndpoints, "audio out");

        const nodeOptions = {
            numberOfInputs: numInputChannels > 0 ? 1 : 0,
            numberOfOutputs: numOutputChannels > 0 ? 1 : 0,
            channelCountMode: "explicit",
            outputChannelCount: numOutputChannels > 0 ? [numOutputChannels] : [],
            processorOptions: { sessionID, initialValueOverrides },
        };

        if (numInputChannels > 0)
            nodeOptions.channelCount = numInputChannels;

        const node = new AudioWorkletNode (audioContext, workletName, nodeOptions);

        await new Promise ((resolve, reject) =>
        {
            node.port.onmessage = (e) =>
            {
                if (e.data?.type === "initialised")
                    resolve();
                else if (typeof e.data === "string")
                    reject (new Error (e.data));
            };

            node.port.start();
        });

        this.audioNode = node;

        node.port.onmessage = (e) =>
        {
            if (e.data?.type !== "patch")
                return;

            let msg = e.data.payload;

            if (msg?.type === "status")
                msg = { ...msg, message: { manifest: this.manifest, ...msg.message } };

            this.deliverMessageFromServer (msg);
        };

        if (this.manifest?.worker?.length > 0)
        {
            const worker = await import (this.getResourceAddress (this.manifest.worker));
            await worker.default (this);
        }
    }

    /** Connects all MIDI inputs to the patch's first MIDI input endpoint, the
     *  default audio input to the node when the patch has an audio input, and
     *  the node to the context's output. Failures to open audio or MIDI are
     *  console warnings only.
     */
    async connectDefaultAudioAndMIDI (audioContext)
    {
        if (! this.audioNode)
            throw new Error ("AudioWorkletPatchConnection.initialise() must have been successfully completed before calling connectDefaultAudioAndMIDI()");

        const pending = [];
        const midiEndpoint = this.inputEndpoints.find ((e) => e.purpose === "midi in");

        if (midiEndpoint)
            pending.push (connectToAllMIDIInputs ((bytes) =>
                this.sendMIDIInputEvent (midiEndpoint.endpointID, ((bytes[0] ?? 0) << 16) | ((bytes[1] ?? 0) << 8) | (bytes[2] ?? 0))));

        if (this.inputEndpoints.some ((e) => e.purpose === "audio in"))
            pending.push (connectDefaultAudioInput (audioContext, this.audioNode));

        this.audioNode.connect (audioContext.destination);
        await Promise.all (pending);
    }

    sendMessageToServer (msg)
    {
        this.audioNode?.port.postMessage ({ type: "patch", payload: msg });
    }

    //==============================================================================
    // Stored state, kept in the page

    requestStoredStateValue (key)
    {
        this.dispatchEvent ("state_key_value", { key, value: this.cachedState[key] });
    }

    sendStoredStateValue (key, newValue)
    {
        // Loose comparison on purpose: null and undefined count as the same.
        if (newValue != this.cachedState[key])
        {
            if (newValue === undefined || newValue === null)
            {
                delete this.cachedState[key];
            }
            else
            {
                this.cachedState[key] = newValue;
                this.dispatchEvent ("state_key_value", { key, value: newValue });
            }
        }
    }

    sendFullStoredState (fullState)
    {
        const values = fullState?.values ?? {};

        for (const key of Object.keys (this.cachedState))
            if (! Object.hasOwn (values, key))
                delete this.cachedState[key];

        for (const [key, value] of Object.entries (values))
            this.sendStoredStateValue (key, value);

        this.sendMessageToServer ({ type: "send_full_state", value: fullState });
    }

    requestFullStoredState (callback)
    {
        const replyType = "fullstate_response_" + makeRandomReplySuffix();

        this.addSingleUseListener (replyType, (reply) => callback?.({ values: { ...this.cachedState }, ...reply }));
        this.sendMessageToServer ({ type: "req_full_state", replyType });
    }

    //==============================================================================
    // Resources

    /** The root resource path followed by the path (a leading "/" is dropped,
     *  so the path stays inside the root).
     */
    getResourceAddress (path)
    {
        return this.rootResourcePath + (path.startsWith ("/") ? path.substring (1) : path);
    }

    async readResource (path)
    {
        return fetch (this.getResourceAddress (path));
    }

    /** Fetches and decodes an audio file: { frames: [[sample per channel], ...], sampleRate }. */
    async readResourceAsAudioData (path)
    {
        const response = await this.readResource (path);

        if (! response.ok)
            throw new Error (`Could not read "${path}": ${response.status} ${response.statusText}`);

        const buffer = await this.audioContext.decodeAudioData (await response.arrayBuffer());
        const channels = [];

        for (let c = 0; c < buffer.numberOfChannels; ++c)
            channels.push (buffer.getChannelData (c));

        const frames = new Array (buffer.length);

        for (let i = 0; i < buffer.length; ++i)
            frames[i] = channels.map ((data) => data[i]);

        return { frames, sampleRate: buffer.sampleRate };
    }
}

//==============================================================================
async function connectDefaultAudioInput (audioContext, node)
{
    try
    {
        const stream = await navigator.mediaDevices.getUserMedia ({
            audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false }
        });

        audioContext.createMediaStreamSource (stream).connect (node);
    }
    catch (e)
    {
        console.warn ("Could not open audio input");
    }
}

async function connectToAllMIDIInputs (onMessage)
{
    try
    {
        if (! navigator.requestMIDIAccess)
            throw new Error ("Web MIDI API not supported.");

        const access = await navigator.requestMIDIAccess ({ sysex: true, software: true });

        for (const input of access.inputs.values())
            input.onmidimessage = (e) => onMessage (e.data);
    }
    catch (e)
    {
        console.warn (`Could not open MIDI devices: ${e}`);
    }
}
