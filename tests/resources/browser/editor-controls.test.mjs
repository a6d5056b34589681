// The editor's controls in headless Chromium: the exact messages and gestures
// that drags, double clicks, toggles and the oversampling selector send, and
// how values from the patch move the controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withEditor, editorStarted } from './harness.mjs';
import { until } from './toolkit-helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const controlMessages = (patch) => patch.messages().filter(m => m.type.startsWith('send_'));

async function ready(editor) {
    await editorStarted(editor);
    // The value lines of the first answers have gone.
    await editor.page.waitForFunction(() => !document.querySelector('.value-line, .knee-lines'), null, { timeout: 5000 });
    editor.patch.clearReceived();
}

const slider = (page, label) => page.locator('.slider-container', { has: page.locator(`.slider-label:text-is("${label}")`) })
    .locator('svg[role=slider]');

async function centreOf(locator) {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

const close = (actual, expected) => Math.abs(actual - expected) < 1e-9;

test('dragging "gain" up 50 px from 0 dB sends values rounded to 0.1 up to 24, then 24 again, inside one gesture',
    () => withEditor(browser, { ready }, async ({ page, patch }) => {
    const { x, y } = await centreOf(slider(page, 'gain'));
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 50, { steps: 10 });
    await page.mouse.move(x, y - 70, { steps: 2 });
    await page.mouse.up();
    await patch.idle();

    const sent = controlMessages(patch);
    assert.deepEqual(sent[0], { type: 'send_gesture_start', id: 'inputGainParam' });
    assert.deepEqual(sent.at(-1), { type: 'send_gesture_end', id: 'inputGainParam' });
    const values = sent.slice(1, -1);
    for (const m of values) assert.deepEqual(Object.keys(m), ['type', 'id', 'value']);
    assert.ok(values.every(m => m.type === 'send_value' && m.id === 'inputGainParam'));
    const expected = [2.4, 4.8, 7.2, 9.6, 12, 14.4, 16.8, 19.2, 21.6, 24, 24, 24];
    assert.equal(values.length, expected.length);
    values.forEach((m, i) => assert.ok(close(m.value, expected[i]), `move ${i}: ${m.value} != ${expected[i]}`));
    for (const m of values) assert.ok(close(m.value * 10, Math.round(m.value * 10)), 'a multiple of 0.1');
}));

test('dragging "knee" down far sends -12 and never less; a drag measures from its start point',
    () => withEditor(browser, { ready }, async ({ page, patch }) => {
    const { x, y } = await centreOf(slider(page, 'knee'));
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + 25, { steps: 1 });
    await page.mouse.move(x, y + 150, { steps: 5 });
    await page.mouse.move(x, y + 10, { steps: 1 });
    await page.mouse.up();
    await patch.idle();
    const values = patch.messages('send_value').map(m => m.value);
    assert.ok(close(values[0], -3), `25 px at 0.12 dB/px: ${values[0]}`);
    assert.ok(values.slice(1, -1).every(v => v >= -12));
    assert.ok(values.includes(-12));
    assert.ok(close(values.at(-1), -1.2), `back to 10 px below the start: ${values.at(-1)}`);
}));

test('a double click sends two gesture pairs and then the default value outside any gesture', () => withEditor(browser, async (editor) => {
    const { page, patch } = editor;
    await patch.idle();
    await patch.setParameterFromHost('kneeParam', -7.5);
    await ready(editor);
    const { x, y } = await centreOf(slider(page, 'knee'));
    await page.mouse.dblclick(x, y);
    await patch.idle();
    assert.deepEqual(controlMessages(patch), [
        { type: 'send_gesture_start', id: 'kneeParam' },
        { type: 'send_gesture_end', id: 'kneeParam' },
        { type: 'send_gesture_start', id: 'kneeParam' },
        { type: 'send_gesture_end', id: 'kneeParam' },
        { type: 'send_value', id: 'kneeParam', value: 0 },
    ]);
}));

test('toggles send gesture start, the new boolean and gesture end; the patch\'s answer keeps them in step',
    () => withEditor(browser, { ready }, async ({ page, patch }) => {
    const cases = [['diff', 'diff', true], ['diff', 'diff', false], ['auto gain', 'gainCompensation', true], ['bypass', 'bypass', true]];
    for (const [label, id, value] of cases) {
        patch.clearReceived();
        await page.locator('button.toggle-button', { hasText: label }).click();
        await patch.idle();
        assert.deepEqual(controlMessages(patch), [
            { type: 'send_gesture_start', id },
            { type: 'send_value', id, value },
            { type: 'send_gesture_end', id },
        ], label);
        assert.equal(await page.locator('button.toggle-button', { hasText: label }).evaluate(b => b.classList.contains('button-enabled')), value);
    }
    assert.equal(await page.locator('button.toggle-button', { hasText: 'diff' }).textContent(), ' diff');
}));

