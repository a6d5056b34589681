// Test harness for the editor's web pages in headless Chromium.
//
// What it offers:
//   - launchBrowser(): Debian's Chromium driven by playwright-core.
//   - serveResources(): a tiny HTTP server on 127.0.0.1 that answers like the
//     plug-in's web view does: "/" is the root page template with the manifest,
//     the default view and the extra setup code filled in; every other path is
//     a file under resources/ (or an override), with the MIME types of the
//     native side, "no-store" caching, and 404 for anything else.
//   - FakePatch: a patch of our own that speaks the view protocol. The page's
//     calls of orlo_sendMessageToServer(msg) travel as JSON (like the native
//     binding, so undefined members vanish) and are recorded; each message to
//     the page is delivered by evaluating
//     "window.orlo_deliverMessageFromServer?.(" + JSON + ");", one evaluation
//     per message, in order. `settle()` waits for the deliveries, `idle()` also
//     for the page to stop sending (use it before checking exact messages).
//   - openEditor(): all of the above wired together for one page;
//     withEditor() opens one for the length of a callback and closes it.
//
// Until the toolkit's root page template and patch connection exist under
// resources/, openEditor() falls back to a small page of its own that loads
// ui.js with a minimal connection and mounts the view like the view holder.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const resourcesDir = path.join(repoRoot, 'resources');
export const outDir = path.join(repoRoot, 'out');

//==============================================================================
// Browser

/** The Chromium executable: $CHROMIUM_PATH, else the first chromium on PATH. */
export function findChromium() {
    if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = path.join(dir, name);
            try {
                fs.accessSync(candidate, fs.constants.X_OK);
                return candidate;
            } catch { /* keep looking */ }
        }
    }
    if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
    throw new Error('Chromium not found: install Debian\'s chromium package or set CHROMIUM_PATH');
}

/** Launches headless Chromium. The caller closes the browser it gets. */
export async function launchBrowser({ args = [] } = {}) {
    const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--font-render-hinting=none', ...args];
    if (process.getuid?.() === 0) flags.push('--no-sandbox');
    return chromium.launch({ executablePath: findChromium(), args: flags, headless: true });
}

//==============================================================================
// The plug-in's patch as the page sees it

/** The manifest of the plug-in's patch, as the native side fills it in. */
export const pentamorManifest = Object.freeze({
    OrloVersion: '1',
    ID: 'com.halvoren.pentamor',
    name: 'Pentamor',
    description: '',
    category: 'effect',
    manufacturer: 'Halvoren',
    isInstrument: false,
    version: '0.1',
    plugin: { manufacturerCode: 'nUvo', pluginCode: 'qRal' },
    view: { src: 'ui.js', width: 400, height: 320, resizable: true },
    source: ['Clipper.orlo', 'DistortionMeter.orlo', 'Main.orlo', 'OutputMixer.orlo', 'PeakMeter.orlo',
        'RmsDifferenceMeter.orlo', 'Waveform.orlo', 'o-1x.gen.orlo'],
});

const f32 = { type: 'float32' };
const param = (endpointID, endpointType, dataType, annotation) =>
    ({ endpointID, endpointType, dataType, annotation, purpose: 'parameter' });

