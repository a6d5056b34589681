// The editor page's pure logic, run in node without a browser: the endpoint
// registry, the slider's drag arithmetic and text, the knee curve and the
// meters' smoothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EndpointRegistry, endpointsConfig } from '../../../resources/ui-src/lib/endpoints.js';
import {
    SLIDER_WIDTH, SLIDER_HEIGHT, METER_WIDTH, METER_HEIGHT, dragValue, roundToStep, formatSliderValue,
    kneeTransfer, kneeCurvePath, DistortionSmoother, rmsStep,
} from '../../../resources/ui-src/lib/geometry.js';

const near = (a, b, tolerance = 1e-9) => Math.abs(a - b) <= tolerance;

/** A patch connection that records the calls the page makes. */
function recordingConnection() {
    const calls = [];
    const listeners = {};
    const record = (name) => (...args) => calls.push([name, ...args]);
    return {
        calls, listeners,
        addParameterListener: (id, cb) => { calls.push(['addParameterListener', id]); (listeners[id] ??= []).push(cb); },
        requestParameterValue: record('requestParameterValue'),
        sendEventOrValue: record('sendEventOrValue'),
        sendParameterGestureStart: record('sendParameterGestureStart'),
        sendParameterGestureEnd: record('sendParameterGestureEnd'),
        addEndpointListener: record('addEndpointListener'),
        deliver: (id, value) => { for (const cb of listeners[id] ?? []) cb(value); },
    };
}

function withConsoleWarnings(fn) {
    const warnings = [];
    const original = console.warn;
    console.warn = (...args) => warnings.push(args.join(' '));
    try { fn(); } finally { console.warn = original; }
    return warnings;
}

test('the registry registers a listener and then asks for the value, per parameter, in table order', () => {
    delete globalThis.patchConnection;
    assert.throws(() => EndpointRegistry.getConnection(), { message: 'Patch Connection is not assigned' });
    const connection = recordingConnection();
    const warnings = withConsoleWarnings(() => EndpointRegistry.createConnection(connection, endpointsConfig));
    assert.deepEqual(warnings, []);
    const ids = ['inputGainParam', 'kneeParam', 'outputGainParam', 'diff', 'bypass', 'gainCompensation', 'oversampling'];
    assert.deepEqual(connection.calls, ids.flatMap(id => [['addParameterListener', id], ['requestParameterValue', id]]));
    assert.deepEqual([...EndpointRegistry.getConnection().endpoints.keys()], Object.keys(endpointsConfig));

    const second = recordingConnection();
    const again = withConsoleWarnings(() => EndpointRegistry.createConnection(second, endpointsConfig));
    assert.deepEqual(again, ['Warning: Recreating Patch Connection']);
    assert.equal(EndpointRegistry.getConnection().patchConnection, second);
});

test('typed lookups fail with the errors of a missing row and of a row of another kind', () => {
    EndpointRegistry.createConnection(recordingConnection(), endpointsConfig);
    const registry = EndpointRegistry.getConnection();
    const cases = [
        [() => registry.getParameter('waveformEvent'), 'Endpoint waveformEvent is not a parameter'],
        [() => registry.getEventInput('inputGainParam'), 'Endpoint inputGainParam is not an event input'],
        [() => registry.getEventOutput('truePeakReset'), 'Endpoint truePeakReset is not an event output'],
        [() => registry.getEventOutput('nothing'), 'Cannot find endpoint config for nothing'],
        [() => registry.getParameter('toString'), 'Cannot find endpoint config for toString'],
    ];
    for (const [lookUp, message] of cases) assert.throws(lookUp, { message });
    assert.equal(registry.getEventInput('truePeakReset').endpointId, 'truePeakReset');

    const partial = new EndpointRegistry(recordingConnection(), { odd: { type: 'stream' }, meter: { type: 'event-output' } });
    assert.deepEqual([...partial.endpoints.keys()], ['meter'], 'a row of an unknown kind gets no wrapper');
});

test('a parameter wrapper echoes its own values at once and stores the patch\'s values as they come', () => {
    const connection = recordingConnection();
    EndpointRegistry.createConnection(connection, endpointsConfig);
    const gain = EndpointRegistry.getConnection().getParameter('inputGainParam');
    assert.equal(gain.getValue(), 0);
    const heard = [];
    const stopFirst = gain.listen(v => { heard.push(['first', v]); stopFirst(); });
    gain.listen(v => heard.push(['second', v]));

    connection.calls.length = 0;
    gain.setValue(3.5);
    assert.deepEqual(connection.calls, [['sendEventOrValue', 'inputGainParam', 3.5, undefined]]);
    assert.deepEqual(heard, [['first', 3.5], ['second', 3.5]], 'a listener that removes itself does not make the next one miss the value');

    connection.deliver('inputGainParam', 'not a number');
    assert.equal(gain.getValue(), 'not a number');
    assert.deepEqual(heard.at(-1), ['second', 'not a number']);
    assert.equal(heard.length, 3);

    gain.startGesture();
    gain.stopGesture();
    EndpointRegistry.getConnection().getEventInput('truePeakReset').send(1);
    assert.deepEqual(connection.calls.slice(1), [
        ['sendParameterGestureStart', 'inputGainParam'], ['sendParameterGestureEnd', 'inputGainParam'],
        ['sendEventOrValue', 'truePeakReset', 1]]);
});

