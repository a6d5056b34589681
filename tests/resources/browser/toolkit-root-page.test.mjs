// The editor root page and its embedded connection, in headless Chromium,
// with small view modules of our own served in place of the editor's ui.js.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, withEditor, FakePatch } from "./harness.mjs";
import { until } from "./toolkit-helpers.mjs";

let browser;
before (async () => { browser = await launchBrowser(); });
after (async () => { await browser?.close(); });

// A view that counts how often it is made; it answers after `delayMs`.
const countingView = (delayMs = 0) => `
export default async function createView (connection)
{
    window.createdViews = (window.createdViews ?? 0) + 1;
    const element = document.createElement ("div");
    element.id = "test-view";
    element.textContent = "view " + window.createdViews;
    await new Promise ((resolve) => setTimeout (resolve, ${delayMs}));
    window.finishedViews = (window.finishedViews ?? 0) + 1;
    return element;
}`;

const manifestWithView = (src, extra = {}) => ({ name: "Test <b>patch</b>", view: { src, width: 300, height: 200 }, ...extra });

// Opens the root page for the manifest and files, runs `body` with it and closes it.
function withPage ({ manifest, files, extraSetupCode = "", viewport }, body)
{
    return withEditor (browser, { patch: new FakePatch ({ manifest }), waitForView: false, viewport,
                                  serverOptions: { files, extraSetupCode, useFallbackRootPage: false } }, body);
}

const errorText = (page) => page.locator ("#orlo-error-text").evaluate ((e) => e.textContent);
const viewText = (page) => page.locator ("#orlo-view-container > orlo-patch-view-holder > #test-view").textContent();

test ("start-up: the status request comes first, then the manifest's view is shown in a holder at its size", async () =>
{
    await withPage ({ manifest: manifestWithView ("views/test-view.js"),
                      files: { "/views/test-view.js": countingView() } }, async ({ page, patch, server, pageErrors }) =>
    {
        await page.waitForSelector ("#test-view", { state: "attached" });

        assert.deepEqual (patch.received[0], { type: "req_status" });
        assert.equal (await page.title(), "Orlo Patch Controls");
        assert.equal (await viewText (page), "view 1");
        assert.ok (server.requests.includes ("/views/test-view.js"), "loaded through the resource address with a leading /");

        const style = await page.locator ("#test-view").evaluate ((e) => [e.style.display, e.style.width, e.style.height]);
        assert.deepEqual (style, ["block", "300px", "200px"]);

        // A view without scale limits is not scaled.
        const holderStyle = await page.locator ("orlo-patch-view-holder").evaluate ((e) => e.getAttribute ("style"));
        assert.equal (holderStyle, "display: block; position: relative; width: 100%; height: 100%; overflow: visible; transform-origin: 0% 0%; transform: none;");

        // A second status without an error keeps the view.
        await patch.sendStatus();
        await patch.settle();
        assert.equal (await viewText (page), "view 1");
        assert.deepEqual (pageErrors, []);
    });
});

test ("error statuses show their text literally; the next good status makes a fresh view of the same module", async () =>
{
    await withPage ({ manifest: manifestWithView ("views/test-view.js"),
                      files: { "/views/test-view.js": countingView() } }, async ({ page, patch, server }) =>
    {
        await page.waitForSelector ("#test-view", { state: "attached" });

        const error = "line 1: <b>bad</b> & <img src=x onerror=\"window.injected = 1\">\nline 2";
        await patch.sendStatus ({ error });
        await patch.settle();

        assert.equal (await errorText (page), "Error building 'Test <b>patch</b>':\n\n" + error);
        assert.equal (await page.locator ("#orlo-view-container b, #orlo-view-container img").count(), 0);
        assert.equal (await page.locator ("orlo-patch-view-holder").count(), 0, "the holder left with the view");
        assert.equal (await page.locator ("#orlo-error-text").evaluate ((e) => e.tagName), "PRE");

        await patch.sendStatus ({ error: "oops", manifest: { view: manifestWithView ("views/test-view.js").view } });
        await patch.settle();
        assert.equal (await errorText (page), "Error:\n\noops", "a manifest without a name gives the short description");

        await patch.sendStatus ({ error: "" });
        await page.waitForSelector ("#test-view", { state: "attached" });
        assert.equal (await viewText (page), "view 2");
        assert.equal (server.requests.filter ((p) => p === "/views/test-view.js").length, 1, "the module is loaded once");
        assert.equal (await page.evaluate (() => window.injected), undefined);
    });
});