/** The program details of the plug-in's signal chain. */
export const pentamorDetails = Object.freeze({
    mainProcessor: 'Main',
    inputs: [
        { endpointID: 'in', endpointType: 'stream', dataType: { type: 'vector', element: f32, size: 2 }, purpose: 'audio in', numAudioChannels: 2 },
        param('inputGainParam', 'event', f32, { name: 'Gain', unit: 'dB', min: -24, max: 24, step: 0.1, init: 0, automatable: true }),
        param('kneeParam', 'event', f32, { name: 'Knee', unit: 'dB', min: -16, max: 0, step: 0.1, init: 0, automatable: true }),
        param('outputGainParam', 'event', f32, { name: 'Output', unit: 'dB', min: -24, max: 24, step: 0.1, init: 0, automatable: true }),
        param('oversampling', 'event', { type: 'int32' }, { name: 'Oversampling', unit: 'x', min: 1, max: 256, step: 1, init: 8, automatable: false }),
        param('gainCompensation', 'value', { type: 'bool' }, { name: 'Gain compensation', boolean: true, init: false, automatable: false }),
        param('bypass', 'value', { type: 'bool' }, { name: 'Bypass', boolean: true, init: false, automatable: true }),
        param('diff', 'value', { type: 'bool' }, { name: 'Diff', boolean: true, init: false, automatable: false }),
        { endpointID: 'truePeakReset', endpointType: 'event', dataType: { type: 'int32' } },
    ],
    outputs: [
        { endpointID: 'out', endpointType: 'stream', dataType: { type: 'vector', element: f32, size: 2 }, purpose: 'audio out', numAudioChannels: 2 },
        { endpointID: 'waveformEvent', endpointType: 'event', dataType: { type: 'object', class: 'Event', members: { min: f32, max: f32, clippedMin: f32, clippedMax: f32 } } },
        { endpointID: 'distortionLevelEvent', endpointType: 'event', dataType: f32 },
        { endpointID: 'rmsDifferenceEvent', endpointType: 'event', dataType: f32 },
        { endpointID: 'truePeakEvent', endpointType: 'event', dataType: f32 },
        { endpointID: 'console', endpointType: 'event', dataType: { type: 'string' }, purpose: 'console' },
    ],
});

/**
 * Snaps and clamps a parameter value the way the patch does, from the
 * endpoint's annotation; the result is a float32, as the patch stores it.
 */
export function snapParameterValue(annotation, value) {
    const a = annotation || {};
    const texts = typeof a.text === 'string' ? a.text.split('|').filter((t, i, all) => !(t === '' && i === all.length - 1)) : [];
    let min = Number(a.min ?? 0), max = Number(a.max ?? 1);
    if (texts.length >= 2 && !(a.min !== undefined && a.max !== undefined)) { min = 0; max = texts.length - 1; }
    const step = Number(a.step ?? 0);
    let v = typeof value === 'boolean' ? (value ? 1 : 0) : Number(value);
    let bins = 0;
    if (texts.length >= 2) bins = texts.length;
    else if (a.boolean) bins = 2;
    else if (a.discrete && step > 0 && Math.trunc((max - min) / step) >= 1) bins = Math.trunc((max - min) / step) + 1;
    if (bins) {
        const p = Math.min(1, Math.max(0, (v - min) / (max - min)));
        const i = Math.min(bins - 1, Math.trunc(p * bins));
        return Math.fround(min + (max - min) * (i / (bins - 1)));
    }
    if (step > 0) v = Math.sign(v) * Math.round(Math.abs(v) / step) * step;
    return Math.fround(Math.min(max, Math.max(min, v)));
}

//==============================================================================
// Fake patch

/**
 * A patch of our own on the far side of the page's bridge. It records every
 * message the page sends (`received`), answers the requests of the view
 * protocol like the patch runtime does, and lets a test play the host and the
 * signal chain: `setParameterFromHost`, `emit`, `sendStatus`.
 *
 * Deliveries are queued and made one evaluation at a time, in order; `settle()`
 * waits until every queued delivery has been evaluated.
 */
export class FakePatch {
    constructor({ manifest = pentamorManifest, details = pentamorDetails, sampleRate = 44100, host = 'CLAP',
        error = '', answerParameterRequests = true } = {}) {
        this.manifest = manifest;
        this.details = details;
        this.sampleRate = sampleRate;
        this.host = host;
        this.error = error;
        this.answerParameterRequests = answerParameterRequests;
        this.received = [];        // every message from the page, parsed from its JSON
        this.delivered = [];       // every message delivered to the page
        this.listeners = [];       // endpoint listeners: { endpoint, replyType, granularity, fullAudioData }
        this.storedState = {};
        this.parameters = new Map();
        for (const e of details.inputs || [])
            if (e.purpose === 'parameter')
                this.parameters.set(e.endpointID, { annotation: e.annotation || {}, value: snapParameterValue(e.annotation, e.annotation?.init ?? e.annotation?.min ?? 0) });
        this.page = null;
        this.queue = Promise.resolve();
        this.pending = 0;
        this.messageWaiters = [];
        this.errors = [];
    }

