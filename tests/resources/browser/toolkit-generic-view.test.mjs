// The generic patch view and its parameter controls, in headless Chromium,
// shown by the root page for a manifest that names no view module.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openEditor, FakePatch } from "./harness.mjs";
import { until } from "./toolkit-helpers.mjs";

let browser;
before (async () => { browser = await launchBrowser(); });
after (async () => { await browser?.close(); });

const param = (endpointID, annotation, extra = {}) => ({ endpointID, endpointType: "event", purpose: "parameter", annotation, ...extra });

const details = {
    inputs: [
        { endpointID: "in", endpointType: "stream", purpose: "audio in", numAudioChannels: 2 },
        param ("gain", { name: "Gain <b>loud</b>", min: -24, max: 24, init: 0, unit: "dB" }),
        param ("mix", { min: 0, max: 1, mid: 0.25, init: 0.5 }),
        param ("enabled", { boolean: true, init: 1 }, { endpointType: "value", name: "Enabled" }),
        param ("mode", { text: "<b>A</b>|B|C" }),
        param ("secret", { hidden: true }),
        param ("knee", { name: "Knee", min: -16, max: 0, init: 0 }),
        { endpointID: "trigger", endpointType: "event", purpose: "event" },
    ],
    outputs: [],
};

async function openGenericView (manifest = { name: "<i>Generic</i>" })
{
    const patch = new FakePatch ({ manifest, details });
    const editor = await openEditor (browser, { patch, waitForView: false, viewport: { width: 800, height: 600 },
                                                serverOptions: { useFallbackRootPage: false } });
    await editor.page.waitForSelector ("orlo-generic-patch-view", { state: "attached" });
    await until (() => editor.page.locator ("orlo-labelled-control-holder").count().then ((n) => n === 5), { what: "the controls" });
    await patch.settle();
    return editor;
}

const knob = (page, id) => page.locator ("orlo-labelled-control-holder").filter ({ has: page.locator (".labelled-control-name", { hasText: id }) }).locator ("orlo-knob-control");

test ("the generic view titles itself with the patch's name as text and makes one control per visible parameter", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page, patch } = editor;

        const title = page.locator ("orlo-generic-patch-title");
        assert.equal (await title.textContent(), "<i>Generic</i>");
        assert.equal (await page.locator ("orlo-generic-patch-title i").count(), 0);
        await until (() => editor.server.requests.includes ("/orlo_api/assets/orlo-logo.svg"), { what: "the logo beside the module" });

        const controls = await page.locator ("orlo-labelled-control-holder").evaluateAll ((holders) => holders.map ((h) => [
            h.querySelector (".labelled-control-name").textContent,
            h.querySelector (".labelled-control-centered-control > *").tagName.toLowerCase()]));

        assert.deepEqual (controls, [
            ["Gain <b>loud</b>", "orlo-knob-control"],
            ["mix",              "orlo-knob-control"],
            ["Enabled",          "orlo-switch-control"],
            ["mode",             "orlo-options-control"],
            ["Knee",             "orlo-knob-control"],
        ]);

        const options = await page.locator ("orlo-options-control option").evaluateAll ((o) => o.map ((e) => [e.textContent, e.childElementCount]));
        assert.deepEqual (options, [["<b>A</b>", 0], ["B", 0], ["C", 0]]);

        // Each shown control asks for its value twice: once for the holder and once for the control.
        const requests = patch.messages ("req_param_value").map ((m) => m.id);
        for (const id of ["gain", "mix", "enabled", "mode", "knee"])
            assert.equal (requests.filter ((r) => r === id).length, 2, id);
        assert.equal (requests.includes ("secret"), false);

        // Value text of the labelled holder, from the child's display value.
        const values = await page.locator (".labelled-control-value").allTextContents();
        assert.deepEqual (values, ["0.00 dB", "0.50 ", "On", "<b>A</b>", "0.00 "]);
        assert.deepEqual (editor.pageErrors, []);
    }
    finally { await editor.close(); }
});

test ("a status without a name titles the view \"Orlo\", and every status rebuilds the controls", async () =>
{
    const editor = await openGenericView ({});
    try
    {
        const { page, patch } = editor;
        assert.equal (await page.locator ("orlo-generic-patch-title").textContent(), "Orlo");

        await patch.sendStatus ({ manifest: { name: "" }, details: { inputs: [details.inputs[1]] } });
        await patch.settle();
        assert.equal (await page.locator ("orlo-generic-patch-title").textContent(), "");
        assert.equal (await page.locator ("orlo-labelled-control-holder").count(), 1);

        await patch.sendStatus ({ manifest: { name: "No details" }, details: undefined });
        await patch.settle();
        assert.equal (await page.locator ("orlo-labelled-control-holder").count(), 0);
        assert.equal (await page.locator ("orlo-generic-patch-title").textContent(), "No details");
    }
    finally { await editor.close(); }
});

