//
// ServerSession: the client side of a session with a patch server.
//
// The class does not know how messages travel. A transport subclass supplies
// sendMessageToServer (message), calls handleSessionConnection() when the
// connection to the server is made, and handleMessageFromServer (msg) with
// each message from the server. The session hands out ServerPatchConnection
// objects, which speak the patch's view message protocol through it.
//
// Everything runs on the page's script thread. dispose() must be called to
// stop the session's connection check.
//

import { PatchConnection, makeRandomReplySuffix } from "./orlo-patch-connection.js";
import { EventListenerList } from "./orlo-event-listener-list.js";

const connectionCheckIntervalMs = 2000;
const serverSilenceLimitMs = 10000;
const defaultCPUFramesPerUpdate = 15000;

function makeDisconnectedStatus()
{
    return { connected: false, loaded: false };
}

//==============================================================================
/** A patch connection whose messages go through a ServerSession. */
export class ServerPatchConnection extends PatchConnection
{
    constructor (session)
    {
        super();

        this.session = session;
        this.manifest = session.status?.manifest;
        session.activePatchConnections.add (this);
    }

    /** Leaves the session; nothing is sent through this connection afterwards. */
    dispose()
    {
        this.session?.activePatchConnections.delete (this);
        this.session = undefined;
    }

    sendMessageToServer (message)
    {
        this.session?.sendMessageToServer (message);
    }

    /** The server's HTTP root followed by the path (without its leading "/"),
     *  or undefined when the server gives no such address.
     */
    getResourceAddress (path)
    {
        const root = this.session?.status?.httpRootURL;

        if (! root)
            return undefined;

        return root + (path.startsWith ("/") ? path.substring (1) : path);
    }
}

//==============================================================================
export class ServerSession extends EventListenerList
{
    /** sessionID: a unique text, safe as an identifier or file name. */
    constructor (sessionID)
    {
        super();

        this.sessionID = sessionID;
        this.activePatchConnections = new Set();
        this.status = makeDisconnectedStatus();
        this.lastServerMessageTime = Date.now();
        this.currentPatchLocation = undefined;
        this.files = new Map();
        this.cpuFramesPerUpdate = 0;
        this.checkForServerTimer = setInterval (() => this.checkServerIsStillThere(), connectionCheckIntervalMs);
    }

    /** Stops the connection check; the status goes back to not connected. */
    dispose()
    {
        if (this.checkForServerTimer !== undefined)
        {
            clearInterval (this.checkForServerTimer);
            this.checkForServerTimer = undefined;
        }

        this.status = makeDisconnectedStatus();
    }

    //==============================================================================
    // Session status

    /** Listeners receive each new session status object. */
    addStatusListener (listener)                { this.addEventListener ("session_status", listener); }
    removeStatusListener (listener)             { this.removeEventListener ("session_status", listener); }

    requestSessionStatus()                      { this.sendMessageToServer ({ type: "req_session_status" }); }
    getCurrentStatus()                          { return this.status; }

    //==============================================================================
    // Patches

    /** Asks the server to load a patch file. If the server has not connected
     *  yet, the request is sent again once it does.
     */
    loadPatch (patchFileToLoad)
    {
        this.currentPatchLocation = patchFileToLoad;
        this.sendMessageToServer ({ type: "load_patch", file: patchFileToLoad });
    }

    /** Resolves to the server's list of patch manifests. */
    requestAvailablePatchList()                 { return this.sendMessageWithReply ({ type: "req_patchlist" }); }

    /** A new connection to the session's patch; call its dispose() when done. */
    createPatchConnection()                     { return new ServerPatchConnection (this); }

    //==============================================================================
    // Audio input and devices

    /** With file data (an ArrayBuffer or typed array), plays it into the audio
     *  input endpoint; without, uses the live input, muted or not.
     */
    setAudioInputSource (endpointID, shouldMute, fileDataToPlay)
    {
        const filename = "_audio_source_" + endpointID;

        if (fileDataToPlay)
        {
            this.registerFile (filename, {
                size: fileDataToPlay.byteLength,
                read: (start, length) => new Blob ([fileDataToPlay.slice (start, start + length)]),
            });

            this.sendMessageToServer ({ type: "set_custom_audio_input", endpoint: endpointID, file: filename });
        }
        else
        {
            this.removeFile (filename);
            this.sendMessageToServer ({ type: "set_custom_audio_input", endpoint: endpointID, mute: !! shouldMute });
        }
    }

    addAudioInputModeListener (endpointID, listener)    { this.addEventListener ("audio_input_mode_" + endpointID, listener); }
    removeAudioInputModeListener (endpointID, listener) { this.removeEventListener ("audio_input_mode_" + endpointID, listener); }
    requestAudioInputMode (endpointID)          { this.sendMessageToServer ({ type: "req_audio_input_mode", endpoint: endpointID }); }

    setAudioPlaybackActive (shouldBeActive)     { this.sendMessageToServer ({ type: "set_audio_playback_active", active: shouldBeActive }); }
    setAudioDeviceProperties (newProperties)    { this.sendMessageToServer ({ type: "set_audio_device_props", properties: newProperties }); }

