// The editor's endpoint layer: one wrapper per endpoint of the patch that the
// page drives or shows. Every component reaches the patch through these
// wrappers; nothing else in the page calls the patch connection.
//
// All of this runs on the page's one script thread.

/** The endpoints the page uses, in the order of its start-up requests. */
export const endpointsConfig = {
    inputGainParam: { type: 'parameter' },
    kneeParam: { type: 'parameter' },
    outputGainParam: { type: 'parameter' },
    diff: { type: 'parameter' },
    bypass: { type: 'parameter' },
    gainCompensation: { type: 'parameter' },
    oversampling: { type: 'parameter' },
    waveformEvent: { type: 'event-output' },
    distortionLevelEvent: { type: 'event-output' },
    rmsDifferenceEvent: { type: 'event-output' },
    truePeakEvent: { type: 'event-output' },
    truePeakReset: { type: 'event-input' },
};

/**
 * A parameter of the patch. `value` is the last value the page knows (0 until
 * the patch answers); listeners hear every value, the page's own changes at
 * once and the patch's answers when they arrive.
 */
export class ParameterEndpoint {
    constructor(patchConnection, endpointId, rampFrames) {
        this.patchConnection = patchConnection;
        this.endpointId = endpointId;
        this.rampFrames = rampFrames;
        this.value = 0;
        this.listeners = [];

        patchConnection.addParameterListener(endpointId, (newValue) => {
            this.value = newValue;
            this.notify(newValue);
        });
        patchConnection.requestParameterValue(endpointId);
    }

    getValue() { return this.value; }
    startGesture() { this.patchConnection.sendParameterGestureStart(this.endpointId); }
    stopGesture() { this.patchConnection.sendParameterGestureEnd(this.endpointId); }

    setValue(v) {
        this.value = v;
        this.patchConnection.sendEventOrValue(this.endpointId, v, this.rampFrames);
        this.notify(v);
    }

    /**
     * Adds a callback for every later value. Returns a function that removes it
     * again: a component that goes away must call it, or the wrapper keeps
     * calling into the destroyed component.
     */
    listen(callback) {
        this.listeners.push(callback);
        return () => {
            const i = this.listeners.indexOf(callback);
            if (i >= 0) this.listeners.splice(i, 1);
        };
    }

    notify(v) {
        // A listener may remove itself while it runs: call over a copy.
        for (const l of [...this.listeners]) l(v);
    }
}

/** An event input of the patch. */
export class EventInputEndpoint {
    constructor(patchConnection, endpointId) {
        this.patchConnection = patchConnection;
        this.endpointId = endpointId;
    }

    send(v) { this.patchConnection.sendEventOrValue(this.endpointId, v); }
}

/** An event output of the patch; each listener gets every event's value. */
export class EventOutputEndpoint {
    constructor(patchConnection, endpointId) {
        this.patchConnection = patchConnection;
        this.endpointId = endpointId;
    }

    /** Registers the callback with the patch. Returns a function that unregisters it. */
    listen(callback) {
        this.patchConnection.addEndpointListener(this.endpointId, callback);
        return () => this.patchConnection.removeEndpointListener?.(this.endpointId, callback);
    }
}

const wrapperClasses = {
    'parameter': ParameterEndpoint,
    'event-input': EventInputEndpoint,
    'event-output': EventOutputEndpoint,
};

/**
 * The page's endpoints, made from the table. The page holds one registry at a
 * time, in the global `patchConnection`.
 */
export class EndpointRegistry {
    constructor(patchConnection, config) {
        this.patchConnection = patchConnection;
        this.endpointsConfig = config;
        this.endpoints = new Map();

        for (const [id, row] of Object.entries(config)) {
            const WrapperClass = wrapperClasses[row?.type];
            if (!WrapperClass) continue;
            this.endpoints.set(id, new WrapperClass(patchConnection, id, row.rampFrames));
        }
    }

    static createConnection(patchConnection, config) {
        if (globalThis.patchConnection instanceof EndpointRegistry)
            console.warn('Warning: Recreating Patch Connection');
        globalThis.patchConnection = new EndpointRegistry(patchConnection, config);
    }

    /** The registry in use; throws when none has been made. */
    static getConnection() {
        const registry = globalThis.patchConnection;
        if (!(registry instanceof EndpointRegistry))
            throw new Error('Patch Connection is not assigned');
        return registry;
    }

    getParameter(id) { return this.lookUp(id, 'parameter', ' is not a parameter'); }
    getEventInput(id) { return this.lookUp(id, 'event-input', ' is not an event input'); }
    getEventOutput(id) { return this.lookUp(id, 'event-output', ' is not an event output'); }

    lookUp(id, type, notOfType) {
        const row = Object.hasOwn(this.endpointsConfig, id) ? this.endpointsConfig[id] : undefined;
        if (!row) throw new Error('Cannot find endpoint config for ' + id);
        if (row.type !== type) throw new Error('Endpoint ' + id + notOfType);
        const wrapper = this.endpoints.get(id);
        if (!wrapper) throw new Error('Endpoint ' + id + ' is not defined');
        return wrapper;
    }
}
