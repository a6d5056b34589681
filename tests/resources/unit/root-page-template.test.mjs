import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";

const template = fs.readFileSync (new URL ("../../../resources/templates/editor-root-page.html", import.meta.url), "utf8");

test ("the root page template starts with a line break and the doctype, and holds each placeholder once where the native side expects it", () =>
{
    assert.ok (template.startsWith ("\n<!DOCTYPE html>"));

    for (const placeholder of ["$MANIFEST$", "$VIEW_TO_USE$", "$EXTRA_SETUP_CODE$"])
        assert.equal (template.split (placeholder).length, 2, placeholder);

    assert.match (template, /const patchManifest = \$MANIFEST\$;/);
    assert.match (template, /const viewInfo = \$VIEW_TO_USE\$;/);
    assert.match (template, /async function initialiseContainer\(\)\s*\{\s*\$EXTRA_SETUP_CODE\$\s*\}/);
    assert.match (template, /<title>Orlo Patch Controls<\/title>/);
    assert.match (template, /<div id="orlo-view-container"><\/div>/);
    assert.match (template, /import \{ PatchConnection \} from "\.\.\/orlo_api\/orlo-patch-connection\.js";/);
    assert.match (template, /import \{ createPatchViewHolder \} from "\.\/orlo_api\/orlo-patch-view\.js";/);
});

test ("the root page's style rules hold exactly their declarations", () =>
{
    const style = template.match (/<style>([\s\S]*?)<\/style>/)[1];
    const rules = Object.fromEntries ([...style.matchAll (/([^{}]+?)\s*\{\s*([^}]*?)\s*\}/g)].map ((m) => [m[1].trim(), m[2]]));

    assert.deepEqual (rules, {
        "*": "box-sizing: border-box; padding: 0; margin: 0; border: 0;",
        "html": "background: black; overflow: hidden;",
        "body": "display: block; position: absolute; width: 100%; height: 100%; color: white; font-family: Monaco, Consolas, monospace;",
        "#orlo-view-container": "display: block; position: relative; width: 100%; height: 100%; overflow: auto;",
        "#orlo-error-text": "display: block; position: relative; width: 100%; height: 100%; padding: 1rem; text-wrap: wrap;",
    });

    // The style sheet stands between the head and the body, the module after the body.
    const order = ["<html lang=\"en\">", "<meta charset=\"utf-8\">", "</head>", "<style>", "<body>", "</body>", "<script type=\"module\">", "</html>"]
        .map ((part) => template.indexOf (part));
    assert.ok (order.every ((index, i) => index >= 0 && (i === 0 || index > order[i - 1])), JSON.stringify (order));
});
