//
// Ready-made controls for patch parameters.
//
// Each control binds itself to one parameter endpoint of a PatchConnection:
// while it is in the page it listens for the parameter's value and asks for
// it once; user actions send the value bracketed by a gesture. Controls never
// move on their own: they show the value that comes back from the patch.
//
//   Knob                   a rotary control, optionally bipolar or with a
//                          non-linear mid point
//   Switch                 a two-state switch for boolean parameters
//   Options                a drop-down list for text options or discrete steps
//   LabelledControlHolder  a control with the parameter's name and value text
//
// createControl() / createLabelledControl() pick the fitting control for an
// endpoint; getAllCSS() gives the style rules of all of them, which use the
// custom properties --foreground and --background of the surrounding page.
//
// Loading this module registers the custom elements "orlo-knob-control",
// "orlo-switch-control", "orlo-options-control" and
// "orlo-labelled-control-holder" (each only if the name is still free).
//

import { PatchConnection } from "./orlo-patch-connection.js";

// Lets the module load where there is no DOM (in unit tests, for example);
// the controls themselves can only be made in a page.
const HTMLElementBase = globalThis.HTMLElement ?? class {};

//==============================================================================
// Value logic shared by the controls. None of it touches the DOM.

function toFiniteNumber (value)
{
    return (typeof value === "number" && Number.isFinite (value)) ? value : undefined;
}

/** The default value of an endpoint: the annotation's "init", else the
 *  endpoint's "defaultValue", else 0.
 */
export function getDefaultValue (endpointInfo)
{
    return endpointInfo?.annotation?.init || endpointInfo?.defaultValue || 0;
}

/** The range that knobs and discrete option lists use.
 *
 *  min is the annotation's "min" (0 when absent). max is the annotation's
 *  "max" when that lies above min, so a range such as -16 to 0 stays -16 to
 *  0; without a usable "max" the range ends at 1 (or at min + 1 when min is
 *  not below 1).
 */
export function getParameterRange (annotation)
{
    const min = toFiniteNumber (annotation?.min) ?? 0;
    let max = toFiniteNumber (annotation?.max);

    if (max === undefined || max <= min)
        max = min < 1 ? 1 : min + 1;

    return { min, max };
}

export const knobMinRotation = -132;
export const knobMaxRotation = 132;

const knobArcLength = 184;
const knobUnipolarDashLength = 184;
const knobBipolarDashLength = 251.5;

function clampRotation (degrees)
{
    return Math.min (knobMaxRotation, Math.max (knobMinRotation, degrees));
}

/** The knob's value range and its mapping between rotation (degrees, -132 to
 *  132) and value. With a "mid" strictly inside the range the mapping is a
 *  power curve that puts mid at the top (rotation 0); otherwise it is linear.
 *  A knob whose min and max add up to 0 is bipolar.
 */
export function getKnobMapping (annotation)
{
    const { min, max } = getParameterRange (annotation);
    const range = max - min;
    const mid = toFiniteNumber (annotation?.mid);
    const hasMid = mid !== undefined && mid !== 0 && mid > min && mid < max;
    const isBipolar = min + max === 0;

    const clampProportion = (p) => Number.isFinite (p) ? Math.min (1, Math.max (0, p)) : 0;

    if (hasMid)
    {
        const skew = Math.log ((mid - min) / range) / Math.log (0.5);

        return {
            min, max, mid, isBipolar,
            toValue:    (rotation) => min + range * Math.pow ((clampRotation (rotation) + 132) / 264, skew),
            toRotation: (value) => -132 + 264 * Math.pow (clampProportion ((value - min) / range), 1 / skew),
        };
    }

    return {
        min, max, mid: undefined, isBipolar,
        toValue:    (rotation) => min + range * (clampRotation (rotation) + 132) / 264,
        toRotation: (value) => -132 + 264 * clampProportion ((value - min) / range),
    };
}

export function getKnobDashLength (isBipolar)
{
    return isBipolar ? knobBipolarDashLength : knobUnipolarDashLength;
}

/** The value track's dash offset for a rotation: a unipolar knob fills its
 *  arc from the start to the rotation, a bipolar one from the top towards it.
 */
export function getKnobDashOffset (rotation, isBipolar)
{
    return getKnobDashLength (isBipolar) - knobArcLength / 264 * (isBipolar ? rotation : rotation + 132);
}

