import { test } from "node:test";
import assert from "node:assert/strict";
import { ServerSession } from "../../../resources/orlo_api/orlo-server-session.js";

class RecordingSession extends ServerSession
{
    constructor()               { super ("session-1"); this.sent = []; }
    sendMessageToServer (m)     { this.sent.push (m); }
    sentOfType (type)           { return this.sent.filter ((m) => m.type === type); }
}

function withSession (body)
{
    return async (t) =>
    {
        const session = new RecordingSession();

        try     { await body (session, t); }
        finally { session.dispose(); }
    };
}

test ("the CPU report rate follows the listeners and the chosen rate", withSession ((session) =>
{
    const rates = () => session.sentOfType ("set_cpu_info_rate").map ((m) => m.framesPerCallback);
    const listener = () => {};

    session.handleMessageFromServer ({ type: "session_status", message: { loaded: true } });
    assert.deepEqual (rates(), [0]);

    session.addCPUListener (listener);
    assert.deepEqual (rates(), [0, 15000]);

    session.setCPULevelUpdateRate (2048);
    session.handleMessageFromServer ({ type: "session_status", message: {} });
    session.removeCPUListener (listener);
    assert.deepEqual (rates(), [0, 15000, 2048, 2048, 0]);
}));

test ("a patch asked for before the server connects is asked for again, once", withSession ((session) =>
{
    session.loadPatch ("a/b.orlopatch");
    session.handleSessionConnection();

    assert.deepEqual (session.sent.map ((m) => m.type), ["load_patch", "req_session_status", "req_audio_device_props", "load_patch"]);
    assert.deepEqual (session.sent[3], { type: "load_patch", file: "a/b.orlopatch" });

    session.handleSessionConnection();
    assert.equal (session.sentOfType ("load_patch").length, 2);

    // Once connected, a new connection event asks for nothing.
    session.handleMessageFromServer ({ type: "session_status", message: {} });
    const count = session.sent.length;
    session.handleSessionConnection();
    assert.equal (session.sent.length, count);
}));

test ("requests with replies settle once; later replies reach no one", withSession (async (session) =>
{
    const pending = session.requestAvailablePatchList();
    const request = session.sent[0];
    assert.equal (request.type, "req_patchlist");
    assert.match (request.replyType, /^reply_req_patchlist_(0|[1-9][0-9]{0,7})$/);

    session.handleMessageFromServer ({ type: request.replyType, message: [{ name: "p" }] });
    session.handleMessageFromServer ({ type: request.replyType, message: "late" });
    assert.deepEqual (await pending, [{ name: "p" }]);
    assert.equal (session.getNumListenersForType (request.replyType), 0);

    const code = session.requestGeneratedCode ("cpp", { x: 1 });
    const codeRequest = session.sent[1];
    assert.deepEqual ({ ...codeRequest, replyType: undefined }, { type: "req_codegen", codeType: "cpp", options: { x: 1 }, replyType: undefined });
    session.handleMessageFromServer ({ type: codeRequest.replyType, message: { code: "..." } });
    assert.deepEqual (await code, { code: "..." });
}));

