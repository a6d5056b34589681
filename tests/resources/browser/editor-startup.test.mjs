// The editor page's start-up in headless Chromium: what it asks the patch, in
// which order, what it shows before and after the answers, and its fonts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, withEditor, editorStarted, FakePatch, animationFrames, outDir, toolkitAvailable } from './harness.mjs';
import { until, openModulePage } from './toolkit-helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const parameterOrder = ['inputGainParam', 'kneeParam', 'outputGainParam', 'diff', 'bypass', 'gainCompensation', 'oversampling'];
const meterOrder = ['waveformEvent', 'distortionLevelEvent', 'rmsDifferenceEvent', 'truePeakEvent'];

test('start-up sends the status request, seven value requests and four listeners, in order and with only their own fields',
    () => withEditor(browser, { ready: editorStarted }, async ({ patch, page, pageErrors, server }) => {
    const received = patch.messages();
    assert.deepEqual(received[0], { type: 'req_status' });
    assert.deepEqual(received.slice(1, 8), parameterOrder.map(id => ({ type: 'req_param_value', id })));

    const listeners = received.slice(8);
    assert.deepEqual(listeners.map(m => m.endpoint), meterOrder);
    for (const m of listeners) {
        assert.deepEqual(Object.keys(m).sort(), ['endpoint', 'replyType', 'type'], 'no granularity or fullAudioData');
        assert.match(m.replyType, new RegExp(`^event_${m.endpoint}_(0|[1-9]\\d{0,7})$`));
    }
    assert.equal(received.length, 12, 'nothing else is sent at start-up');

    // The view is the block of 400 x 320 px that the manifest gives.
    const box = await page.locator('my-element').boundingBox();
    assert.deepEqual([box.width, box.height], [400, 320]);
    assert.deepEqual(pageErrors, []);
    if (toolkitAvailable()) {
        assert.equal(server.usingFallbackRootPage, false);
        assert.ok(server.requests.includes('/orlo_api/orlo-patch-view.js'), 'loaded through the toolkit\'s view holder');
    }
}));

test('controls show 0, off and "Disabled" until the answers arrive, then the patch\'s values', async () => {
    const patch = new FakePatch({ answerParameterRequests: false });
    await withEditor(browser, { patch }, async ({ page, consoleMessages }) => {
        await patch.waitFor(r => r.filter(m => m.type === 'add_endpoint_listener').length === 4);
        const select = page.locator('select.oversampling-select');
        assert.equal(await select.inputValue(), '1');
        assert.equal(await select.evaluate(s => s.options[s.selectedIndex].text), 'Disabled');
        // The selector is made after the last meter has asked for its events: wait for its report.
        await until(() => consoleMessages.some(m => m.type === 'error' && m.text === 'Invalid oversampling value: 0'),
            { what: 'the selector\'s report of the value 0' });
        assert.equal(await page.locator('svg[role=slider]').first().getAttribute('aria-valuenow'), '0');

        patch.setParameter('oversampling', 8);
        patch.setParameter('inputGainParam', Math.fround(-3.5));
        patch.setParameter('bypass', 1);
        await patch.idle();
        assert.equal(await select.inputValue(), '8');
        const gain = page.locator('svg[role=slider]').nth(0);
        assert.equal(Number(await gain.getAttribute('aria-valuenow')), -3.5);
        assert.equal(await gain.getAttribute('aria-valuetext'), '-3.5 dB');
        assert.ok(await page.locator('button.toggle-button', { hasText: 'bypass' }).evaluate(b => b.classList.contains('button-enabled')));
    });
});