/** A knob's value text: two decimals, a blank and the unit. */
export function formatKnobValue (value, unit)
{
    return Number (value).toFixed (2) + " " + (unit ?? "");
}

/** The pieces of an annotation's "text" split at "|", or undefined when it
 *  has no text. A trailing "|" gives no empty last piece, as on the patch
 *  side, so the options line up with the patch's value bins.
 */
export function getTextOptionPieces (annotation)
{
    const text = annotation?.text;

    if (typeof text !== "string")
        return undefined;

    const pieces = text.split ("|");

    if (pieces.length > 1 && pieces[pieces.length - 1] === "")
        pieces.pop();

    return pieces;
}

export function hasTextOptions (annotation)
{
    return (getTextOptionPieces (annotation)?.length ?? 0) > 1;
}

export function isExplicitlyDiscrete (annotation)
{
    return !! annotation?.discrete && toFiniteNumber (annotation?.step) > 0;
}

/** The option list of an endpoint that has text options or is explicitly
 *  discrete: { options: [{ value, text }], min, max, toIndex (value) }.
 */
export function getOptionList (endpointInfo)
{
    const annotation = endpointInfo?.annotation;
    const options = [];
    let min = 0, max = 1;

    const pieces = getTextOptionPieces (annotation);

    if (pieces && pieces.length > 1)
    {
        const count = pieces.length;
        const steps = count > 1 ? count - 1 : 1;
        min = 0;
        max = steps;
        let step = 1;

        const annotationMin = toFiniteNumber (annotation.min);
        const annotationMax = toFiniteNumber (annotation.max);

        if (annotationMin !== undefined && annotationMax !== undefined)
        {
            min = annotationMin;
            max = annotationMax;
            step = (max - min) / steps;
        }

        for (let i = 0; i < count; ++i)
            options.push ({ value: min + step * i, text: pieces[i] });
    }
    else if (isExplicitlyDiscrete (annotation))
    {
        const step = annotation.step;
        ({ min, max } = getParameterRange (annotation));
        const count = Math.floor ((max - min) / step) + 1;

        for (let i = 0; i < count; ++i)
        {
            const value = min + step * i;
            options.push ({ value, text: formatKnobValue (value, annotation.unit) });
        }
    }

    const toIndex = (value) =>
    {
        const steps = options.length > 1 ? options.length - 1 : 1;
        const index = Math.floor (Math.min (steps, (value - min) / (max - min) * options.length));
        return Number.isFinite (index) ? Math.min (Math.max (0, index), Math.max (0, options.length - 1)) : 0;
    };

    return { options, min, max, toIndex };
}

/** The name shown for an endpoint: the annotation's "name", else the
 *  endpoint's "name", else its ID, else empty.
 */
export function getEndpointDisplayName (endpointInfo)
{
    return endpointInfo?.annotation?.name || endpointInfo?.name || endpointInfo?.endpointID || "";
}

//==============================================================================
/** The base of every control: binds to one parameter endpoint.
 *
 *  The control owns its listener; the connection is only borrowed. Nothing is
 *  reported when a value can't be sent.
 */
export class ParameterControlBase extends HTMLElementBase
{
    constructor()
    {
        super();

        this.patchConnection = undefined;
        this.endpointInfo = undefined;
        this.defaultValue = 0;
        this.listener = undefined;

        // Presses on a control must not reach the elements around it.
        this.onmousedown = (e) => e.stopPropagation();
    }

    /** Binds the control to an endpoint of a connection (undefined leaves it
     *  unbound). A control in the page starts listening at once.
     */
    setEndpoint (patchConnection, endpointInfo)
    {
        this.detachListener();

        this.patchConnection = patchConnection;
        this.endpointInfo = endpointInfo;
        this.defaultValue = getDefaultValue (endpointInfo);

        if (this.isConnected)
            this.attachListener();
    }

    /** Called with each value of the parameter; each control overrides it. */
    valueChanged (newValue) {}

    setValue (value)
    {
        this.patchConnection?.sendEventOrValue (this.endpointInfo?.endpointID, value);
    }

    beginGesture()          { this.patchConnection?.sendParameterGestureStart (this.endpointInfo?.endpointID); }
    endGesture()            { this.patchConnection?.sendParameterGestureEnd (this.endpointInfo?.endpointID); }

