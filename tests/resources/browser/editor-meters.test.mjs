// The editor's displays in headless Chromium, drawn from the patch's events:
// canvas pixels are sampled where the drawing rules fix the positions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withEditor, editorStarted, animationFrames, canvasPixels } from './harness.mjs';
import { DistortionSmoother } from '../../../resources/ui-src/lib/geometry.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function drawn(editor) {
    await editor.patch.idle();
    await animationFrames(editor.page, 3);
}

const alpha = (p) => p[3];
const teal = (p) => p[3] > 120 && p[1] > p[0] + 30 && p[2] > p[0] + 30;

test('with no events each canvas shows its first drawing', () => withEditor(browser, { ready: editorStarted }, async (editor) => {
    await drawn(editor);
    const { page } = editor;
    // Waveform: a flat trace on the centre line (row 88 of 176) and nothing well away from the grid.
    const [centre, empty] = await canvasPixels(page, 'canvas.waveform-view', [[200, 88], [200, 70]]);
    assert.ok(teal(centre), `centre line ${centre}`);
    assert.equal(alpha(empty), 0);
    // Distortion meter: an empty area under its top edge.
    const distortion = await canvasPixels(page, 'canvas.distortion-meter', [[22, 10], [22, 34], [22, 60]]);
    assert.deepEqual(distortion.map(alpha), [0, 0, 0]);
    // Difference meter: a line across the centre (row 34 of 68).
    const [line, above, below] = await canvasPixels(page, 'canvas.rms-difference-meter', [[22, 33], [22, 20], [22, 50]]);
    assert.ok(alpha(line) > 0);
    assert.deepEqual([alpha(above), alpha(below)], [0, 0]);
}));

test('waveform traces land at y = mid - v * (H / 2) * 0.6 and the 401st event overwrites slot 0 at both edges',
    () => withEditor(browser, { ready: editorStarted }, async (editor) => {
    const { page, patch } = editor;
    for (let i = 0; i < 400; i++) patch.emit('waveformEvent', { min: -1, max: 1, clippedMin: -0.5, clippedMax: 0.5 });
    await drawn(editor);
    // Clipped maximum 0.5 at 88 - 26.4 = 61.6; clipped minimum at 114.4; full scale at 35.2.
    const [clippedMax, clippedMin, between, fullScale] = await canvasPixels(page, 'canvas.waveform-view',
        [[200, 61], [200, 114], [200, 75], [200, 35]]);
    assert.ok(teal(clippedMax), `clipped max ${clippedMax}`);
    assert.ok(teal(clippedMin), `clipped min ${clippedMin}`);
    assert.ok(!teal(between) && alpha(between) < 40, `only the faint fill between: ${between}`);
    assert.ok(alpha(fullScale) > 20 && fullScale[0] === fullScale[1] && fullScale[1] === fullScale[2], `white outline ${fullScale}`);

    // Back to silence, then one loud slot written at slot 0.
    for (let i = 0; i < 400; i++) patch.emit('waveformEvent', { min: 0, max: 0, clippedMin: 0, clippedMax: 0 });
    patch.emit('waveformEvent', { min: 0, max: 0, clippedMin: 0, clippedMax: 0.9 });
    await drawn(editor);
    const [left, right, middle] = await canvasPixels(page, 'canvas.waveform-view', [[0, 50], [399, 50], [200, 50]]);
    assert.ok(teal(left), `left edge ${left}`);
    assert.ok(teal(right), `right edge ${right}`);
    assert.equal(alpha(middle), 0);
}));

test('the distortion level hangs down from the top edge as far as its smoothed level times 1.5',
    () => withEditor(browser, { ready: editorStarted }, async (editor) => {
    const { page, patch } = editor;
    for (let i = 0; i < 100; i++) patch.emit('distortionLevelEvent', 0.5);
    await drawn(editor);
    // Every stored value is about 0.75, so the area reaches 0.75 * 68 = 51 px down.
    const [upper, lower, belowEdge] = await canvasPixels(page, 'canvas.distortion-meter', [[22, 25], [22, 48], [22, 58]]);
    assert.ok(alpha(upper) > 0 && alpha(lower) > alpha(upper), `the fill darkens downward: ${upper} ${lower}`);
    assert.equal(alpha(belowEdge), 0);
}));