test('each change from the patch shows that slider\'s value line or knee lines for 500 ms, the text keeps the label',
    () => withEditor(browser, async ({ page, patch }) => {
    await patch.idle();
    await page.waitForFunction(() => !document.querySelector('.value-line, .knee-lines'), null, { timeout: 5000 });
    await page.evaluate(() => {
        window.__lineTimes = [];
        new MutationObserver(() => {
            const shown = !!document.querySelector('.knee-lines');
            const last = window.__lineTimes.at(-1);
            if (!last || last.shown !== shown) window.__lineTimes.push({ shown, time: performance.now() });
        }).observe(document.body, { childList: true, subtree: true });
    });

    // The host's change, delivered as the native side does, with the page's clock read just before:
    // the slider's 500 ms start after that, so a page that is slow to draw cannot shorten them here.
    const delivered = await page.evaluate(() => {
        const time = performance.now();
        window.orlo_deliverMessageFromServer({ type: 'param_value', message: { endpointID: 'kneeParam', value: -6 } });
        return time;
    });
    assert.equal(await page.locator('.knee-lines').count(), 1);
    assert.equal(await page.locator('.value-line').count(), 0, 'only the changed slider');
    assert.deepEqual(await page.locator('.slider-text').allTextContents(), ['gain', 'knee', 'output']);

    await page.waitForFunction(() => !document.querySelector('.knee-lines'), null, { timeout: 5000 });
    const times = await page.evaluate(() => window.__lineTimes);
    assert.deepEqual(times.map(t => t.shown), [true, false]);
    const shownFor = times[1].time - delivered;
    assert.ok(shownFor >= 495 && shownFor < 3000, `shown until ${shownFor} ms after the change`);
}));

test('answers that come before the component tree is made are read by the controls: no value line flashes', async () => {
    const modulePage = await openModulePage(browser, { viewport: { width: 400, height: 320 } });
    try {
        const { page } = modulePage;
        const state = await page.evaluate(async () => {
            const { default: createView } = await import('/ui.js');
            // A connection whose patch answers every request at once, inside the call.
            const values = { inputGainParam: -3.5, kneeParam: -6, outputGainParam: 2, diff: true, bypass: false, gainCompensation: true, oversampling: 16 };
            const listeners = {};
            const connection = {
                addParameterListener: (id, l) => { (listeners[id] ??= []).push(l); },
                requestParameterValue: (id) => { for (const l of listeners[id] ?? []) l(values[id]); },
                addEndpointListener: () => {},
                sendEventOrValue: () => {},
                sendParameterGestureStart: () => {},
                sendParameterGestureEnd: () => {},
            };
            const view = createView(connection);
            document.body.appendChild(view);
            await new Promise(resolve => requestAnimationFrame(() => resolve()));
            return {
                lines: document.querySelectorAll('.value-line, .knee-lines').length,
                sliders: [...document.querySelectorAll('svg[role=slider]')].map(s => s.getAttribute('aria-valuenow')),
                toggles: [...document.querySelectorAll('button.toggle-button')].map(b => [b.textContent, b.classList.contains('button-enabled')]),
                oversampling: document.querySelector('select.oversampling-select').value,
            };
        });
        assert.deepEqual(state, {
            lines: 0,
            sliders: ['-3.5', '-6', '2'],
            toggles: [[' diff', true], [' bypass', false], [' auto gain', true]],
            oversampling: '16',
        });
        assert.deepEqual(modulePage.pageErrors, []);
    } finally { await modulePage.close(); }
});