    setValueAsGesture (value)
    {
        this.beginGesture();
        this.setValue (value);
        this.endGesture();
    }

    resetToDefault()
    {
        if (this.defaultValue !== null)
            this.setValueAsGesture (this.defaultValue);
    }

    connectedCallback()     { this.attachListener(); }
    disconnectedCallback()  { this.detachListener(); }

    // private
    attachListener()
    {
        if (this.patchConnection && this.endpointInfo)
        {
            this.detachListener();

            const endpointID = this.endpointInfo.endpointID;
            this.listener = (newValue) => this.valueChanged (newValue);
            this.listener.endpointID = endpointID;
            this.patchConnection.addParameterListener (endpointID, this.listener);
            this.patchConnection.requestParameterValue (endpointID);
        }
    }

    detachListener()
    {
        if (this.listener)
        {
            if (this.patchConnection?.removeParameterListener)
                this.patchConnection.removeParameterListener (this.listener.endpointID, this.listener);

            this.listener = undefined;
        }
    }
}

//==============================================================================
/** A rotary knob. Drag up or down (Shift for fine steps), double-click to
 *  return to the default value.
 */
export class Knob extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo)
    {
        super();

        this.rotation = undefined;
        this.dragState = undefined;

        this.onMouseMove = (e) => this.handleMouseMove (e);
        this.onMouseUp = () => this.endDrag();
        this.onTouchMove = (e) => this.handleTouchMove (e);
        this.onTouchEnd = () => this.endDrag();

        this.addEventListener ("mousedown", (e) => this.handleMouseDown (e));
        this.addEventListener ("touchstart", (e) => this.handleTouchStart (e), { passive: false });
        this.addEventListener ("dblclick", () => this.resetToDefault());

        this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);

        const annotation = endpointInfo?.annotation;
        this.mapping = getKnobMapping (annotation);
        this.unit = annotation?.unit;

        const isBipolar = this.mapping.isBipolar;
        const dashLength = getKnobDashLength (isBipolar);

        this.classList.add ("knob-container");
        this.innerHTML = `
<svg viewBox="0 0 100 100" xmlns="http://www.w3.org/2000/svg">
  <path class="knob-path knob-track-background" d="M20,76 A 40 40 0 1 1 80 76"></path>
  <path class="knob-path knob-track-value" d="${isBipolar ? "M50.01,10 A 40 40 0 1 1 50 10" : "M20,76 A 40 40 0 1 1 80 76"}"
        stroke-dasharray="${dashLength}"></path>
</svg>
<div class="knob-dial"><div class="knob-dial-tick"></div></div>`;

        this.trackValue = this.querySelector (".knob-track-value");
        this.dial = this.querySelector (".knob-dial");

        this.showRotation (this.mapping.toRotation (this.defaultValue), true);
    }

    static canBeUsedFor (endpointInfo)      { return endpointInfo?.purpose === "parameter"; }

    valueChanged (newValue)                 { this.showRotation (this.mapping.toRotation (Number (newValue)), false); }
    getDisplayValue (v)                     { return formatKnobValue (v, this.unit); }

    // private
    showRotation (degrees, force)
    {
        if (force || degrees !== this.rotation)
        {
            this.rotation = degrees;
            this.trackValue.setAttribute ("stroke-dashoffset", String (getKnobDashOffset (degrees, this.mapping.isBipolar)));
            this.dial.style.transform = `translate(-50%,-50%) rotate(${degrees}deg)`;
        }
    }

    turnBy (movement, isFine)
    {
        const factor = isFine ? 0.25 : 1.5;
        this.dragState.accumulatedRotation = clampRotation (this.dragState.accumulatedRotation - movement * factor);
        this.setValue (this.mapping.toValue (this.dragState.accumulatedRotation));
    }

    handleMouseDown (e)
    {
        if (this.dragState)
            return;

        this.dragState = { lastY: e.screenY, accumulatedRotation: this.rotation };
        this.beginGesture();
        window.addEventListener ("mousemove", this.onMouseMove);
        window.addEventListener ("mouseup", this.onMouseUp);
        e.preventDefault();
    }

    handleMouseMove (e)
    {
        e.preventDefault();

        if (! this.dragState)
            return;

        let movement = e.movementY;

        if (movement === e.screenY)
            movement = e.screenY - this.dragState.lastY;

        this.dragState.lastY = e.screenY;
        this.turnBy (movement, e.shiftKey);
    }

    handleTouchStart (e)
    {
        if (this.dragState)
            return;

        const touch = e.changedTouches[0];

        if (! touch)
            return;

        this.dragState = { lastY: touch.clientY, touchIdentifier: touch.identifier, accumulatedRotation: this.rotation };
        this.beginGesture();
        window.addEventListener ("touchmove", this.onTouchMove, { passive: false });
        window.addEventListener ("touchend", this.onTouchEnd);
        e.preventDefault();
    }

    handleTouchMove (e)
    {
        if (! this.dragState)
            return;

        for (const touch of e.changedTouches)
        {
            if (touch.identifier === this.dragState.touchIdentifier)
            {
                const movement = touch.clientY - this.dragState.lastY;
                this.dragState.lastY = touch.clientY;
                this.turnBy (movement, e.shiftKey);
            }
        }

        e.preventDefault();
    }

    endDrag()
    {
        if (! this.dragState)
            return;

        this.dragState = undefined;
        window.removeEventListener ("mousemove", this.onMouseMove);
        window.removeEventListener ("mouseup", this.onMouseUp);
        window.removeEventListener ("touchmove", this.onTouchMove);
        window.removeEventListener ("touchend", this.onTouchEnd);
        this.endGesture();
    }

    static getCSS()
    {
        return `
.knob-container {
    --knob-track-background-color: var(--background);
    --knob-track-value-color: var(--foreground);
    --knob-dial-border-color: var(--foreground);
    --knob-dial-background-color: var(--background);
    --knob-dial-tick-color: var(--foreground);
    position: relative;
    display: inline-block;
    height: 5rem;
    width: 5rem;
    margin: 0;
    padding: 0;
}

.knob-path {
    fill: none;
    stroke-linecap: round;
    stroke-width: 0.15rem;
}

.knob-track-background {
    stroke: var(--knob-track-background-color);
}

.knob-track-value {
    stroke: var(--knob-track-value-color);
}

.knob-dial {
    position: absolute;
    text-align: center;
    height: 60%;
    width: 60%;
    top: 50%;
    left: 50%;
    border: 0.15rem solid var(--knob-dial-border-color);
    border-radius: 100%;
    box-sizing: border-box;
    transform: translate(-50%,-50%);
    background-color: var(--knob-dial-background-color);
}

.knob-dial-tick {
    position: absolute;
    display: inline-block;
    height: 1rem;
    width: 0.15rem;
    background-color: var(--knob-dial-tick-color);
}
`;
    }
}

