import { test } from "node:test";
import assert from "node:assert/strict";
import * as controls from "../../../resources/orlo_api/orlo-parameter-controls.js";

const close = (actual, expected, message) =>
    assert.ok (Math.abs (actual - expected) < 1e-9, `${message ?? ""} expected ${expected}, got ${actual}`);

test ("knob ranges: bipolar, unipolar, and a range that ends at 0 keeps its end", () =>
{
    const cases = [
        // annotation,                 min,  max, bipolar
        [{ min: -24, max: 24 },        -24,   24, true],
        [{ min: -16, max: 0 },         -16,    0, false],
        [{ min: 0, max: 1 },             0,    1, false],
        [{},                             0,    1, false],
        [{ max: 0 },                     0,    1, false],
        [{ min: -1 },                   -1,    1, true],
        [{ min: 5, max: 2 },             5,    6, false],
        [undefined,                      0,    1, false],
    ];

    for (const [annotation, min, max, bipolar] of cases)
    {
        const m = controls.getKnobMapping (annotation);
        const label = JSON.stringify (annotation);
        assert.deepEqual ([m.min, m.max, m.isBipolar], [min, max, bipolar], label);
        close (m.toValue (-132), min, label);
        close (m.toValue (132), max, label);
        close (m.toRotation (min), -132, label);
        close (m.toRotation (max), 132, label);
    }
});

test ("knob value tracks: a bipolar track is empty at the top, a unipolar one at its start", () =>
{
    const bipolar = controls.getKnobMapping ({ min: -24, max: 24 });
    close (bipolar.toRotation (0), 0);
    assert.equal (controls.getKnobDashLength (true), 251.5);
    close (controls.getKnobDashOffset (0, true), 251.5);
    close (controls.getKnobDashOffset (132, true), 251.5 - 92);
    close (controls.getKnobDashOffset (-132, true), 251.5 + 92);

    assert.equal (controls.getKnobDashLength (false), 184);
    close (controls.getKnobDashOffset (-132, false), 184);
    close (controls.getKnobDashOffset (0, false), 92);
    close (controls.getKnobDashOffset (132, false), 0);
});

test ("a knob with a mid value puts it at the top", () =>
{
    const m = controls.getKnobMapping ({ min: 0, max: 1, mid: 0.25 });
    close (m.toValue (0), 0.25);
    close (m.toRotation (0.25), 0);

    for (const rotation of [-132, -100, -1, 0, 33, 131, 132])
        close (m.toRotation (m.toValue (rotation)), rotation, "round trip of " + rotation);

    // A mid outside the range, or 0, leaves the mapping linear.
    for (const annotation of [{ min: 0, max: 1, mid: 2 }, { min: -1, max: 1, mid: 0 }, { min: 0, max: 1, mid: 1 }])
        close (controls.getKnobMapping (annotation).toValue (0), (annotation.min + annotation.max) / 2, JSON.stringify (annotation));
});

test ("knob rotations stay within their limits, whatever value arrives", () =>
{
    const m = controls.getKnobMapping ({ min: -24, max: 24 });

    for (const [value, rotation] of [[100, 132], [-100, -132], [NaN, -132], [undefined, -132]])
        close (m.toRotation (value), rotation, String (value));

    close (m.toValue (500), 24);
    close (m.toValue (-500), -24);

    const skewed = controls.getKnobMapping ({ min: 0, max: 1, mid: 0.25 });
    close (skewed.toRotation (-3), -132);
    close (skewed.toRotation (7), 132);
});

test ("display values", () =>
{
    assert.equal (controls.formatKnobValue (0.5, "dB"), "0.50 dB");
    assert.equal (controls.formatKnobValue (-3.456, "dB"), "-3.46 dB");
    assert.equal (controls.formatKnobValue (3, undefined), "3.00 ");
    assert.equal (controls.formatKnobValue (true, ""), "1.00 ");
});

