// The parts of the editor around the controls in headless Chromium: the status
// bar, the licence window, and what the page does with unexpected values.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withEditor, editorStarted, animationFrames } from './harness.mjs';
import { until } from './toolkit-helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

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

test('hovering a slider crossfades the selector into its description and back to a selector made afresh',
    () => withEditor(browser, { ready: editorStarted }, async ({ page, patch }) => {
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
}));

test('rebuilding the selector adds no listeners: a bad value is reported once, however often it was rebuilt',
    () => withEditor(browser, { ready: editorStarted }, async ({ page, patch, consoleMessages }) => {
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
    const reports = () => consoleMessages.filter(m => m.type === 'error' && m.text === 'Invalid oversampling value: 3');
    await until(() => reports().length > 0, { what: 'the report of the value 3' });
    await patch.idle();
    await page.evaluate(() => new Promise(resolve => setTimeout(resolve, 0))); // console events of that task have come
    assert.equal(reports().length, 1);
}));

test('the version label opens the licence window over the whole view; only its close control closes it',
    () => withEditor(browser, { ready: editorStarted }, async ({ page }) => {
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
}));

test('the licence view lists the agreement and the twelve notices in order', () => withEditor(browser, { ready: editorStarted }, async ({ page }) => {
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
}));

test('values and events of the wrong kind from the patch are never read as HTML and break nothing',
    () => withEditor(browser, { ready: editorStarted }, async ({ page, patch, pageErrors }) => {
    const markup = '<img src="x" id="injected" onerror="window.__injected = true">';
    for (const id of ['inputGainParam', 'kneeParam', 'outputGainParam', 'diff', 'bypass', 'gainCompensation', 'oversampling'])
        patch.setParameter(id, markup);
    for (const id of ['waveformEvent', 'distortionLevelEvent', 'rmsDifferenceEvent', 'truePeakEvent'])
        patch.emit(id, markup);
    patch.emit('waveformEvent', { min: markup });
    await patch.idle();
    await gainSlider(page).hover();
    await descriptionShown(page);
    await animationFrames(page, 3);
    assert.equal(await page.locator('#injected, my-element img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected ?? false), false);
    assert.deepEqual(pageErrors.map(e => e.message), []);
}));

test('in a window smaller than 400 x 320 the view keeps its size and scrolls inside its container; the page never scrolls',
    () => withEditor(browser, { ready: editorStarted, viewport: { width: 200, height: 160 } }, async ({ page }) => {
    const box = await page.locator('my-element').boundingBox();
    assert.deepEqual([box.width, box.height], [400, 320], 'not scaled down');
    assert.equal(await page.locator('orlo-patch-view-holder').evaluate(h => h.style.transform), 'none');
    const scrolled = await page.evaluate(() => {
        const container = document.getElementById('orlo-view-container');
        container.scrollTo(150, 100);
        window.scrollTo(150, 100);
        return { container: [container.scrollLeft, container.scrollTop], page: [window.scrollX, window.scrollY] };
    });
    assert.deepEqual(scrolled, { container: [150, 100], page: [0, 0] });
}));

test('the layout: header, waveform band, the control row centred with 32 px free at each side, and the status bar',
    () => withEditor(browser, { ready: editorStarted }, async ({ page }) => {
    const boxes = await page.evaluate(() => {
        const box = (selector, index = 0) => {
            const b = document.querySelectorAll(selector)[index].getBoundingClientRect();
            return [b.x, b.y, b.width, b.height];
        };
        return {
            main: box('.main-container'), waveform: box('canvas.waveform-view'),
            leftPanel: box('.side-panel', 0), gain: box('.slider-container', 0), knee: box('.slider-container', 1),
            output: box('.slider-container', 2), rightPanel: box('.side-panel', 1),
            distortion: box('canvas.distortion-meter'), difference: box('canvas.rms-difference-meter'),
            statusBar: box('.status-bar'),
        };
    });
    assert.deepEqual(boxes, {
        main: [0, 0, 400, 296], waveform: [0, 24, 400, 176],
        leftPanel: [32, 208, 80, 72], gain: [120, 208, 48, 72], knee: [176, 208, 48, 72],
        output: [232, 208, 48, 72], rightPanel: [288, 208, 80, 72],
        distortion: [122, 210, 44, 68], difference: [234, 210, 44, 68],
        statusBar: [0, 296, 400, 24],
    });
    // The side panels hold their content next to the sliders; the toggles end 8 px from the right edge.
    const edges = await page.evaluate(() => {
        const rect = (e) => e.getBoundingClientRect();
        const [, bypass, autoGain] = document.querySelectorAll('button.toggle-button');
        return { autoGainRight: rect(autoGain).right, bypassRight: rect(bypass).right, truePeakLeft: rect(document.querySelector('button.tp-meter')).left };
    });
    assert.deepEqual(edges, { autoGainRight: 112, bypassRight: 392, truePeakLeft: 288 });
}));

test('the shared colours and text styles', () => withEditor(browser, { ready: editorStarted }, async ({ page }) => {
    const grey = 'oklch(0.63 0.01 257.28)';
    const nunito = '"Nunito Sans"';
    const cases = [
        // selector, computed style properties and their values
        ['.company-name', { color: grey, fontSize: '10px', fontFamily: nunito }],
        ['.product-name', { color: grey, fontSize: '7px', fontFamily: nunito }],
        ['.main-container', { backgroundImage: 'linear-gradient(oklch(0.2 0.01 257.28) 0%, oklch(0.14 0 257.28) 100%)' }],
        ['button.toggle-button', { color: 'rgb(156, 156, 156)', fontSize: '12px', fontFamily: nunito }],
        ['.slider-text', { fill: 'rgb(232, 232, 232)', fontSize: '11px', fontFamily: nunito }],
        ['button.tp-meter', { color: 'rgb(91, 91, 91)', fontSize: '12px', fontWeight: '100', fontFamily: nunito }],
        ['.status-bar', { color: grey, backgroundColor: 'rgb(0, 0, 0)', fontSize: '10px', fontWeight: '100', fontFamily: nunito }],
        ['.status-bar .label', { color: grey, fontSize: '10px', fontWeight: '100', fontFamily: nunito }],
        ['select.oversampling-select', { color: grey, fontSize: '10px', fontFamily: nunito, width: '40px', height: '14px' }],
        ['.license-window', { backgroundColor: 'rgba(0, 0, 0, 0.5)' }],
        ['.license-content', { backgroundColor: 'rgb(255, 255, 255)', color: 'rgb(0, 0, 0)', fontFamily: 'Monaco, Consolas, monospace' }],
    ];
    const actual = await page.evaluate((cases) => cases.map(([selector, expected]) => {
        const style = getComputedStyle(document.querySelector(selector));
        return [selector, Object.fromEntries(Object.keys(expected).map(p => [p, style[p]]))];
    }), cases);
    assert.deepEqual(actual, cases);

    // Hover colours: the version label, and the selector while the status bar shows it.
    await page.locator('.version-info').hover();
    assert.equal(await page.locator('.version-info').evaluate(e => getComputedStyle(e).color), 'oklch(0.93 0.01 257.28)');
    await page.locator('select.oversampling-select').hover();
    assert.equal(await page.locator('select.oversampling-select').evaluate(e => getComputedStyle(e).color), 'oklch(0.93 0.01 257.28)');
}));