//==============================================================================
/** A two-state switch; a click flips the parameter. */
export class Switch extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo)
    {
        super();

        this.currentValue = false;
        this.addEventListener ("click", () => this.setValueAsGesture (this.currentValue ? 0 : 1.0));

        this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);

        this.classList.add ("switch-container");
        this.innerHTML = `<div class="switch-outline"><div class="switch-thumb"></div></div>`;
        this.valueChanged (this.defaultValue);
    }

    static canBeUsedFor (endpointInfo)
    {
        return endpointInfo?.purpose === "parameter" && !! endpointInfo?.annotation?.boolean;
    }

    valueChanged (newValue)
    {
        this.currentValue = newValue > 0.5;
        this.classList.add (this.currentValue ? "switch-on" : "switch-off");
        this.classList.remove (this.currentValue ? "switch-off" : "switch-on");
    }

    getDisplayValue (v)                     { return v > 0.5 ? "On" : "Off"; }

    static getCSS()
    {
        return `
.switch-container {
    --switch-outline-color: var(--foreground);
    --switch-thumb-color: var(--foreground);
    --switch-on-background-color: var(--background);
    --switch-off-background-color: var(--background);
    position: relative;
    display: flex;
    align-items: center;
    justify-content: center;
    height: 100%;
    width: 100%;
    margin: 0;
    padding: 0;
}

.switch-outline {
    position: relative;
    display: inline-block;
    height: 1.5rem;
    width: 2.5rem;
    border-radius: 1rem;
    border: var(--switch-outline-color) solid 0.15rem;
    transition: background-color 0.1s cubic-bezier(0.5, 0, 0.2, 1);
}

.switch-thumb {
    position: absolute;
    top: 50%;
    left: 50%;
    transform: translate(-50%,-50%);
    height: 0.9rem;
    width: 0.9rem;
    background-color: var(--switch-thumb-color);
    border-radius: 100%;
    transition: left 0.1s cubic-bezier(0.5, 0, 0.2, 1);
}

.switch-off .switch-thumb {
    left: 25%;
    background: none;
    border: var(--switch-thumb-color) solid 0.1rem;
    height: 0.8rem;
    width: 0.8rem;
}

.switch-on .switch-thumb {
    left: 75%;
}

.switch-off .switch-outline {
    background-color: var(--switch-on-background-color);
}

.switch-on .switch-outline {
    background-color: var(--switch-off-background-color);
}
`;
    }
}