test ("no view: a status without a manifest, or a module that gives nothing, shows \"No view available\"", async () =>
{
    await withPage ({ manifest: manifestWithView ("views/none.js"),
                      files: { "/views/none.js": "export default function createView() { return undefined; }" } }, async ({ page, patch }) =>
    {
        await page.waitForSelector ("#orlo-error-text", { state: "attached" });
        assert.equal (await errorText (page), "No view available");

        await patch.sendStatus ({ manifest: undefined });
        await patch.settle();
        assert.equal (await errorText (page), "No view available");
        assert.equal (await page.locator ("#orlo-error-text").count(), 1);
    });
});

test ("statuses that arrive while a view is being made: good ones make no second view, an error stays shown", async () =>
{
    await withPage ({ manifest: manifestWithView ("views/slow.js"),
                      files: { "/views/slow.js": countingView (300) } }, async ({ page, patch }) =>
    {
        const finished = (n) => until (() => page.evaluate ((n) => window.finishedViews === n, n), { what: `view ${n} to be made` });
        const shownViews = () => page.locator ("#test-view").allTextContents();
        const showsOnly = async (n) =>
        {
            await finished (n);
            await page.waitForSelector ("#test-view", { state: "attached" });
            assert.deepEqual (await shownViews(), [`view ${n}`]);
        };

        await until (() => patch.received.length >= 1, { what: "the status request" });
        await patch.sendStatus();
        await patch.sendStatus();
        await showsOnly (1);

        // An error that comes while view 2 is being made is what stays on the page.
        await patch.sendStatus ({ error: "first" });
        await patch.sendStatus();
        await patch.sendStatus ({ error: "second" });
        await finished (2);
        // The root page finishes with view 2 in the same task that made it, so
        // the page has decided by the time the count could be read.
        assert.equal (await errorText (page), "Error building 'Test <b>patch</b>':\n\nsecond");
        assert.deepEqual (await shownViews(), []);

        await patch.sendStatus();
        await showsOnly (3);

        // A good status after such an error does not wait for the creation that the error made void.
        await patch.sendStatus ({ error: "third" });
        await patch.sendStatus();
        await patch.sendStatus ({ error: "fourth" });
        await patch.sendStatus();
        await showsOnly (5);
        assert.equal (await page.locator ("#orlo-error-text").count(), 0);
    });
});

test ("the extra setup code runs once, with the page's constants, after the container was emptied", async () =>
{
    const extraSetupCode = `
        window.setupCalls = (window.setupCalls ?? 0) + 1;
        window.containerWasEmpty = container.childElementCount === 0;
        window.seen = { name: patchManifest.name, viewInfo, active: isViewActive };
        await new Promise ((resolve) => setTimeout (resolve, 50));`;

    await withPage ({ manifest: manifestWithView ("views/test-view.js"), extraSetupCode,
                      files: { "/views/test-view.js": countingView() } }, async ({ page }) =>
    {
        await page.waitForSelector ("#test-view", { state: "attached" });
        const result = await page.evaluate (() => [window.setupCalls, window.containerWasEmpty, window.seen]);
        assert.deepEqual (result, [1, true, { name: "Test <b>patch</b>", viewInfo: { src: "views/test-view.js", width: 300, height: 200 }, active: false }]);
    });
});

test ("the root page's embedded connection maps resource paths, sends through the bound function and finds the version module", async () =>
{
    const probeView = `
export default function createView (connection)
{
    window.probe = [connection.getResourceAddress ("a/b.png"), connection.getResourceAddress ("/c.png")];
    connection.sendEventOrValue ("gain", 0.5);
    connection.sendMIDIInputEvent ("midiIn", 0x903c64);
    connection.getOrloVersion().then ((v) => { window.version = v; });
    return document.createElement ("div");
}`;

    await withPage ({ manifest: manifestWithView ("views/probe.js"), files: { "/views/probe.js": probeView } }, async ({ page, patch }) =>
    {
        await until (() => patch.received.some ((m) => m.id === "midiIn"), { what: "the probe's messages" });
        assert.deepEqual (await page.evaluate (() => window.probe), ["/a/b.png", "/c.png"]);
        assert.equal (await until (() => page.evaluate (() => window.version)), "1.0.0", "the harness's generated version module");
        assert.deepEqual (patch.messages ("send_value"), [
            { type: "send_value", id: "gain", value: 0.5 },
            { type: "send_value", id: "midiIn", value: { message: 0x903c64 } },
        ]);
    });
});