test ("option lists from text pieces and from discrete steps", () =>
{
    const values = (info) => controls.getOptionList (info).options.map ((o) => o.value);
    const texts = (info) => controls.getOptionList (info).options.map ((o) => o.text);

    assert.deepEqual (values ({ annotation: { text: "low|mid|high" } }), [0, 1, 2]);
    assert.deepEqual (texts ({ annotation: { text: "low|mid|high" } }), ["low", "mid", "high"]);
    assert.deepEqual (values ({ annotation: { text: "low|mid|high", min: 0, max: 1 } }), [0, 0.5, 1]);
    assert.deepEqual (values ({ annotation: { text: "a|b|c|d", min: 10, max: 16 } }), [10, 12, 14, 16]);

    // A trailing "|" adds no empty option.
    assert.deepEqual (texts ({ annotation: { text: "on|off|" } }), ["on", "off"]);

    const discrete = { annotation: { discrete: true, step: 0.25, min: 0, max: 1, unit: "x" } };
    assert.deepEqual (values (discrete), [0, 0.25, 0.5, 0.75, 1]);
    assert.deepEqual (texts (discrete), ["0.00 x", "0.25 x", "0.50 x", "0.75 x", "1.00 x"]);
    assert.deepEqual (values ({ annotation: { discrete: true, step: 4, min: -16, max: 0 } }), [-16, -12, -8, -4, 0]);
});

test ("values select their option", () =>
{
    const three = controls.getOptionList ({ annotation: { text: "a|b|c", min: 0, max: 1 } });
    const cases = [[0, 0], [0.3, 0], [0.34, 1], [0.5, 1], [0.7, 2], [1, 2], [5, 2], [-1, 0], [NaN, 0]];

    for (const [value, index] of cases)
        assert.equal (three.toIndex (value), index, "value " + value);

    const steps = controls.getOptionList ({ annotation: { discrete: true, step: 1, min: 1, max: 4 } });
    assert.deepEqual ([1, 2, 3, 4].map (steps.toIndex), [0, 1, 2, 3]);
});

test ("which controls accept an endpoint", () =>
{
    const { Switch, Options, Knob } = controls;
    const cases = [
        // endpoint info,                                                          switch, options, knob
        [{ purpose: "parameter", annotation: { boolean: true } },                   true,  false, true],
        [{ purpose: "parameter", annotation: { boolean: true, text: "off|on" } },  true,  true,  true],
        [{ purpose: "parameter", annotation: { text: "a|b" } },                     false, true,  true],
        [{ purpose: "parameter", annotation: { text: "single" } },                  false, false, true],
        [{ purpose: "parameter", annotation: { discrete: true, step: 1 } },         false, true,  true],
        [{ purpose: "parameter", annotation: { discrete: true } },                  false, false, true],
        [{ purpose: "parameter", annotation: { step: 1 } },                         false, false, true],
        [{ purpose: "parameter" },                                                  false, false, true],
        [{ purpose: "audio in", annotation: { boolean: true, text: "a|b" } },       false, false, false],
        [{ purpose: "event" },                                                      false, false, false],
    ];

    for (const [info, asSwitch, asOptions, asKnob] of cases)
        assert.deepEqual ([Switch.canBeUsedFor (info), Options.canBeUsedFor (info), Knob.canBeUsedFor (info)],
                          [asSwitch, asOptions, asKnob], JSON.stringify (info));
});

test ("default values and names of endpoints", () =>
{
    assert.equal (controls.getDefaultValue ({ annotation: { init: 0.5 }, defaultValue: 3 }), 0.5);
    assert.equal (controls.getDefaultValue ({ annotation: { init: 0 }, defaultValue: 3 }), 3);
    assert.equal (controls.getDefaultValue ({ annotation: {} }), 0);
    assert.equal (controls.getDefaultValue (undefined), 0);

    assert.equal (controls.getEndpointDisplayName ({ endpointID: "g", name: "n", annotation: { name: "Gain" } }), "Gain");
    assert.equal (controls.getEndpointDisplayName ({ endpointID: "g", name: "n" }), "n");
    assert.equal (controls.getEndpointDisplayName ({ endpointID: "g" }), "g");
    assert.equal (controls.getEndpointDisplayName ({}), "");
});

test ("no labelled control for an ID the status does not list", () =>
{
    const status = { details: { inputs: [{ endpointID: "a", purpose: "audio in" }] } };
    assert.equal (controls.createLabelledControlForEndpointID (undefined, status, "missing"), undefined);
    assert.equal (controls.createLabelledControlForEndpointID (undefined, status, "a"), undefined);
    assert.equal (controls.createLabelledControlForEndpointID (undefined, {}, "a"), undefined);
    assert.equal (controls.createLabelledControlForEndpointID (undefined, undefined, "a"), undefined);
});

test ("the style rules hold every control's rules in order", () =>
{
    const css = controls.getAllCSS();
    const order = [".select-container", ".knob-container", ".switch-container", ".labelled-control {"].map ((s) => css.indexOf (s));
    assert.ok (order.every ((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), String (order));
});
