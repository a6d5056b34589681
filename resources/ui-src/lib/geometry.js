// Pure geometry and number helpers of the editor's controls and meters.

/** Slider grid: 8 px cells and the golden ratio. */
export const GRID = 8;
export const RATIO = 1.618033988749;
export const SLIDER_WIDTH = 6 * GRID;                                       // 48
export const SLIDER_HEIGHT = Math.floor(SLIDER_WIDTH * RATIO / GRID) * GRID; // 72
export const METER_WIDTH = SLIDER_WIDTH - 4;                                // 44
export const METER_HEIGHT = Math.floor(METER_WIDTH * RATIO / GRID) * GRID + 4; // 68

const valueFormat = new Intl.NumberFormat('en-US', { minimumFractionDigits: 0, maximumFractionDigits: 1 });

/** A slider's value text: at most one decimal, no trailing zeros ("-3.5", "12"). */
export function formatSliderValue(v) {
    return valueFormat.format(v);
}

/**
 * The value a slider drag sends: the start value's position moved by the
 * pointer's travel (100 px cover the whole range, upward raises), rounded to
 * the step (halves upward) and kept inside min..max.
 */
export function dragValue({ min, max, step }, startValue, startY, y) {
    const range = max - min;
    const n = (startValue - min) / range + (startY - y) / 100;
    let v = roundToStep(min + n * range, step);
    if (v < min) v = min;
    if (v > max) v = max;
    return v + 0; // never -0
}

/** Rounds a value to the step, as a slider shows it after a drag. */
export function roundToStep(v, step) {
    return cleanStepValue(Math.round(v / step) * step, step) + 0;
}

// Removes the binary noise of k * step (0.30000000000000004 -> 0.3).
function cleanStepValue(v, step) {
    if (!Number.isFinite(v)) return v;
    const decimals = Math.min(12, Math.max(0, Math.ceil(-Math.log10(Math.abs(step) || 1)) + 1));
    return Number(v.toFixed(decimals));
}

/** The clipper's transfer function for input u and knee gain h (0 < h <= 1). */
export function kneeTransfer(u, h) {
    if (u >= -h && u <= h) return u;
    if (!(h < 1)) return u > 0 ? 1 : -1; // 0 dB knee: a hard clip
    if (u > h) return (1 - h) * Math.tanh((u - h) / (1 - h)) + h;
    return (1 - h) * Math.tanh((u + h) / (1 - h)) - h;
}

/** The path of the knee curve for a knee in dB, drawn in a box of width x height. */
export function kneeCurvePath(width, height, kneeDb) {
    const H = height - 4;
    const c = H / 2;
    const s = H / 4;
    const g = Math.pow(10, kneeDb / 20);
    let d = `M 0.00 ${c.toFixed(2)}`;
    for (let k = 1; k <= 64; k++) {
        const x = k / 64 * width;
        const u = 2 - 4 * k / 64;
        d += ` L ${x.toFixed(2)} ${(c + s * kneeTransfer(u, g)).toFixed(2)}`;
    }
    return d;
}

//==============================================================================
// Meter state machines (the drawing is in the components)

/** Distortion meter smoothing: envelope and two one-pole smoothers. */
export class DistortionSmoother {
    constructor() {
        this.envelope = 0;
        this.first = 0;
        this.second = 0;
    }

    /** Takes one event; returns the value to store (the second smoother times 1.5). */
    push(x) {
        if (typeof x === 'number') {
            if (Number.isNaN(x)) x = 2;
            x = Math.min(2, Math.max(-2, x));
        }
        // A value that is no number fails every comparison: the envelope only decays.
        if (x > this.envelope) this.envelope = this.envelope + (x - this.envelope) * 0.9;
        else this.envelope = this.envelope * 0.7;
        this.first = this.first + (this.envelope - this.first) * 0.2;
        this.second = this.second + (this.first - this.second) * 0.2;
        return this.second * 1.5;
    }
}

export const RMS_TIME_CONSTANT_MS = 10;

/**
 * One frame's step of the difference meter's shown value toward its target
 * after dtMs milliseconds: (target - shown) * dt / 10, limited to the whole
 * remaining distance. Frames of 10 ms or less get the plain linear step; a
 * longer or late frame lands on the target instead of passing it, so the
 * shown value can neither oscillate nor grow without bound.
 */
export function rmsStep(shown, target, dtMs) {
    if (!(dtMs > 0)) return shown;
    const k = dtMs / RMS_TIME_CONSTANT_MS;
    if (k >= 1) return target;
    const next = shown + (target - shown) * k;
    return Number.isFinite(next) ? next : target;
}