    /** Binds orlo_sendMessageToServer into every page load of `page`. Call before navigating. */
    async attach(page) {
        this.page = page;
        await page.exposeBinding('__orloNativeBridge', (_source, json) => {
            this.handleArgumentsJSON(json);
            return null;
        });
        // Like the native binding: the arguments travel as one JSON array, and the call returns a promise.
        await page.addInitScript(() => {
            window.orlo_sendMessageToServer = (...args) => window.__orloNativeBridge(JSON.stringify(args));
        });
    }

    handleArgumentsJSON(json) {
        let args;
        try { args = JSON.parse(json); } catch (e) { this.errors.push(e); return; }
        if (!Array.isArray(args) || args.length === 0) return;
        const msg = args[0];
        this.received.push(msg);
        try { this.handleClientMessage(msg); } catch (e) { this.errors.push(e); }
        // Waiters whose condition still fails stay registered for the next message.
        this.messageWaiters = this.messageWaiters.filter(w => !w.check());
    }

    /** Messages received so far, optionally only those of one type. */
    messages(type) { return type ? this.received.filter(m => m.type === type) : [...this.received]; }

    /** Forgets the messages received so far. */
    clearReceived() { this.received.length = 0; }

    /** Resolves once `predicate(received)` holds; rejects after `timeoutMs`. */
    waitFor(predicate, timeoutMs = 5000, what = 'messages') {
        return new Promise((resolve, reject) => {
            const waiter = {
                check: () => {
                    if (!predicate(this.received)) return false;
                    clearTimeout(waiter.timer);
                    this.messageWaiters = this.messageWaiters.filter(w => w !== waiter);
                    resolve(this.received);
                    return true;
                },
            };
            waiter.timer = setTimeout(() => {
                this.messageWaiters = this.messageWaiters.filter(w => w !== waiter);
                reject(new Error(`timed out waiting for ${what}; received: ${JSON.stringify(this.received)}`));
            }, timeoutMs);
            if (!waiter.check()) this.messageWaiters.push(waiter);
        });
    }

    statusContent() {
        return { error: this.error, manifest: this.manifest, details: this.details, sampleRate: this.sampleRate, host: this.host };
    }

    /** Answers one request of the view protocol, like the patch runtime. */
    handleClientMessage(msg) {
        if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return false;
        switch (msg.type) {
            case 'req_status': this.sendStatus(); return true;
            case 'req_param_value': {
                if (typeof msg.id !== 'string') throw new Error(msg.id === undefined ? 'No string dictionary supplied' : 'Value is not a string');
                if (this.answerParameterRequests && this.parameters.has(msg.id))
                    this.deliver({ type: 'param_value', message: { endpointID: msg.id, value: this.parameters.get(msg.id).value } });
                return true;
            }
            case 'send_value': {
                const p = this.parameters.get(msg.id);
                if (p) {
                    const v = snapParameterValue(p.annotation, msg.value);
                    if (v !== p.value) this.setParameter(msg.id, v);
                } else {
                    for (const l of this.listeners)
                        if (l.endpoint === msg.id) this.deliver({ type: l.replyType, message: msg.value });
                }
                return true;
            }
            case 'send_gesture_start':
            case 'send_gesture_end':
                if (typeof msg.id !== 'string') throw new Error('Value is not a string');
                return true;
            case 'add_endpoint_listener':
                this.listeners.push({ endpoint: msg.endpoint ?? '', replyType: msg.replyType ?? '', granularity: msg.granularity ?? 0, fullAudioData: !!msg.fullAudioData });
                return true;
            case 'remove_endpoint_listener':
                this.listeners = this.listeners.filter(l => !(l.endpoint === msg.endpoint && l.replyType === msg.replyType));
                return true;
            case 'req_reset':
                for (const [id, p] of this.parameters) this.setParameter(id, snapParameterValue(p.annotation, p.annotation.init ?? p.annotation.min ?? 0));
                return true;
            case 'req_state_value':
                if (msg.key) this.deliver({ type: 'state_key_value', message: { key: msg.key, value: this.storedState[msg.key] } });
                return true;
            case 'send_state_value':
                if (msg.value === undefined || msg.value === null) delete this.storedState[msg.key ?? ''];
                else this.storedState[msg.key ?? ''] = msg.value;
                if (msg.key) this.deliver({ type: 'state_key_value', message: { key: msg.key, value: msg.value } });
                return true;
            case 'clear_all_state_values':
                for (const key of Object.keys(this.storedState)) {
                    delete this.storedState[key];
                    if (key) this.deliver({ type: 'state_key_value', message: { key } });
                }
                return true;
            case 'req_full_state':
                if (msg.replyType) {
                    const parameters = [];
                    for (const [name, p] of this.parameters)
                        if (p.value !== snapParameterValue(p.annotation, p.annotation.init ?? p.annotation.min ?? 0)) parameters.push({ name, value: p.value });
                    this.deliver({ type: msg.replyType, message: { parameters, values: { ...this.storedState } } });
                }
                return true;
            case 'send_full_state': case 'set_cpu_info_rate': case 'load_patch': case 'unload':
                return true;
            default:
                return false;
        }
    }

