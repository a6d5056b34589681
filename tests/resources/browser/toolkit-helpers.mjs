// Helpers shared by the toolkit-*.test.mjs browser tests.
import { serveResources } from "./harness.mjs";

/** Polls until `condition()` gives a truthy value (which it returns), or fails after `timeoutMs`. */
export async function until (condition, { timeoutMs = 5000, what = "a condition" } = {})
{
    const end = Date.now() + timeoutMs;

    for (;;)
    {
        const result = await condition();

        if (result)
            return result;

        if (Date.now() > end)
            throw new Error ("timed out waiting for " + what);

        await new Promise ((resolve) => setTimeout (resolve, 10));
    }
}

/** Opens an empty page served beside resources/, so that the page can import
 *  the toolkit modules from "/orlo_api/...". Returns { page, server, close() }.
 */
export async function openModulePage (browser, { viewport = { width: 800, height: 600 }, files = {} } = {})
{
    const server = await serveResources ({ files: { "/blank.html": "<!DOCTYPE html><html><body></body></html>", ...files } });
    const context = await browser.newContext ({ viewport });
    const page = await context.newPage();
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (e));
    await page.goto (server.url + "blank.html");

    return { page, server, pageErrors, close: async () => { await context.close(); await server.close(); } };
}