//==============================================================================
/** A drop-down list of the parameter's text options or discrete steps.
 *  Picking an option sends its value; the list shows the new choice only
 *  when the patch's value comes back.
 */
export class Options extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo)
    {
        super();

        this.options = [];
        this.selectedIndex = 0;
        this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);

        const list = getOptionList (endpointInfo);
        this.options = list.options;
        this.toIndex = list.toIndex;

        this.classList.add ("select-container");

        this.select = document.createElement ("select");

        for (const option of this.options)
        {
            const element = document.createElement ("option");
            element.textContent = option.text;
            this.select.appendChild (element);
        }

        const icon = document.createElement ("div");
        icon.className = "select-icon";

        this.replaceChildren (this.select, icon);

        this.selectedIndex = this.toIndex (this.defaultValue);
        this.select.selectedIndex = this.selectedIndex;

        this.select.addEventListener ("change", () =>
        {
            const picked = this.options[this.select.selectedIndex];
            this.select.selectedIndex = this.selectedIndex;

            if (picked)
                this.setValueAsGesture (picked.value);
        });
    }

    static canBeUsedFor (endpointInfo)
    {
        return endpointInfo?.purpose === "parameter"
                && (hasTextOptions (endpointInfo?.annotation) || isExplicitlyDiscrete (endpointInfo?.annotation));
    }

    valueChanged (newValue)
    {
        this.selectedIndex = this.toIndex (newValue);
        this.select.selectedIndex = this.selectedIndex;
    }

    getDisplayValue (v)                     { return this.options[this.toIndex (v)]?.text ?? ""; }

    static getCSS()
    {
        return `
.select-container {
    position: relative;
    display: block;
    font-size: 0.8rem;
    width: 100%;
    color: var(--foreground);
    border: 0.15rem solid var(--foreground);
    border-radius: 0.6rem;
    margin: 0;
    padding: 0;
}

select {
    background: none;
    appearance: none;
    -webkit-appearance: none;
    font-family: inherit;
    font-size: 0.8rem;
    overflow: hidden;
    text-overflow: ellipsis;
    padding: 0 1.5rem 0 0.6rem;
    outline: none;
    color: var(--foreground);
    height: 2rem;
    box-sizing: border-box;
    margin: 0;
    border: none;
    width: 100%;
}

select option {
    background: var(--background);
    color: var(--foreground);
}

.select-icon {
    position: absolute;
    right: 0.3rem;
    top: 0.5rem;
    pointer-events: none;
    background-color: var(--foreground);
    width: 1.4em;
    height: 1.4em;
    mask: url("${chevronIconAddress}") no-repeat;
    -webkit-mask: url("${chevronIconAddress}") no-repeat;
}
`;
    }
}

const chevronIconAddress = "data:image/svg+xml,"
    + encodeURIComponent (`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M5.3 8.3 12 15l6.7-6.7 1.4 1.4L12 17.8 3.9 9.7z"/></svg>`);

//==============================================================================
/** A control with the parameter's name under it; while hovered or pressed the
 *  value text takes the name's place.
 */
export class LabelledControlHolder extends ParameterControlBase
{
    constructor (patchConnection, endpointInfo, childControl)
    {
        super();

        this.childControl = childControl;
        this.setEndpoint (patchConnection, endpointInfo);
    }