    /** Sets a parameter inside the patch and tells the page, as after any accepted change. */
    setParameter(id, value) {
        const p = this.parameters.get(id);
        if (!p) throw new Error(`no parameter ${id}`);
        p.value = value;
        return this.deliver({ type: 'param_value', message: { endpointID: id, value } });
    }

    /** A change made by the host's automation: snapped like the patch does, then sent to the page. */
    setParameterFromHost(id, value) {
        const p = this.parameters.get(id);
        if (!p) throw new Error(`no parameter ${id}`);
        return this.setParameter(id, snapParameterValue(p.annotation, value));
    }

    /** The signal chain emits one event on an output endpoint: each listener of it gets the value. */
    emit(endpoint, value) {
        let last = this.queue;
        for (const l of this.listeners)
            if (l.endpoint === endpoint) last = this.deliver({ type: l.replyType, message: value });
        return last;
    }

    /** Whether the page listens to an endpoint. */
    hasListener(endpoint) { return this.listeners.some(l => l.endpoint === endpoint); }

    sendStatus(overrides = {}) {
        return this.deliver({ type: 'status', message: { ...this.statusContent(), ...overrides } });
    }

    /** Queues one message for the page; resolves once it has been evaluated there. */
    deliver(message) {
        if (!this.page) throw new Error('FakePatch is not attached to a page');
        const script = 'window.orlo_deliverMessageFromServer?.(' + JSON.stringify(message, null, 2) + ');';
        this.pending++;
        this.queue = this.queue.then(async () => {
            this.delivered.push(message);
            try { await this.page.evaluate(script); } catch (e) { this.errors.push(e); }
            this.pending--;
        });
        return this.queue;
    }

    /**
     * Waits until the exchange with the page has come to rest: every delivery
     * evaluated, and no message from the page for `quietMs` after a round trip
     * through the page. Use it before checking that exactly some messages came.
     */
    async idle(quietMs = 60, timeoutMs = 10000) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
            if (Date.now() > deadline)
                throw new Error(`the page did not come to rest within ${timeoutMs} ms; received: ${this.received.length} messages`);
            await this.settle();
            const count = this.received.length;
            await this.page.evaluate(() => new Promise(resolve => setTimeout(resolve, 0)));
            await new Promise(resolve => setTimeout(resolve, quietMs));
            if (this.received.length === count && this.pending === 0) return;
        }
    }

    /** Waits until every delivery queued so far has been evaluated in the page. */
    async settle() {
        let q;
        do { q = this.queue; await q; } while (q !== this.queue);
    }
}

//==============================================================================
// Serving resources like the native side

const mimeTypes = {
    htm: 'text/html', html: 'text/html', php: 'text/html', css: 'text/css', txt: 'text/plain', md: 'text/markdown',
    js: 'application/javascript', wasm: 'application/wasm', json: 'application/json', xml: 'application/xml',
    wav: 'audio/wav', ogg: 'audio/ogg', flac: 'audio/flac', mid: 'audio/mid', mp3: 'audio/mpeg', mp4: 'audio/mp4',
    aif: 'audio/x-aiff', aiff: 'audio/x-aiff', flv: 'video/x-flv', png: 'image/png', jpe: 'image/jpeg', jpeg: 'image/jpeg',
    jpg: 'image/jpeg', gif: 'image/gif', bmp: 'image/bmp', tiff: 'image/tiff', tif: 'image/tiff',
    ico: 'image/vnd.microsoft.icon', svg: 'image/svg+xml', svgz: 'image/svg+xml', otf: 'font/otf', sfnt: 'font/sfnt',
    ttf: 'font/ttf', woff: 'font/woff', woff2: 'font/woff2',
};

