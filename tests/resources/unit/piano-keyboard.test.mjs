import { test } from "node:test";
import assert from "node:assert/strict";
import { getNoteForKeyIndex, getAccidentalOffset } from "../../../resources/orlo_api/orlo-piano-keyboard.js";

test ("computer keys play from the C nearest the keyboard's lower middle", () =>
{
    const cases = [
        // root, count, key index, note
        [36, 61, 0, 60],     // the defaults: "KeyA" plays middle C
        [36, 61, 16, 76],    // "Semicolon", the last key of the default map
        [48, 25, 0, 60],
        [21, 88, 0, 48],
        [0, 128, 2, 38],
    ];

    for (const [root, count, index, note] of cases)
        assert.equal (getNoteForKeyIndex (root, count, index), note, `${root}/${count}/${index}`);
});

test ("accidental keys sit over the gap between naturals, shifted by their place in the octave", () =>
{
    // natural width 20, accidental width 12: centred on the gap is 14 pixels.
    const cases = [[61, 14 - 0.75], [63, 14 + 2.25], [66, 14 - 0.75], [68, 14], [70, 14 + 2.25]];

    for (const [note, offset] of cases)
        assert.equal (getAccidentalOffset (note, 20, 12), offset, "note " + note);
});