    setEndpoint (patchConnection, endpointInfo)
    {
        super.setEndpoint (patchConnection, endpointInfo);

        this.classList.add ("labelled-control");

        const centred = document.createElement ("div");
        centred.className = "labelled-control-centered-control";

        if (this.childControl)
            centred.appendChild (this.childControl);

        const labelContainer = document.createElement ("div");
        labelContainer.className = "labelled-control-label-container";

        const name = document.createElement ("div");
        name.className = "labelled-control-name";
        name.textContent = getEndpointDisplayName (endpointInfo);

        this.valueText = document.createElement ("div");
        this.valueText.className = "labelled-control-value";

        labelContainer.append (name, this.valueText);
        this.replaceChildren (centred, labelContainer);
    }

    static canBeUsedFor (endpointInfo)      { return endpointInfo?.purpose === "parameter"; }

    valueChanged (newValue)
    {
        this.valueText.textContent = this.childControl?.getDisplayValue?.(newValue) ?? "";
    }

    getDisplayValue (v)                     { return this.childControl?.getDisplayValue?.(v) ?? ""; }

    static getCSS()
    {
        return `
.labelled-control {
    --labelled-control-font-color: var(--foreground);
    --labelled-control-font-size: 0.8rem;
    position: relative;
    display: inline-block;
    margin: 0 0.4rem 0.4rem;
    vertical-align: top;
    text-align: left;
    padding: 0;
}

.labelled-control-centered-control {
    position: relative;
    display: flex;
    align-items: center;
    justify-content: center;
    width: 5.5rem;
    height: 5rem;
}

.labelled-control-label-container {
    position: relative;
    display: block;
    max-width: 5.5rem;
    margin: -0.4rem auto 0.4rem;
    text-align: center;
    font-size: var(--labelled-control-font-size);
    color: var(--labelled-control-font-color);
    cursor: default;
}

.labelled-control-name {
    overflow: hidden;
    text-overflow: ellipsis;
}

.labelled-control-value {
    position: absolute;
    top: 0;
    left: 0;
    right: 0;
    overflow: hidden;
    text-overflow: ellipsis;
    opacity: 0;
}

.labelled-control:hover .labelled-control-name,
.labelled-control:active .labelled-control-name {
    opacity: 0;
}

.labelled-control:hover .labelled-control-value,
.labelled-control:active .labelled-control-value {
    opacity: 1;
}
`;
    }
}

//==============================================================================
const elementNames = new Map ([
    [Knob,                  "orlo-knob-control"],
    [Switch,                "orlo-switch-control"],
    [Options,               "orlo-options-control"],
    [LabelledControlHolder, "orlo-labelled-control-holder"],
]);

if (globalThis.customElements)
    for (const [elementClass, name] of elementNames)
        if (! customElements.get (name))
            customElements.define (name, elementClass);

/** Makes a control through the class registered under its element name, so
 *  that a second copy of this module shares the registered classes.
 */
function makeRegisteredElement (elementClass, ...args)
{
    const registered = globalThis.customElements?.get (elementNames.get (elementClass));
    return new (registered ?? elementClass) (...args);
}

/** The style rules of every control, as one text. */
export function getAllCSS()
{
    return Options.getCSS() + Knob.getCSS() + Switch.getCSS() + LabelledControlHolder.getCSS();
}

/** The fitting control for an endpoint (a Switch, Options or Knob), or
 *  undefined when none fits (e.g. an endpoint that is no parameter).
 */
export function createControl (patchConnection, endpointInfo)
{
    for (const elementClass of [Switch, Options, Knob])
        if (elementClass.canBeUsedFor (endpointInfo))
            return makeRegisteredElement (elementClass, patchConnection, endpointInfo);

    return undefined;
}

/** createControl's control wrapped in a LabelledControlHolder, or undefined. */
export function createLabelledControl (patchConnection, endpointInfo)
{
    const control = createControl (patchConnection, endpointInfo);

    if (control)
        return makeRegisteredElement (LabelledControlHolder, patchConnection, endpointInfo, control);

    return undefined;
}

/** createLabelledControl for the input of the status's "details" whose
 *  "endpointID" is the given one; undefined when there is none.
 */
export function createLabelledControlForEndpointID (patchConnection, status, endpointID)
{
    const inputs = status?.details?.inputs;

    if (Array.isArray (inputs))
        for (const endpointInfo of inputs)
            if (endpointInfo?.endpointID === endpointID)
                return createLabelledControl (patchConnection, endpointInfo);

    return undefined;
}