test ("server messages are routed to session listeners or to the patch connections", withSession ((session) =>
{
    const seen = [];
    session.addEventListener ("cpu_info", (m) => seen.push (["cpu", m]));
    session.addAudioInputModeListener ("in", (m) => seen.push (["mode", m]));
    session.addStatusListener ((s) => seen.push (["status", s]));

    session.handleMessageFromServer ({ type: "session_status", message: { manifest: { name: "P" }, httpRootURL: "http://h/root/" } });
    const connection = session.createPatchConnection();
    const other = session.createPatchConnection();
    other.dispose();

    const delivered = [];
    connection.addParameterListener ("gain", (v) => delivered.push (v));
    other.addParameterListener ("gain", (v) => delivered.push ("disposed " + v));

    session.handleMessageFromServer ({ type: "cpu_info", message: { level: 0.5 } });
    session.handleMessageFromServer ({ type: "audio_input_mode_in", message: "file" });
    session.handleMessageFromServer ({ type: "param_value", message: { endpointID: "gain", value: 2 } });
    session.handleMessageFromServer ({ type: "ping" });

    assert.deepEqual (seen, [
        ["status", { manifest: { name: "P" }, httpRootURL: "http://h/root/", connected: true }],
        ["cpu", { level: 0.5 }],
        ["mode", "file"],
    ]);
    assert.deepEqual (delivered, [2]);
    assert.deepEqual (session.sent.at (-1), { type: "ping" });

    assert.deepEqual (connection.manifest, { name: "P" });
    assert.equal (connection.getResourceAddress ("/img/a.png"), "http://h/root/img/a.png");
    assert.equal (connection.getResourceAddress ("img/a.png"), "http://h/root/img/a.png");

    const count = session.sent.length;
    other.requestStatusUpdate();
    assert.equal (session.sent.length, count, "a disposed connection sends nothing");
    connection.requestStatusUpdate();
    assert.deepEqual (session.sent.at (-1), { type: "req_status" });
}));

test ("file reads: the requested range is sent as base64; unknown files, null offsets and empty sizes are ignored", withSession (async (session) =>
{
    const bytes = new TextEncoder().encode ("Hello, server!");
    session.setAudioInputSource ("audioIn", false, bytes);
    assert.deepEqual (session.sent.slice (0, 2), [
        { type: "register_file", filename: "_audio_source_audioIn", size: 14 },
        { type: "set_custom_audio_input", endpoint: "audioIn", file: "_audio_source_audioIn" },
    ]);

    const read = async (request) =>
    {
        const before = session.sent.length;
        session.handleMessageFromServer ({ type: "req_file_read", message: request });
        await new Promise ((resolve) => setTimeout (resolve, 10));
        return session.sent.slice (before);
    };

    assert.deepEqual (await read ({ file: "_audio_source_audioIn", offset: 7, size: 6 }),
                      [{ type: "file_content", file: "_audio_source_audioIn", data: btoa ("server"), start: 7 }]);
    assert.deepEqual (await read ({ file: "missing", offset: 0, size: 4 }), []);
    assert.deepEqual (await read ({ file: "_audio_source_audioIn", offset: null, size: 4 }), []);
    assert.deepEqual (await read ({ file: "_audio_source_audioIn", offset: 0, size: 0 }), []);
    assert.deepEqual (await read ({ file: "_audio_source_audioIn", offset: 14, size: 4 }), [], "an empty range sends nothing");

    session.setAudioInputSource ("audioIn", true);
    assert.deepEqual (session.sent.slice (-2), [
        { type: "remove_file", filename: "_audio_source_audioIn" },
        { type: "set_custom_audio_input", endpoint: "audioIn", mute: true },
    ]);
    assert.equal (session.files.size, 0);
}));

test ("a server that stays silent for over ten seconds turns the status to not connected", (t) =>
{
    t.mock.timers.enable ({ apis: ["setInterval", "Date"], now: 1000000 });
    const session = new RecordingSession();

    try
    {
        const statuses = [];
        session.addStatusListener ((s) => statuses.push (s));
        session.handleMessageFromServer ({ type: "session_status", message: { loaded: true } });

        t.mock.timers.tick (10000);
        assert.equal (statuses.length, 1, "ten seconds of silence are still fine");

        t.mock.timers.tick (2000);
        assert.deepEqual (statuses.at (-1), { connected: false, loaded: false, status: "Cannot connect to the Orlo server" });
        assert.equal (session.getCurrentStatus().connected, false);

        t.mock.timers.tick (2000);
        assert.equal (statuses.length, 3, "raised again while the silence lasts");

        session.dispose();
        t.mock.timers.tick (10000);
        assert.equal (statuses.length, 3, "no checks after dispose");
    }
    finally
    {
        session.dispose();
    }
});