test('the distortion history runs oldest first from the left edge, one point per event, the newest at 43/44 of the width',
    () => withEditor(browser, { ready: editorStarted }, async (editor) => {
    const { page, patch } = editor;
    // From rest, a steady level makes every stored value larger than the one before.
    const smoother = new DistortionSmoother();
    const depth = Array.from({ length: 44 }, () => smoother.push(0.5) * 68);
    for (let i = 0; i < 44; i++) patch.emit('distortionLevelEvent', 0.5);
    await drawn(editor);
    // Pixel column k lies between the points k and k + 1 (x = k / 44 * W with W = 44):
    // filled above the shallower of the two, empty below the deeper one.
    const columns = [3, 8, 15, 25, 42];
    const points = columns.flatMap(k => [[k, Math.floor(depth[k]) - 2], [k, Math.ceil(depth[k + 1]) + 2]]);
    const pixels = await canvasPixels(page, 'canvas.distortion-meter', points);
    columns.forEach((k, i) => {
        assert.ok(alpha(pixels[2 * i]) > 0, `column ${k} is filled down to ${depth[k].toFixed(1)}: ${pixels[2 * i]}`);
        assert.equal(alpha(pixels[2 * i + 1]), 0, `column ${k} is empty below ${depth[k + 1].toFixed(1)}`);
    });
}));

test('the difference bar shows a larger difference at once and settles on a smaller target',
    () => withEditor(browser, { ready: editorStarted }, async (editor) => {
    const { page, patch } = editor;
    const column = async (rows) => (await canvasPixels(page, 'canvas.rms-difference-meter', rows.map(y => [22, y]))).map(alpha);

    patch.emit('rmsDifferenceEvent', 0.25);
    patch.emit('rmsDifferenceEvent', -0.5);
    await drawn(editor);
    // -0.5: the bar rises from the centre to 34 - 17 = 17, with its line there.
    const [line, inside, outside, below] = await column([17, 25, 10, 45]);
    assert.ok(line > 0 && inside > 0, 'line and bar');
    assert.deepEqual([outside, below], [0, 0]);

    patch.emit('rmsDifferenceEvent', 0.1);
    await drawn(editor);
    await patch.emit('rmsDifferenceEvent', 0.1); // one more event so that the settled value is drawn
    await drawn(editor);
    const [settled, oldLine] = await column([37, 17]);
    assert.ok(settled > 0, 'line at 34 + 3.4');
    assert.equal(oldLine, 0);
}));

test('the true-peak button shows each reading, the high-peak colour above -1 dBTP, and a click resets it',
    () => withEditor(browser, { ready: editorStarted }, async ({ page, patch }) => {
    const button = page.locator('button.tp-meter');
    const cases = [[-0.5, '-0.5 dBTP', true], [-1, '-1.0 dBTP', false], [-12.04, '-12.0 dBTP', false], [-30, ' ', false], [2.25, '2.3 dBTP', true]];
    for (const [value, text, high] of cases) {
        await patch.emit('truePeakEvent', value);
        assert.equal(await button.textContent(), text, `value ${value}`);
        assert.equal(await button.evaluate(b => b.classList.contains('tp-meter-high-peak')), high, `value ${value}`);
    }
    const colour = await button.evaluate(b => getComputedStyle(b).color);
    assert.equal(colour, 'rgb(206, 200, 93)');

    patch.clearReceived();
    await button.click();
    await patch.idle();
    assert.equal(await button.textContent(), ' ');
    assert.deepEqual(patch.messages(), [{ type: 'send_value', id: 'truePeakReset', value: 1 }]);
}));

test('each canvas redraws only in the frame after new data, once per frame however many events came',
    () => withEditor(browser, { ready: editorStarted }, async ({ page, patch }) => {
    await animationFrames(page, 3);
    await page.evaluate(() => {
        window.__redraws = {};
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
            const name = this.canvas.classList[0];
            window.__redraws[name] = (window.__redraws[name] ?? 0) + 1;
            return clear.apply(this, args);
        };
    });
    await animationFrames(page, 5);
    assert.deepEqual(await page.evaluate(() => window.__redraws), {}, 'no data, no drawing');

    const replyType = patch.listeners.find(l => l.endpoint === 'waveformEvent').replyType;
    await page.evaluate((type) => { // five events in one task: one redraw
        for (let i = 0; i < 5; i++) window.orlo_deliverMessageFromServer({ type, message: { min: -0.5, max: 0.5, clippedMin: -0.4, clippedMax: 0.4 } });
    }, replyType);
    await patch.emit('rmsDifferenceEvent', 0.3);
    await animationFrames(page, 5);
    assert.deepEqual(await page.evaluate(() => window.__redraws), { 'waveform-view': 1, 'rms-difference-meter': 1 });
}));

test('canvas buffers follow the device pixel ratio', () => withEditor(browser, { ready: editorStarted, deviceScaleFactor: 2 }, async ({ page }) => {
    const sizes = await page.evaluate(() => ['waveform-view', 'distortion-meter', 'rms-difference-meter']
        .map(c => { const e = document.querySelector('canvas.' + c); return [e.width, e.height, e.getContext('2d').lineWidth]; }));
    assert.deepEqual(sizes, [[800, 352, 2], [88, 136, 2], [88, 136, 2]]);
}));
