// The patch view holder: choosing the view, sizing it, and scaling a view
// that gives scale limits so that it fits the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openEditor, FakePatch } from "./harness.mjs";
import { until, openModulePage } from "./toolkit-helpers.mjs";

let browser;
before (async () => { browser = await launchBrowser(); });
after (async () => { await browser?.close(); });

// A 400 × 320 view whose scale limits the page's extra setup code chooses.
const scalableView = `
export default function createView()
{
    const element = document.createElement ("div");
    element.id = "scaled-view";
    const limits = window.testScaleLimits;
    if (limits !== undefined)
        element.getScaleFactorLimits = () => limits;
    return element;
}`;

async function openScaledView (limits, viewport)
{
    const patch = new FakePatch ({ manifest: { name: "Scaled", view: { src: "scaled.js", width: 400, height: 320 } } });
    const extraSetupCode = limits === undefined ? "" : `window.testScaleLimits = ${JSON.stringify (limits)};`;
    const editor = await openEditor (browser, { patch, viewport, waitForView: false,
                                                serverOptions: { files: { "/scaled.js": scalableView }, extraSetupCode, useFallbackRootPage: false } });
    await editor.page.waitForSelector ("#scaled-view", { state: "attached" });
    return editor;
}

const holderTransform = (page) => page.locator ("orlo-patch-view-holder").evaluate ((h) => h.style.transform);

test ("views are scaled to fit their container within their limits; without limits they are not scaled", async () =>
{
    const cases = [
        // limits,                            viewport (w × h),  transform
        [{ minScale: 0.25, maxScale: 5 },     [200, 300],        "scale(0.5)"],
        [{ minScale: 0.25, maxScale: 5 },     [4000, 3200],      "scale(5)"],
        [{ maxScale: 2 },                     [1000, 1000],      "scale(2)"],
        [{ maxScale: 2 },                     [40, 40],          "scale(0.25)"],
        [{ minScale: 0.75 },                  [200, 300],        "scale(0.75)"],
        [{ minScale: 3, maxScale: 2 },        [100, 100],        "scale(2)"],
        [{ minScale: 0, maxScale: 0 },        [200, 300],        "none"],
        [undefined,                           [200, 300],        "none"],
    ];

    for (const [limits, [width, height], expected] of cases)
    {
        const editor = await openScaledView (limits, { width, height });

        try
        {
            assert.equal (await holderTransform (editor.page), expected, `${JSON.stringify (limits)} in ${width} × ${height}`);
        }
        finally { await editor.close(); }
    }
});

test ("a scaled view follows the page's size and grows from its top left corner", async () =>
{
    const editor = await openScaledView ({ minScale: 0.25, maxScale: 5 }, { width: 200, height: 300 });

    try
    {
        const { page } = editor;
        assert.equal (await holderTransform (page), "scale(0.5)");

        await page.setViewportSize ({ width: 800, height: 800 });
        await until (async () => (await holderTransform (page)) === "scale(2)", { what: "the new scale" });

        const box = await page.locator ("#scaled-view").boundingBox();
        assert.deepEqual ([box.x, box.y, box.width, box.height], [0, 0, 800, 640]);
    }
    finally { await editor.close(); }
});

test ("choosing and sizing the view", async () =>
{
    const files = {
        "/custom.js": `export default function createView (c) { const e = document.createElement ("section"); e.style.width = "77px"; return e; }`,
        "/nothing.js": `export default function createView() { return null; }`,
    };
    const modules = await openModulePage (browser, { files });

    try
    {
        const result = await modules.page.evaluate (async () =>
        {
            const { createPatchView, getAvailableViewTypes } = await import ("/orlo_api/orlo-patch-view.js");

            const connectionFor = (view) => ({
                manifest: view === undefined ? {} : { view },
                getResourceAddress: (path) => "/" + path,
                addStatusListener() {}, removeStatusListener() {}, requestStatusUpdate() {},
            });

            const describe = async (view, preferred) =>
            {
                const element = await createPatchView (connectionFor (view), preferred);
                return element ? [element.tagName.toLowerCase(), element.style.display, element.style.width, element.style.height] : "none";
            };

            return {
                generic:       await describe ({ src: "custom.js", width: 400, height: 320 }, "generic"),
                custom:        await describe ({ src: "custom.js", width: 400, height: 320 }, "custom"),
                objectType:    await describe ({ src: "custom.js", width: 400, height: 320 }, { src: "other.js" }),
                smallSize:     await describe ({ src: "custom.js", width: 10, height: 11 }),
                noSize:        await describe ({ src: "custom.js" }),
                noSource:      await describe ({ width: 300, height: 200 }),
                listOfViews:   await describe ([{ src: "custom.js", width: 50, height: 60 }]),
                nothing:       await describe ({ src: "nothing.js" }),
                noConnection:  (await createPatchView (undefined)) === undefined,
                noManifest:    (await createPatchView ({ manifest: undefined })) === undefined,
                types: [getAvailableViewTypes (undefined), getAvailableViewTypes (connectionFor ({ src: "a.js" })),
                        getAvailableViewTypes (connectionFor ({ width: 3 })), getAvailableViewTypes (connectionFor (undefined))],
            };
        });

        assert.deepEqual (result, {
            generic:      ["orlo-generic-patch-view", "block", "", ""],
            custom:       ["section", "block", "400px", "320px"],
            objectType:   ["section", "block", "400px", "320px"],
            smallSize:    ["section", "block", "77px", "11px"],
            noSize:       ["section", "block", "77px", ""],
            noSource:     ["orlo-generic-patch-view", "block", "300px", "200px"],
            listOfViews:  ["section", "block", "50px", "60px"],
            nothing:      "none",
            noConnection: true,
            noManifest:   true,
            types:        [[], ["custom", "generic"], ["generic"], ["generic"]],
        });

        // A module that can't be loaded rejects.
        const failure = await modules.page.evaluate (async () =>
        {
            const { createPatchViewHolder } = await import ("/orlo_api/orlo-patch-view.js");
            try { await createPatchViewHolder ({ manifest: { view: { src: "missing.js" } }, getResourceAddress: (p) => "/" + p }); return "resolved"; }
            catch (e) { return "rejected"; }
        });
        assert.equal (failure, "rejected");
        assert.deepEqual (modules.pageErrors, []);
    }
    finally { await modules.close(); }
});