    addAudioDevicePropertiesListener (listener)     { this.addEventListener ("audio_device_properties", listener); }
    removeAudioDevicePropertiesListener (listener)  { this.removeEventListener ("audio_device_properties", listener); }
    requestAudioDeviceProperties()              { this.sendMessageToServer ({ type: "req_audio_device_props" }); }

    //==============================================================================
    // Code generation, file changes, CPU, infinite loops

    /** Resolves to the server's generated code of the given type. */
    requestGeneratedCode (codeType, extraOptions)
    {
        return this.sendMessageWithReply ({ type: "req_codegen", codeType, options: extraOptions });
    }

    addFileChangeListener (listener)            { this.addEventListener ("patch_source_changed", listener); }
    removeFileChangeListener (listener)         { this.removeEventListener ("patch_source_changed", listener); }

    addCPUListener (listener)
    {
        this.addEventListener ("cpu_info", listener);
        this.updateCPULevelUpdateRate();
    }

    removeCPUListener (listener)
    {
        this.removeEventListener ("cpu_info", listener);
        this.updateCPULevelUpdateRate();
    }

    setCPULevelUpdateRate (framesPerUpdate)
    {
        this.cpuFramesPerUpdate = framesPerUpdate;
        this.updateCPULevelUpdateRate();
    }

    addInfiniteLoopListener (listener)          { this.addEventListener ("infinite_loop_detected", listener); }
    removeInfiniteLoopListener (listener)       { this.removeEventListener ("infinite_loop_detected", listener); }

    //==============================================================================
    // Virtual files that the server may read

    /** contentProvider: { size (bytes), read (start, length) → Blob }. */
    registerFile (filename, contentProvider)
    {
        this.files.set (filename, contentProvider);
        this.sendMessageToServer ({ type: "register_file", filename, size: contentProvider.size });
    }

    removeFile (filename)
    {
        this.sendMessageToServer ({ type: "remove_file", filename });
        this.files.delete (filename);
    }

    //==============================================================================
    // Called by the transport

    /** The connection to the server has been made. */
    handleSessionConnection()
    {
        if (! this.status.connected)
        {
            this.requestSessionStatus();
            this.requestAudioDeviceProperties();

            if (this.currentPatchLocation)
            {
                this.sendMessageToServer ({ type: "load_patch", file: this.currentPatchLocation });
                this.currentPatchLocation = undefined;
            }
        }
    }

    /** One message from the server ({ type, message }). */
    handleMessageFromServer (msg)
    {
        this.lastServerMessageTime = Date.now();

        const type = msg?.type;
        const content = msg?.message;

        if (typeof type !== "string")
            return;

        switch (type)
        {
            case "cpu_info":
            case "audio_device_properties":
            case "patch_source_changed":
            case "infinite_loop_detected":
                this.dispatchEvent (type, content);
                break;

            case "session_status":
                this.setNewStatus ({ ...(content ?? {}), connected: true });
                this.updateCPULevelUpdateRate();
                break;

            case "req_file_read":
                this.handleFileReadRequest (content);
                break;

            case "ping":
                this.sendMessageToServer ({ type: "ping" });
                break;

            default:
                if (type.startsWith ("audio_input_mode_") || type.startsWith ("reply_"))
                {
                    this.dispatchEvent (type, content);
                }
                else
                {
                    for (const connection of [...this.activePatchConnections])
                        connection.deliverMessageFromServer (msg);
                }

                break;
        }
    }

    //==============================================================================
    // private

    setNewStatus (newStatus)
    {
        this.status = newStatus;
        this.dispatchEvent ("session_status", newStatus);
    }

    checkServerIsStillThere()
    {
        if (Date.now() > this.lastServerMessageTime + serverSilenceLimitMs)
            this.setNewStatus ({ connected: false, loaded: false, status: "Cannot connect to the Orlo server" });
    }

    updateCPULevelUpdateRate()
    {
        const rate = this.getNumListenersForType ("cpu_info") > 0 ? (this.cpuFramesPerUpdate || defaultCPUFramesPerUpdate) : 0;
        this.sendMessageToServer ({ type: "set_cpu_info_rate", framesPerCallback: rate });
    }

    sendMessageWithReply (message)
    {
        return new Promise ((resolve) =>
        {
            const replyType = "reply_" + message.type + "_" + makeRandomReplySuffix();
            this.addSingleUseListener (replyType, resolve);
            this.sendMessageToServer ({ ...message, replyType });
        });
    }

    async handleFileReadRequest (request)
    {
        const file = this.files.get (request?.file);

        if (! file || request.offset === null || request.offset === undefined || request.size === 0)
            return;

        const blob = file.read (request.offset, request.size);
        const data = bytesToBase64 (new Uint8Array (await blob.arrayBuffer()));

        if (data.length > 0)
            this.sendMessageToServer ({ type: "file_content", file: request.file, data, start: request.offset });
    }
}

function bytesToBase64 (bytes)
{
    let binary = "";
    const chunkSize = 0x8000;

    for (let i = 0; i < bytes.length; i += chunkSize)
        binary += String.fromCharCode (...bytes.subarray (i, i + chunkSize));

    return btoa (binary);
}