test('the oversampling selector sends the picked factor without gestures; an invalid answer shows "Disabled"',
    () => withEditor(browser, { ready }, async ({ page, patch, consoleMessages }) => {
    const select = page.locator('select.oversampling-select');
    assert.deepEqual(await select.locator('option').allTextContents(),
        ['Disabled', '2x', '4x', '8x', '16x', '32x', '64x', '128x', '256x']);
    assert.equal(await select.inputValue(), '8');

    await select.selectOption('32');
    await patch.idle();
    assert.deepEqual(controlMessages(patch), [{ type: 'send_value', id: 'oversampling', value: 32 }]);
    await until(() => consoleMessages.some(m => m.type === 'log' && m.text === 'Setting oversampling to 32'),
        { what: 'the log of the new factor' });
    assert.equal(await select.inputValue(), '32');

    patch.clearReceived();
    await patch.setParameter('oversampling', 3);
    await patch.idle();
    assert.equal(await select.inputValue(), '1');
    await until(() => consoleMessages.some(m => m.type === 'error' && m.text === 'Invalid oversampling value: 3'),
        { what: 'the report of the value 3' });
    assert.deepEqual(controlMessages(patch), [], 'an invalid value sends nothing');
}));

test('values from the host move the sliders; while hovered the text shows the value with its unit',
    () => withEditor(browser, { ready }, async ({ page, patch }) => {
    const gain = slider(page, 'gain');
    await gain.hover();
    const text = page.locator('.slider-value');
    for (const [value, shown] of [[12, '12dB'], [-3.5, '-3.5dB'], [2.4, '2.4dB'], [-0.04, '0dB'], [30, '24dB']]) {
        await patch.setParameterFromHost('inputGainParam', value);
        await patch.idle();
        assert.equal(await text.textContent(), shown, `value ${value}`);
    }
    // The value line sits at y = 2 + 68 * (1 - norm): 24 dB at the top, 0 dB in the middle.
    await patch.setParameterFromHost('inputGainParam', 0);
    await patch.idle();
    assert.equal(await page.locator('.value-line line').getAttribute('y1'), '36');
    assert.deepEqual(await page.locator('.tick-lines line').evaluateAll(ls => ls.map(l => l.getAttribute('y1'))), ['36']);

    // Knee: lines at 34 -/+ 18 * 10^(knee / 20), ticks at 72 * (1 - norm) over the travel -12..0.
    await page.locator('svg[role=slider]').nth(1).hover();
    await patch.setParameterFromHost('kneeParam', -6);
    await patch.idle();
    const g = Math.pow(10, Math.fround(-6) / 20);
    const kneeLines = await page.locator('.knee-lines line').evaluateAll(ls => ls.map(l => Number(l.getAttribute('y1'))));
    assert.equal(kneeLines.length, 2);
    assert.ok(Math.abs(kneeLines[0] - (34 - 18 * g)) < 1e-6 && Math.abs(kneeLines[1] - (34 + 18 * g)) < 1e-6, `${kneeLines}`);
    const kneeTick = Number(await page.locator('.tick-lines line').getAttribute('y1'));
    assert.ok(Math.abs(kneeTick - 72 * (1 - (-5.65 + 12) / 12)) < 1e-9);
    assert.equal(await page.locator('svg[role=slider]').nth(1).locator('.slider-value').textContent(), '-6dB');
}));

test('bypass greys the main area over 80 ms, not the status bar, and restores it at once', () => withEditor(browser, { ready }, async ({ page, patch }) => {
    const main = page.locator('.main-container');
    await patch.setParameterFromHost('bypass', true);
    await patch.idle();
    assert.equal(await main.evaluate(e => e.classList.contains('bypassed')), true);
    const on = await main.evaluate(e => { const s = getComputedStyle(e); return [s.transitionDuration, s.transitionProperty]; });
    assert.deepEqual(on, ['0.08s', 'filter']);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.main-container')).filter === 'grayscale(1) brightness(0.8)',
        null, { timeout: 5000 });
    assert.equal(await page.locator('.status-bar').evaluate(e => getComputedStyle(e).filter), 'none');

    await patch.setParameterFromHost('bypass', false);
    await patch.idle();
    assert.equal(await main.evaluate(e => e.classList.contains('bypassed')), false);
    assert.equal(await main.evaluate(e => getComputedStyle(e).filter), 'none', 'no fade back');
}));

test('keys have no default effect while the sliders exist', () => withEditor(browser, { ready }, async ({ page }) => {
    const prevented = await page.evaluate(() => ['keydown', 'keyup'].map(type => {
        const e = new KeyboardEvent(type, { key: 'ArrowDown', cancelable: true, bubbles: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
    }));
    assert.deepEqual(prevented, [true, true]);
}));