test('a second status without an error keeps the view; the fonts are registered once per view',
    () => withEditor(browser, async ({ page, patch, consoleMessages }) => {
    await patch.idle();
    await page.waitForFunction(() => [...document.fonts].filter(f => f.status === 'loaded').length >= 3);
    const faces = await page.evaluate(() => [...document.fonts].map(f => ({ family: f.family.replace(/"/g, ''), style: f.style, status: f.status })));
    assert.deepEqual(faces, [
        { family: 'Nunito Sans', style: 'normal', status: 'loaded' },
        { family: 'Nunito Sans', style: 'italic', status: 'loaded' },
        { family: 'fontaudio', style: 'normal', status: 'loaded' },
    ]);
    assert.equal(await page.evaluate(() => document.fonts.check('11px "Nunito Sans"')), true);

    const before = patch.messages().length;
    await patch.sendStatus();
    await patch.idle();
    assert.equal(await page.locator('my-element').count(), 1);
    assert.equal(patch.messages().length, before, 'no new requests for an unchanged view');
    assert.ok(!consoleMessages.some(m => m.text.includes('Recreating Patch Connection')));
}));

test('an error status, then a good one, makes the view again with a new registry', () => withEditor(browser, async ({ page, patch, consoleMessages }) => {
    await patch.idle();
    await patch.sendStatus({ error: 'error: <b>bad</b> patch' });
    await patch.idle();
    await page.waitForSelector('my-element', { state: 'detached' });
    patch.clearReceived();
    await patch.sendStatus();
    await page.waitForSelector('my-element');
    await patch.waitFor(r => r.filter(m => m.type === 'add_endpoint_listener').length === 4);
    assert.deepEqual(patch.messages('req_param_value').map(m => m.id), parameterOrder);
    assert.equal(consoleMessages.filter(m => m.type === 'warning' && m.text === 'Warning: Recreating Patch Connection').length, 1);
}));

test('moving the root element keeps its controls; removing it gives back its listeners a microtask later',
    () => withEditor(browser, async ({ page, patch }) => {
    await patch.idle();
    const replyTypes = patch.messages('add_endpoint_listener').map(m => m.replyType);
    patch.clearReceived();
    const listenerCounts = () => page.evaluate(() => [...globalThis.patchConnection.endpoints.values()]
        .filter(e => e.listeners).map(e => e.listeners.length));
    const counts = await listenerCounts();

    await page.evaluate(() => {
        document.querySelector('.main-container').dataset.marker = 'kept';
        const element = document.querySelector('my-element');
        const parent = element.parentNode;
        element.remove();
        parent.appendChild(element); // attached again before the microtask runs
    });
    await patch.idle();
    assert.equal(await page.locator('.main-container').getAttribute('data-marker'), 'kept');
    assert.deepEqual(patch.messages(), []);

    const afterRemoval = await page.evaluate(async () => {
        const element = document.querySelector('my-element');
        element.remove();
        const atOnce = element.childElementCount;
        await Promise.resolve();
        await Promise.resolve();
        return [atOnce, element.childElementCount];
    });
    assert.ok(afterRemoval[0] > 0 && afterRemoval[1] === 0, `built until the microtask: ${afterRemoval}`);
    await patch.idle();
    assert.deepEqual(patch.messages().map(m => [m.type, m.replyType]), replyTypes.map(r => ['remove_endpoint_listener', r]));
    assert.ok(counts.every(n => n > 0));
    assert.deepEqual(await listenerCounts(), counts.map(() => 0), 'the destroyed controls no longer listen to the wrappers');
}));

test('screenshot of the editor at 400 x 320 for a person to look at', () => withEditor(browser, async ({ page, patch }) => {
    await patch.idle();
    await page.waitForFunction(() => [...document.fonts].filter(f => f.status === 'loaded').length >= 3);
    patch.setParameterFromHost('inputGainParam', 6);
    patch.setParameterFromHost('kneeParam', -6);
    patch.setParameterFromHost('outputGainParam', -2);
    for (let i = 0; i < 400; i++) {
        const t = i / 400;
        const env = 0.3 + 0.6 * Math.abs(Math.sin(t * Math.PI * 5));
        const wobble = env * (0.8 + 0.2 * Math.sin(i * 1.7));
        const clip = Math.min(wobble, 0.5);
        patch.emit('waveformEvent', { min: -wobble, max: wobble * 0.95, clippedMin: -clip, clippedMax: clip * 0.95 });
    }
    for (let i = 0; i < 60; i++) patch.emit('distortionLevelEvent', 0.15 + 0.25 * Math.abs(Math.sin(i / 6)));
    patch.emit('rmsDifferenceEvent', -0.2);
    patch.emit('truePeakEvent', -0.4);
    await patch.idle();
    // The value lines of the changed sliders go after their 500 ms.
    await page.waitForFunction(() => !document.querySelector('.value-line, .knee-lines'), null, { timeout: 5000 });
    await animationFrames(page, 3);
    fs.mkdirSync(outDir, { recursive: true });
    const file = path.join(outDir, 'editor.png');
    await page.screenshot({ path: file });
    const png = fs.readFileSync(file);
    assert.equal(png.readUInt32BE(16), 400);
    assert.equal(png.readUInt32BE(20), 320);
}));
