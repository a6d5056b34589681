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