test ("knob tracks: bipolar from the top, unipolar along the arc, a range ending at 0 ends there", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page } = editor;
        const track = async (id) => knob (page, id).locator (".knob-track-value").evaluate ((p) =>
            [p.getAttribute ("d"), Number (p.getAttribute ("stroke-dasharray")), Number (p.getAttribute ("stroke-dashoffset"))]);

        assert.deepEqual (await track ("Gain"), ["M50.01,10 A 40 40 0 1 1 50 10", 251.5, 251.5]);
        assert.deepEqual (await track ("Knee"), ["M20,76 A 40 40 0 1 1 80 76", 184, 0], "0 dB is the end of the knee's arc");

        const dial = await knob (page, "Knee").locator (".knob-dial").evaluate ((d) => d.style.transform);
        assert.equal (dial, "translate(-50%, -50%) rotate(132deg)");

        const mid = await knob (page, "mix").locator (".knob-dial").evaluate ((d) => d.style.transform);
        // With mid 0.25 the curve is value = n², so 0.5 sits at n = √0.5: -132 + 264 × 0.7071 = 54.68 degrees.
        assert.match (mid, /rotate\(54\.67\d*deg\)/);
    }
    finally { await editor.close(); }
});

test ("dragging a knob sends values inside one gesture: 1.5 degrees per pixel, 0.25 with Shift, never past the end", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page, patch } = editor;
        const gain = knob (page, "Gain");
        const box = await gain.boundingBox();
        const x = box.x + box.width / 2, y = box.y + box.height / 2;
        const toValue = (rotation) => -24 + 48 * (rotation + 132) / 264;

        patch.clearReceived();
        await page.mouse.move (x, y);
        await page.mouse.down();
        await page.mouse.move (x, y - 10);
        await page.keyboard.down ("Shift");
        await page.mouse.move (x, y - 20);
        await page.keyboard.up ("Shift");
        await page.mouse.move (x, y - 300);
        await page.mouse.up();
        await until (() => patch.received.some ((m) => m.type === "send_gesture_end"), { what: "the gesture end" });

        const sent = patch.messages().filter ((m) => m.id === "gain" && m.type !== "req_param_value");
        assert.equal (sent[0].type, "send_gesture_start");
        assert.equal (sent.at (-1).type, "send_gesture_end");
        assert.equal (sent.filter ((m) => m.type.startsWith ("send_gesture")).length, 2);

        const values = sent.filter ((m) => m.type === "send_value").map ((m) => m.value);
        assert.equal (values.length, 3);
        assert.ok (Math.abs (values[0] - toValue (15)) < 1e-9, "10 px up: " + values[0]);
        assert.ok (Math.abs (values[1] - toValue (17.5)) < 1e-9, "10 px more with Shift: " + values[1]);
        assert.equal (values[2], 24, "held at the end of the travel");

        // The knob shows the patch's answer, not its own drag.
        await patch.settle();
        assert.equal (await gain.locator (".knob-dial").evaluate ((d) => d.style.transform), "translate(-50%, -50%) rotate(132deg)");
    }
    finally { await editor.close(); }
});

test ("a double click returns a knob to its default value inside a gesture", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page, patch } = editor;
        await patch.setParameterFromHost ("mix", 0.9);
        await patch.settle();
        patch.clearReceived();

        await knob (page, "mix").dblclick();
        await until (() => patch.received.some ((m) => m.type === "send_gesture_end" && m.id === "mix"), { what: "the reset's gesture end" });
        await patch.idle();

        const sent = patch.messages().filter ((m) => m.id === "mix" && m.type !== "req_param_value");
        assert.deepEqual (sent.slice (-3), [
            { type: "send_gesture_start", id: "mix" },
            { type: "send_value", id: "mix", value: 0.5 },
            { type: "send_gesture_end", id: "mix" },
        ]);
        assert.equal (sent.filter ((m) => m.type === "send_value").length, 1, "the clicks themselves send no value");
    }
    finally { await editor.close(); }
});

