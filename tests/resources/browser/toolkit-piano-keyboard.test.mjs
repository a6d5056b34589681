// The piano keyboard element in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { openModulePage } from "./toolkit-helpers.mjs";

let browser, modules;

before (async () =>
{
    browser = await launchBrowser();
    modules = await openModulePage (browser);

    // One keyboard with the defaults, recording the notes it plays.
    await modules.page.evaluate (async () =>
    {
        const { default: PianoKeyboard } = await import ("/orlo_api/orlo-piano-keyboard.js");
        customElements.define ("test-piano-keyboard", PianoKeyboard);

        window.PianoKeyboard = PianoKeyboard;
        window.played = [];
        window.keyboard = new PianoKeyboard();
        keyboard.style.height = "100px";
        keyboard.addEventListener ("note-down", (e) => played.push (["down", e.detail.note]));
        keyboard.addEventListener ("note-up", (e) => played.push (["up", e.detail.note]));
        document.body.appendChild (keyboard);
    });
});

after (async () => { await modules?.close(); await browser?.close(); });

const takePlayed = () => modules.page.evaluate (() => window.played.splice (0));

test ("the default keyboard: 61 keys from note 36, at most 721 pixels wide, C keys labelled", async () =>
{
    const layout = await modules.page.evaluate (() =>
    {
        const keys = [...keyboard.shadowRoot.querySelectorAll (".note")];
        return {
            count: keys.length,
            first: keys[0].id,
            maxWidth: keyboard.style.maxWidth,
            holderWidth: keyboard.shadowRoot.querySelector (".note-holder").style.width,
            labels: keys.filter ((k) => k.textContent !== "").map ((k) => k.textContent),
            lastIsNatural: keyboard.shadowRoot.querySelector ("#note96").className,
            cSharp: keyboard.shadowRoot.querySelector ("#note37").style.left,
            accidentalsLast: keys.findIndex ((k) => k.classList.contains ("accidental-note")) === 36,
            config: keyboard.config,
        };
    });

    assert.deepEqual (layout, {
        count: 61, first: "note36", maxWidth: "721px", holderWidth: "721px",
        labels: ["C1", "C2", "C3", "C4", "C5", "C6"],
        lastIsNatural: "natural-note note",
        cSharp: "13.25px",
        accidentalsLast: true,
        config: { rootNote: 36, noteCount: 61, keymap: "KeyA KeyW KeyS KeyE KeyD KeyF KeyT KeyG KeyY KeyH KeyU KeyJ KeyK KeyO KeyL KeyP Semicolon" },
    });
});

test ("computer keys play the mapped notes once per press; modifiers silence them; losing the focus ends every note", async () =>
{
    const { page } = modules;
    await page.locator ("test-piano-keyboard .note-holder").focus();
    await takePlayed();

    await page.keyboard.down ("KeyA");
    await page.keyboard.down ("KeyA");      // a repeat plays nothing more
    await page.keyboard.up ("KeyA");
    await page.keyboard.press ("Semicolon");
    assert.deepEqual (await takePlayed(), [["down", 60], ["up", 60], ["down", 76], ["up", 76]]);

    await page.keyboard.down ("Shift");
    await page.keyboard.press ("KeyA");
    await page.keyboard.up ("Shift");
    await page.keyboard.press ("KeyZ");
    assert.deepEqual (await takePlayed(), [], "Shift+A and an unmapped key play nothing");

    await page.keyboard.down ("KeyS");
    assert.equal (await page.evaluate (() => keyboard.shadowRoot.querySelector ("#note62").classList.contains ("active")), true);
    await page.evaluate (() => document.activeElement.blur());
    assert.deepEqual (await takePlayed(), [["down", 62], ["up", 62]]);
    assert.equal (await page.evaluate (() => keyboard.shadowRoot.querySelector ("#note62").classList.contains ("active")), false);
    await page.keyboard.up ("KeyS");
    assert.deepEqual (await takePlayed(), []);
});

test ("pressing and releasing a key on the screen plays it once; sliding plays each key in turn", async () =>
{
    const { page } = modules;
    const centre = async (note) =>
    {
        const box = await page.locator (`test-piano-keyboard #note${note}`).boundingBox();
        return [box.x + box.width / 2, box.y + box.height * 0.85];
    };

    await takePlayed();
    const [x1, y1] = await centre (48);
    await page.mouse.move (x1, y1);
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual (await takePlayed(), [["down", 48], ["up", 48]]);

    const [x2, y2] = await centre (50);
    await page.mouse.move (x1, y1);
    await page.mouse.down();
    await page.mouse.move (x2, y2, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual (await takePlayed(), [["down", 48], ["up", 48], ["down", 50], ["up", 50]]);
});

test ("attached to a connection, notes go out as packed MIDI and MIDI that comes in lights the keys", async () =>
{
    const result = await modules.page.evaluate (async () =>
    {
        const { PatchConnection } = await import ("/orlo_api/orlo-patch-connection.js");

        class Recording extends PatchConnection
        {
            constructor() { super(); this.sent = []; }
            sendMessageToServer (m) { this.sent.push (m); }
        }

        const connection = new Recording();
        const k = new PianoKeyboard();
        document.body.appendChild (k);
        k.attachToPatchConnection (connection, "midiIn");
        k.attachToPatchConnection (connection, "midiIn");   // attaching again replaces the first attachment

        k.sendNoteOn (60);
        k.sendNoteOff (60);

        const listener = connection.sent.filter ((m) => m.type === "add_endpoint_listener").at (-1);
        connection.deliverMessageFromServer ({ type: listener.replyType, message: { message: 0x904000 | 0x40 } });
        const litAfterOn = k.shadowRoot.querySelector ("#note64").classList.contains ("active");
        connection.deliverMessageFromServer ({ type: listener.replyType, message: { message: 0x804000 } });
        const litAfterOff = k.shadowRoot.querySelector ("#note64").classList.contains ("active");

        k.detachPatchConnection (connection);
        k.sendNoteOn (61);
        k.remove();

        return { sent: connection.sent, litAfterOn, litAfterOff };
    });

    const types = result.sent.map ((m) => m.type);
    assert.deepEqual (types, ["add_endpoint_listener", "remove_endpoint_listener", "add_endpoint_listener",
                              "send_value", "send_value", "remove_endpoint_listener"]);
    assert.deepEqual (result.sent.filter ((m) => m.type === "send_value"), [
        { type: "send_value", id: "midiIn", value: { message: 0x903c64 } },
        { type: "send_value", id: "midiIn", value: { message: 0x803c64 } },
    ]);
    assert.equal (result.litAfterOn, true);
    assert.equal (result.litAfterOff, false);
});