test('slider and meter sizes come from the 8 px grid and the golden ratio', () => {
    assert.deepEqual([SLIDER_WIDTH, SLIDER_HEIGHT, METER_WIDTH, METER_HEIGHT], [48, 72, 44, 68]);
});

test('drag values: 100 px cover the range, rounded to the step, kept inside the travel', () => {
    const gain = { min: -24, max: 24, step: 0.1 };
    const knee = { min: -12, max: 0, step: 0.1 };
    const cases = [
        [gain, 0, 5, 2.4], [gain, 0, 50, 24], [gain, 0, 80, 24], [gain, 0, -1, -0.5], [gain, 0, -50, -24],
        [gain, 2.4000000953674316, 0, 2.4], [knee, 0, -25, -3], [knee, 0, -200, -12], [knee, -6, 1, -5.9],
        [knee, -16, 1, -12], // from outside the travel the first move lands on min
    ];
    for (const [range, start, upward, expected] of cases) {
        const v = dragValue(range, start, 300, 300 - upward);
        assert.ok(near(v, expected), `${JSON.stringify(range)} from ${start}, ${upward} px: ${v}`);
        assert.equal(String(v), String(expected), 'no binary noise in the sent value');
    }
    assert.ok(Object.is(dragValue(gain, 0, 300, 300), 0));
    assert.equal(roundToStep(0.25, 0.5), 0.5, 'halves round upward');
    assert.ok(Object.is(roundToStep(-0.25, 0.5), 0), 'and never to -0');
});

test('slider value text has at most one decimal and no trailing zeros', () => {
    const cases = [[-3.5, '-3.5'], [12, '12'], [0, '0'], [-24, '-24'], [Math.fround(2.4), '2.4'], [Math.fround(-6.1), '-6.1'], [0.04, '0'], [23.96, '24']];
    for (const [v, text] of cases) assert.equal(formatSliderValue(v), text, `value ${v}`);
});

test('the knee curve is the clipper\'s transfer curve: linear inside the knee, never beyond full scale', () => {
    for (const h of [0.2, 0.5, Math.pow(10, -6 / 20), 0.99]) {
        assert.equal(kneeTransfer(h / 2, h), h / 2);
        assert.ok(near(kneeTransfer(h + 1e-9, h), h, 1e-6), 'continuous at the knee');
        assert.ok(kneeTransfer(50, h) <= 1 && kneeTransfer(50, h) > 0.999);
        assert.ok(near(kneeTransfer(-1.3, h), -kneeTransfer(1.3, h)), 'odd');
    }
    assert.deepEqual([kneeTransfer(2, 1), kneeTransfer(-2, 1), kneeTransfer(0.3, 1)], [1, -1, 0.3], 'a hard clip at 0 dB');

    const d = kneeCurvePath(48, 72, 0);
    const points = d.match(/-?\d+\.\d\d/g).map(Number);
    assert.match(d, /^M 0\.00 34\.00( L \d+\.\d\d \d+\.\d\d){64}$/);
    assert.deepEqual(points.slice(2, 4), [0.75, 51]);   // u just under 2 clips to 1: c + s
    assert.deepEqual(points.slice(64, 66), [24, 34]);   // u = 0 at the middle
    assert.deepEqual(points.slice(-2), [48, 17]);       // u = -2 clips to -1: c - s
    assert.ok(!kneeCurvePath(48, 72, -6).includes('NaN'));
});

test('distortion smoothing follows its envelope and two smoothers, and limits odd input', () => {
    const s = new DistortionSmoother();
    const expected = [[0.45, 0.018, 0.027], [0.495, 0.0486, 0.0729], [0.4995, 0.08622, 0.12933], [0.34965, 0.120834, 0.181251]];
    [0.5, 0.5, 0.5, 0].forEach((x, i) => {
        const stored = s.push(x);
        const [envelope, second, value] = expected[i];
        assert.ok(near(s.envelope, envelope) && near(s.second, second) && near(stored, value), `event ${i}`);
    });

    const limited = new DistortionSmoother();
    limited.push(NaN);
    assert.ok(near(limited.envelope, 1.8), 'NaN counts as 2');
    const big = new DistortionSmoother();
    big.push(7);
    assert.ok(near(big.envelope, 1.8), 'limited to 2');
    const text = new DistortionSmoother();
    text.push(1);
    text.push('NaN');
    assert.ok(near(text.envelope, 0.9 * 0.7), 'a value that is no number only lets the envelope decay');
});

test('the difference meter settles on its target without passing it, also when frames come late', () => {
    assert.equal(rmsStep(0, 1, 5), 0.5, 'short frames: the linear step');
    assert.equal(rmsStep(0, 1, 10), 1);
    for (const dt of [16.7, 33, 100, 5000, Infinity]) assert.equal(rmsStep(0.2, -0.6, dt), -0.6, `dt ${dt}`);
    for (const dt of [0, -16, NaN]) assert.equal(rmsStep(0.2, -0.6, dt), 0.2, `dt ${dt}`);

    // A run of late frames while the target moves: the value stays between the targets.
    let shown = 0;
    const targets = [1, -0.5, 0.25, 0.8, 0.8, 0.8];
    for (const target of targets) {
        for (const dt of [25, 40, 12]) {
            const before = shown;
            shown = rmsStep(shown, target, dt);
            assert.ok(Math.abs(target - shown) <= Math.abs(target - before) + 1e-12, 'never further from the target');
        }
    }
    assert.ok(near(shown, 0.8));
});