/** The MIME type the native side gives a served file. */
export function mimeTypeFor(filePath) {
    const ext = path.posix.extname(filePath).slice(1).toLowerCase();
    return mimeTypes[ext] || 'application/octet-stream';
}

const templateCandidates = [
    'templates/editor-root-page.html', 'templates/orlo-root-page.html', 'templates/root-page.html',
    'orlo_api/orlo-root-page.html', 'orlo_api/templates/root-page.html', 'root-page.html',
];

/**
 * The root page template under resources/: the first file of a few likely
 * names, else any .html file there that holds all three placeholders.
 * Null while none exists.
 */
export function findRootPageTemplate(root = resourcesDir) {
    if (process.env.ORLO_ROOT_TEMPLATE) return process.env.ORLO_ROOT_TEMPLATE;
    for (const c of templateCandidates) {
        const p = path.join(root, c);
        if (fs.existsSync(p)) return p;
    }
    const walk = (dir) => {
        let entries = [];
        try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return null; }
        for (const e of entries) {
            const p = path.join(dir, e.name);
            if (e.isDirectory() && e.name !== 'ui-src' && e.name !== 'node_modules') { const r = walk(p); if (r) return r; }
            else if (e.isFile() && /\.html?$/.test(e.name)) {
                const text = fs.readFileSync(p, 'utf8');
                if (text.includes('$MANIFEST$') && text.includes('$VIEW_TO_USE$') && text.includes('$EXTRA_SETUP_CODE$')) return p;
            }
        }
        return null;
    };
    return walk(root);
}

/** Whether the toolkit's root page and connection are there to load the editor through. */
export function toolkitAvailable(root = resourcesDir) {
    return !!findRootPageTemplate(root) && fs.existsSync(path.join(root, 'orlo_api/orlo-patch-connection.js'))
        && fs.existsSync(path.join(root, 'orlo_api/orlo-patch-view.js'));
}

/** Fills the root page template as the native side does: plain replacement, no escaping. */
export function fillRootPage(template, { manifest = pentamorManifest, view, extraSetupCode = '' } = {}) {
    const viewObject = view !== undefined ? view : (Array.isArray(manifest.view) ? manifest.view[0] : manifest.view) || {};
    return template
        .split('$MANIFEST$').join(JSON.stringify(manifest, null, 2))
        .split('$VIEW_TO_USE$').join(JSON.stringify(viewObject, null, 2))
        .split('$EXTRA_SETUP_CODE$').join(extraSetupCode);
}