test ("a switch sends 0 when on and 1 when off; options send the picked value and show it only when it comes back", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page, patch } = editor;
        const toggle = page.locator ("orlo-switch-control");
        assert.match (await toggle.getAttribute ("class"), /\bswitch-on\b/);

        patch.clearReceived();
        await toggle.click();
        await until (() => patch.received.some ((m) => m.type === "send_gesture_end"));
        assert.deepEqual (patch.messages(), [
            { type: "send_gesture_start", id: "enabled" },
            { type: "send_value", id: "enabled", value: 0 },
            { type: "send_gesture_end", id: "enabled" },
        ]);
        await patch.settle();
        assert.match (await toggle.getAttribute ("class"), /\bswitch-off\b/);
        assert.doesNotMatch (await toggle.getAttribute ("class"), /\bswitch-on\b/);

        patch.clearReceived();
        await toggle.click();
        await until (() => patch.received.some ((m) => m.type === "send_gesture_end"));
        assert.deepEqual (patch.messages ("send_value"), [{ type: "send_value", id: "enabled", value: 1 }]);

        // Picking an option: the select keeps the old choice until the patch answers.
        patch.clearReceived();
        const shownAtOnce = await page.locator ("orlo-options-control select").evaluate ((select) =>
        {
            select.selectedIndex = 2;
            select.dispatchEvent (new Event ("change"));
            return select.selectedIndex;
        });
        assert.equal (shownAtOnce, 0);
        await until (() => patch.received.some ((m) => m.type === "send_gesture_end"));
        assert.deepEqual (patch.messages ("send_value"), [{ type: "send_value", id: "mode", value: 2 }]);

        await patch.settle();
        assert.equal (await page.locator ("orlo-options-control select").evaluate ((s) => s.selectedIndex), 2);
        assert.equal (await page.locator ("orlo-labelled-control-holder .labelled-control-value").nth (3).textContent(), "C");
    }
    finally { await editor.close(); }
});

test ("controls stop listening when they leave the page and ask again when they come back", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page, patch } = editor;
        const holder = page.locator ("orlo-labelled-control-holder").first();

        patch.clearReceived();
        await holder.evaluate ((h) => { window.__parked = h; h.remove(); });
        await patch.setParameterFromHost ("gain", 12);
        await patch.settle();
        const knobShown = await page.evaluate (() => window.__parked.querySelector (".knob-dial").style.transform);
        assert.equal (knobShown, "translate(-50%, -50%) rotate(0deg)", "a detached knob does not follow the parameter");

        await page.evaluate (() => document.querySelector ("orlo-generic-patch-view").shadowRoot
                                        .querySelector ("orlo-generic-patch-parameters").prepend (window.__parked));
        await patch.settle();
        assert.deepEqual (patch.messages ("req_param_value").map ((m) => m.id), ["gain", "gain"]);
        assert.equal (await page.evaluate (() => window.__parked.querySelector (".knob-dial").style.transform),
                      "translate(-50%, -50%) rotate(66deg)");
    }
    finally { await editor.close(); }
});

test ("a touch drag turns a knob by its own finger only, inside one gesture", async () =>
{
    const editor = await openGenericView();
    try
    {
        const { page, patch } = editor;
        patch.clearReceived();

        await knob (page, "Gain").evaluate ((element) =>
        {
            const touch = (identifier, clientY, target = element) => new Touch ({ identifier, target, clientX: 10, clientY });
            const send = (target, type, touches) =>
                target.dispatchEvent (new TouchEvent (type, { changedTouches: touches, touches, bubbles: true, cancelable: true, composed: true }));

            send (element, "touchstart", [touch (7, 200)]);
            send (element, "touchmove", [touch (8, 100)]);          // another finger: ignored
            send (element, "touchmove", [touch (7, 190)]);          // 10 px up
            send (element, "touchend", [touch (7, 190)]);
            send (element, "touchmove", [touch (7, 150)]);          // after the end: ignored
        });

        await until (() => patch.received.some ((m) => m.type === "send_gesture_end"));
        await patch.idle();
        const toValue = (rotation) => -24 + 48 * (rotation + 132) / 264;
        const sent = patch.messages().filter ((m) => m.id === "gain" && m.type !== "req_param_value");

        assert.deepEqual (sent.map ((m) => m.type), ["send_gesture_start", "send_value", "send_gesture_end"]);
        assert.ok (Math.abs (sent[1].value - toValue (15)) < 1e-9, String (sent[1].value));
    }
    finally { await editor.close(); }
});
