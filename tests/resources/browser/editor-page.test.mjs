// The parts of the editor around the controls in headless Chromium: the status
// bar, the licence window, and what the page does with unexpected values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openEditor } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function ready(editor) {
    await editor.patch.waitFor(r => r.filter(m => m.type === 'add_endpoint_listener').length === 4);
    await editor.patch.idle();
}

const gainSlider = (page) => page.locator('svg[role=slider]').nth(0);

// Records, inside the page, whether the description and the selector were ever both in the page at once.
const watchStatusBar = (page) => page.evaluate(() => {
    window.__bothAtOnce = false;
    new MutationObserver(() => {
        if (document.querySelector('.component-description') && document.querySelector('select.oversampling-select'))
            window.__bothAtOnce = true;
    }).observe(document.querySelector('.status-bar'), { childList: true, subtree: true });
});

const descriptionShown = (page) => page.waitForFunction(
    () => document.querySelector('.component-description') && !document.querySelector('select.oversampling-select'), null, { timeout: 5000 });
const selectorShown = (page) => page.waitForFunction(
    () => !document.querySelector('.component-description') && document.querySelector('select.oversampling-select'), null, { timeout: 5000 });

test('hovering a slider crossfades the selector into its description and back to a selector made afresh', async () => {
    const editor = await openEditor(browser);
    try {
        await ready(editor);
        const { page, patch } = editor;
        await watchStatusBar(page);
        const description = page.locator('.component-description');
        await gainSlider(page).hover();
        await descriptionShown(page);
        assert.equal(await description.textContent(), 'Input gain / Distortion meter');
        assert.equal(await page.evaluate(() => window.__bothAtOnce), true, 'both lie on each other while they fade');

        await patch.setParameterFromHost('oversampling', 16);
        await page.evaluate(() => { window.__bothAtOnce = false; });
        await page.mouse.move(5, 5);
        await selectorShown(page);
        assert.equal(await page.evaluate(() => window.__bothAtOnce), true);
        assert.equal(await page.locator('select.oversampling-select').inputValue(), '16', 'reads the value afresh');

        await page.locator('svg[role=slider]').nth(1).hover();
        await descriptionShown(page);
        assert.equal(await description.textContent(), 'Knee of the distortion curve');
    } finally { await editor.close(); }
});

test('rebuilding the selector adds no listeners: a bad value is reported once, however often it was rebuilt', async () => {
    const editor = await openEditor(browser);
    try {
        await ready(editor);
        const { page, patch } = editor;
        const listenerCount = () => page.evaluate(() => globalThis.patchConnection.endpoints.get('oversampling').listeners.length);
        const before = await listenerCount();
        for (let i = 0; i < 4; i++) {
            await gainSlider(page).hover();
            await descriptionShown(page);
            await page.mouse.move(5, 5);
            await selectorShown(page);
        }
        assert.equal(await listenerCount(), before);
        await patch.setParameter('oversampling', 3);
        await patch.idle();
        await page.waitForTimeout(20);
        const reports = editor.consoleMessages.filter(m => m.type === 'error' && m.text === 'Invalid oversampling value: 3');
        assert.equal(reports.length, 1);
    } finally { await editor.close(); }
});

test('the version label opens the licence window over the whole view; only its close control closes it', async () => {
    const editor = await openEditor(browser);
    try {
        await ready(editor);
        const { page } = editor;
        const window = page.locator('.license-window');
        assert.equal(await window.evaluate(e => getComputedStyle(e).display), 'none');

        for (let round = 0; round < 2; round++) {
            await page.locator('.version-info', { hasText: '0.1-beta' }).click();
            assert.equal(await window.evaluate(e => getComputedStyle(e).display), 'flex');
            assert.deepEqual(await window.boundingBox(), { x: 0, y: 0, width: 400, height: 320 });
            const content = page.locator('.license-content');
            assert.deepEqual(await content.evaluate(e => { const s = getComputedStyle(e); return [s.backgroundColor, s.overflowY]; }),
                ['rgb(255, 255, 255)', 'scroll']);

            await page.mouse.click(4, 316); // the dimmed area
            assert.equal(await window.evaluate(e => getComputedStyle(e).display), 'flex');
            await page.keyboard.press('Escape');
            assert.equal(await window.evaluate(e => getComputedStyle(e).display), 'flex');

            await page.locator('.close-button').click();
            assert.equal(await window.evaluate(e => getComputedStyle(e).display), 'none');
        }
    } finally { await editor.close(); }
});

test('the licence view lists the agreement and the twelve notices in order', async () => {
    const editor = await openEditor(browser);
    try {
        await ready(editor);
        const { page } = editor;
        assert.equal(await page.locator('.license-view h1').first().textContent(), 'Halvoren Pentamor Licenses');
        const notices = await page.locator('.license-view h3').allTextContents();
        const expected = ['Svelte', 'CLAP', 'VST SDK', 'AudioUnitSDK', 'Nunito', 'Fontaudio', 'CHOC', 'WebView2Loader.dll', 'RtMidi', 'RtAudio', 'minimp3', 'zlib'];
        assert.equal(notices.length, expected.length);
        notices.forEach((n, i) => assert.ok(n.includes(expected[i]), `${n} names ${expected[i]}`));
        const fullLicence = await page.locator('.license-view h5').allTextContents();
        assert.deepEqual(fullLicence, ['SIL Open Font License, Version 1.1']);
        const oflText = await page.locator('.license-view h5 + .license-text').textContent();
        assert.match(oflText, /SIL OPEN FONT LICENSE Version 1\.1/);
        assert.match(await page.locator('.license-view').textContent(), /minimal font made under that family name/);
    } finally { await editor.close(); }
});

test('values and events of the wrong kind from the patch are never read as HTML and break nothing', async () => {
    const editor = await openEditor(browser);
    try {
        await ready(editor);
        const { page, patch } = editor;
        const markup = '<img src="x" id="injected" onerror="window.__injected = true">';
        for (const id of ['inputGainParam', 'kneeParam', 'outputGainParam', 'diff', 'bypass', 'gainCompensation', 'oversampling'])
            patch.setParameter(id, markup);
        for (const id of ['waveformEvent', 'distortionLevelEvent', 'rmsDifferenceEvent', 'truePeakEvent'])
            patch.emit(id, markup);
        patch.emit('waveformEvent', { min: markup });
        await patch.idle();
        await gainSlider(page).hover();
        await page.waitForTimeout(100);
        assert.equal(await page.locator('#injected, my-element img').count(), 0);
        assert.equal(await page.evaluate(() => window.__injected ?? false), false);
        assert.deepEqual(editor.pageErrors.map(e => e.message), []);
    } finally { await editor.close(); }
});