// A root page of the harness's own, used only while the toolkit's page and
// connection are missing: a minimal connection that speaks the same protocol,
// and a holder that mounts the view like the toolkit's view holder.
const fallbackRootPage = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Orlo Patch Controls</title></head>
<style>* { box-sizing: border-box; padding: 0; margin: 0; border: 0; } html { background: black; overflow: hidden; }
body { display: block; position: absolute; width: 100%; height: 100%; color: white; font-family: Monaco, Consolas, monospace; }
#orlo-view-container { display: block; position: relative; width: 100%; height: 100%; overflow: auto; }</style>
<body><div id="orlo-view-container"></div></body>
<script type="module">
const manifest = $MANIFEST$;
class MinimalConnection {
  constructor() { this.listenersPerType = {}; this.manifest = manifest; window.orlo_deliverMessageFromServer = m => this.deliverMessageFromServer(m); }
  addEventListener(t, l) { if (t && l) (this.listenersPerType[t] ??= []).push(l); }
  removeEventListener(t, l) { const a = this.listenersPerType[t]; const i = a ? a.indexOf(l) : -1; if (i >= 0) a.splice(i, 1); }
  dispatchEvent(t, e) { for (const l of [...(this.listenersPerType[t] || [])]) l(e); }
  sendMessageToServer(m) { window.orlo_sendMessageToServer(m); }
  getResourceAddress(p) { return p.startsWith('/') ? p : '/' + p; }
  requestStatusUpdate() { this.sendMessageToServer({ type: 'req_status' }); }
  addStatusListener(l) { this.addEventListener('status', l); }
  sendEventOrValue(id, value, rampFrames, timeout) { this.sendMessageToServer({ type: 'send_value', id, value, rampFrames, timeout }); }
  sendParameterGestureStart(id) { this.sendMessageToServer({ type: 'send_gesture_start', id }); }
  sendParameterGestureEnd(id) { this.sendMessageToServer({ type: 'send_gesture_end', id }); }
  requestParameterValue(id) { this.sendMessageToServer({ type: 'req_param_value', id }); }
  addParameterListener(id, l) { this.addEventListener('param_value_' + id, l); }
  removeParameterListener(id, l) { this.removeEventListener('param_value_' + id, l); }
  addEndpointListener(id, l, granularity, fullAudioData) {
    const replyType = 'event_' + id + '_' + Math.floor(Math.random() * 100000000).toString();
    l['orlo_endpointListenerID_' + id] = replyType; this.addEventListener(replyType, l);
    this.sendMessageToServer({ type: 'add_endpoint_listener', endpoint: id, replyType, granularity, fullAudioData });
  }
  deliverMessageFromServer(msg) {
    if (msg.type === 'status') this.manifest = msg.message?.manifest;
    if (msg.type === 'param_value') this.dispatchEvent('param_value_' + msg.message.endpointID, msg.message.value);
    this.dispatchEvent(msg.type, msg.message);
  }
}
const connection = new MinimalConnection();
const container = document.getElementById('orlo-view-container');
let active = false;
connection.addStatusListener(async status => {
  if (status?.error) { active = false; const pre = document.createElement('pre'); pre.id = 'orlo-error-text'; pre.textContent = status.error; container.replaceChildren(pre); return; }
  if (active) return;
  container.replaceChildren();
  const view = connection.manifest?.view;
  const module = await import(connection.getResourceAddress(view.src));
  const element = await module.default(connection);
  if (!element) return;
  element.style.display = 'block';
  if (view.width > 10) element.style.width = view.width + 'px';
  if (view.height > 10) element.style.height = view.height + 'px';
  const holder = document.createElement('div');
  holder.style.cssText = 'display: block; position: relative; width: 100%; height: 100%; overflow: visible; transform-origin: 0% 0%;';
  holder.appendChild(element);
  container.appendChild(holder);
  active = true;
});
connection.requestStatusUpdate();
</script>
</html>`;

/**
 * Starts an HTTP server on 127.0.0.1 that serves `root` (resources/) like the
 * plug-in's web view serves its virtual files.
 *
 * Options: `manifest`, `view`, `extraSetupCode` (filled into the root page),
 * `template` (a template text to use instead of the one under resources/),
 * `useFallbackRootPage` (force the harness's own root page), `files` (an
 * object from request path, such as "/ui.js", to content: served instead of
 * the file; null makes the path a 404).
 *
 * Returns { url, port, requests, close() }; `requests` lists every path asked for.
 */
export async function serveResources({ root = resourcesDir, manifest = pentamorManifest, view, extraSetupCode = '',
    template, useFallbackRootPage, files = {} } = {}) {
    const requests = [];
    let rootTemplate = template;
    const fallback = useFallbackRootPage ?? (template === undefined && !toolkitAvailable(root));
    if (rootTemplate === undefined && !fallback) rootTemplate = fs.readFileSync(findRootPageTemplate(root), 'utf8');
    if (fallback) rootTemplate = fallbackRootPage;

    const server = http.createServer((req, res) => {
        const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
        requests.push(urlPath);
        const send = (status, body, type) => {
            const headers = { 'Cache-Control': 'no-store', 'Access-Control-Allow-Origin': '*' };
            if (body !== undefined) { headers['Content-Type'] = type; headers['Content-Length'] = Buffer.byteLength(body); }
            res.writeHead(status, headers);
            res.end(body);
        };
        if (urlPath === '/' || urlPath === '') return send(200, fillRootPage(rootTemplate, { manifest, view, extraSetupCode }), 'text/html');
        if (Object.hasOwn(files, urlPath)) {
            const content = files[urlPath];
            return content === null ? send(404) : send(200, content, mimeTypeFor(urlPath));
        }
        const relative = path.posix.normalize(urlPath).replace(/^\/+/, '');
        if (relative === 'orlo_api/orlo-version.js' && !fs.existsSync(path.join(root, relative)))
            return send(200, 'export function getOrloVersion() { return "1.0.0"; }', 'application/javascript');
        const file = path.join(root, relative);
        if (!file.startsWith(root + path.sep) || relative.startsWith('ui-src/')) return send(404);
        let body;
        try { body = fs.readFileSync(file); } catch { return send(404); }
        if (body.length === 0) return send(404);
        return send(200, body, mimeTypeFor(relative));
    });
    await new Promise((resolve, reject) => { server.once('error', reject); server.listen(0, '127.0.0.1', resolve); });
    const port = server.address().port;
    return {
        url: `http://127.0.0.1:${port}/`, port, requests, usingFallbackRootPage: fallback,
        close: () => new Promise(resolve => { server.closeAllConnections?.(); server.close(() => resolve()); }),
    };
}

