//
// Finding and showing a patch's view.
//
// createPatchView() loads the view module that the connection's manifest
// names (or the generic view), calls its default export with the connection
// and sizes the element it returns. createPatchViewHolder() wraps that
// element in an "orlo-patch-view-holder", which scales a view that gives
// scale limits so that it fits the holder's parent.
//
// A view module's default export takes the connection and returns an
// element, a promise of one, or nothing. The element may offer
// getScaleFactorLimits() → { minScale, maxScale } to be scaled to fit.
//

import { PatchConnection } from "./orlo-patch-connection.js";

const HTMLElementBase = globalThis.HTMLElement ?? class {};

const holderElementName = "orlo-patch-view-holder";

/** The manifest's view entry. A manifest whose "view" is a list of views
 *  uses the first of them.
 */
function getManifestView (manifest)
{
    const view = manifest?.view;
    return Array.isArray (view) ? view[0] : view;
}

/** The kinds of view that the connection's patch offers: "custom" when its
 *  manifest names a view module, and always "generic".
 */
export function getAvailableViewTypes (patchConnection)
{
    if (! patchConnection)
        return [];

    if (getManifestView (patchConnection.manifest)?.src)
        return ["custom", "generic"];

    return ["generic"];
}

/** Creates the patch's view element. Only a preferredType of exactly
 *  "generic" changes the choice (it forces the generic view).
 *  Resolves to undefined when there is no connection or manifest, or when the
 *  view module gives nothing; rejects when the module can't be loaded or its
 *  default export throws.
 */
export async function createPatchView (patchConnection, preferredType)
{
    if (! patchConnection?.manifest)
        return undefined;

    let view = getManifestView (patchConnection.manifest);

    if (preferredType === "generic" && view?.src)
        view = undefined;

    const moduleAddress = view?.src ? patchConnection.getResourceAddress (view.src)
                                    : new URL ("./orlo-generic-patch-view.js", import.meta.url).href;

    const viewModule = await import (moduleAddress);
    const element = await viewModule.default (patchConnection);

    if (! element)
        return undefined;

    element.style.display = "block";

    if (view?.width > 10)
        element.style.width = view.width + "px";

    if (view?.height > 10)
        element.style.height = view.height + "px";

    return element;
}

function getContentSize (element)
{
    const style = window.getComputedStyle (element);

    return {
        width:  element.clientWidth  - parseFloat (style.paddingLeft) - parseFloat (style.paddingRight),
        height: element.clientHeight - parseFloat (style.paddingTop)  - parseFloat (style.paddingBottom),
    };
}

/** Computes the scale that fits a view of one size into a container of
 *  another, within the view's limits; undefined when the view should not be
 *  scaled (no limits, both limits 0, or a view that has no size yet).
 */
export function getScaleToFit (limits, viewSize, containerSize)
{
    if (! limits || ! (limits.minScale || limits.maxScale))
        return undefined;

    if (! (viewSize.width > 0 && viewSize.height > 0))
        return undefined;

    const minScale = limits.minScale || 0.25;
    const maxScale = limits.maxScale || 5.0;
    const fit = Math.min (containerSize.width / viewSize.width, containerSize.height / viewSize.height);

    return Math.min (maxScale, Math.max (minScale, fit));
}

/** Sets the scale transform of parentToScale so that the view fits
 *  parentContainerToFitTo, or "none" when the view isn't scalable.
 */
export function scalePatchViewToFit (view, parentToScale, parentContainerToFitTo)
{
    const limits = view?.getScaleFactorLimits?.();
    let scale;

    if (limits && parentContainerToFitTo)
        scale = getScaleToFit (limits, getContentSize (view), getContentSize (parentContainerToFitTo));

    parentToScale.style.transform = scale !== undefined ? `scale(${scale})` : "none";
}

class PatchViewHolder extends HTMLElementBase
{
    constructor (view)
    {
        super();

        this.view = view;
        this.resizeObserver = undefined;
        this.setAttribute ("style", "display: block; position: relative; width: 100%; height: 100%; overflow: visible; transform-origin: 0% 0%;");
    }

    connectedCallback()
    {
        this.appendChild (this.view);

        const parent = this.parentElement;
        this.resizeObserver = new ResizeObserver (() => scalePatchViewToFit (this.view, this, this.parentElement));

        if (parent)
            this.resizeObserver.observe (parent);

        scalePatchViewToFit (this.view, this, parent);
    }

    disconnectedCallback()
    {
        this.resizeObserver?.disconnect();
        this.resizeObserver = undefined;
        this.replaceChildren();
    }
}

/** createPatchView's element wrapped in a new "orlo-patch-view-holder", or
 *  undefined when there is no view.
 */
export async function createPatchViewHolder (patchConnection, preferredType)
{
    const view = await createPatchView (patchConnection, preferredType);

    if (! view)
        return undefined;

    if (! customElements.get (holderElementName))
        customElements.define (holderElementName, PatchViewHolder);

    return new (customElements.get (holderElementName)) (view);
}