//==============================================================================
// One editor page, wired up

/**
 * Opens the editor: serves resources/, attaches a FakePatch, loads "/" in a new
 * page of `browser` (400 x 320 CSS pixels unless `viewport` says otherwise) and
 * waits until the view's root element "my-element" is in the page (unless
 * `waitForView` is false).
 *
 * Returns { page, patch, server, consoleMessages, pageErrors, close() }. close()
 * closes the page's context and the server; the browser stays open.
 */
export async function openEditor(browser, { patch = new FakePatch(), viewport = { width: 400, height: 320 },
    deviceScaleFactor = 1, waitForView = true, serverOptions = {} } = {}) {
    const server = await serveResources({ manifest: patch.manifest, ...serverOptions });
    const context = await browser.newContext({ viewport, deviceScaleFactor });
    const page = await context.newPage();
    const consoleMessages = [];
    const pageErrors = [];
    page.on('console', m => consoleMessages.push({ type: m.type(), text: m.text() }));
    page.on('pageerror', e => pageErrors.push(e));
    await patch.attach(page);
    await page.goto(server.url);
    if (waitForView) await page.waitForSelector('my-element', { state: 'attached', timeout: 15000 });
    return {
        page, patch, server, consoleMessages, pageErrors, context,
        close: async () => { await context.close(); await server.close(); },
    };
}

/**
 * Opens the editor as openEditor() does, runs `body` with what openEditor()
 * returns, and closes it afterwards, whether `body` succeeds or throws; gives
 * back what `body` returns. Called as withEditor(browser, body) or
 * withEditor(browser, options, body): the options are openEditor()'s, plus
 * `ready`, an async function of the editor run before `body` (for example
 * editorStarted).
 */
export async function withEditor(browser, options, body) {
    if (typeof options === 'function') [options, body] = [{}, options];
    const { ready, ...openOptions } = options;
    const editor = await openEditor(browser, openOptions);
    try {
        if (ready) await ready(editor);
        return await body(editor);
    } finally {
        await editor.close();
    }
}

/** Waits until the editor has asked for its four meters' events and the page has come to rest. */
export async function editorStarted(editor) {
    await editor.patch.waitFor(r => r.filter(m => m.type === 'add_endpoint_listener').length === 4);
    await editor.patch.idle();
}

/** Waits for `n` animation frames in the page. */
export function animationFrames(page, n = 2) {
    return page.evaluate(n => new Promise(resolve => {
        const step = () => (--n <= 0 ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
    }), n);
}

/** Reads RGBA pixels of a canvas at the given buffer coordinates: [[r, g, b, a], ...]. */
export function canvasPixels(page, selector, points) {
    return page.evaluate(({ selector, points }) => {
        const canvas = document.querySelector(selector);
        if (!canvas) throw new Error('no canvas ' + selector);
        const ctx = canvas.getContext('2d');
        return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data));
    }, { selector, points });
}

/** A fresh temporary directory (removed by the caller if it cares). */
export function tempDir(prefix = 'orlo-browser-') {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}
