//
// The generic patch view: a title bar with the toolkit's logo and the
// patch's name, above one labelled control per visible input parameter.
// Used for patches whose manifest names no view module of their own.
//
// The default export takes a PatchConnection and returns a new view element
// ("orlo-generic-patch-view"). While in the page the view listens for status
// messages and rebuilds all its controls on each one.
//

import * as ParameterControls from "./orlo-parameter-controls.js";

const HTMLElementBase = globalThis.HTMLElement ?? class {};

const elementName = "orlo-generic-patch-view";
const logoAddress = import.meta.url + "/../assets/orlo-logo.svg";

class GenericPatchView extends HTMLElementBase
{
    constructor (patchConnection)
    {
        super();

        this.patchConnection = patchConnection;
        this.status = undefined;
        this.statusListener = (status) =>
        {
            this.status = status;
            this.createControlElements();
        };

        this.attachShadow ({ mode: "open" });
        this.shadowRoot.innerHTML = this.getHTML();

        this.titleElement = this.shadowRoot.querySelector ("orlo-generic-patch-title");
        this.parametersElement = this.shadowRoot.querySelector ("orlo-generic-patch-parameters");
    }

    hasOwnTitleBar()        { return true; }

    connectedCallback()
    {
        this.patchConnection?.addStatusListener (this.statusListener);
        this.patchConnection?.requestStatusUpdate();
    }

    disconnectedCallback()
    {
        this.patchConnection?.removeStatusListener (this.statusListener);
    }

    /** Rebuilds the title and the controls from the last status. */
    createControlElements()
    {
        this.parametersElement.replaceChildren();

        const name = this.status?.manifest?.name;
        this.titleElement.textContent = name ?? "Orlo";

        const inputs = this.status?.details?.inputs;

        if (! Array.isArray (inputs))
            return;

        for (const endpointInfo of inputs)
        {
            if (endpointInfo?.annotation?.hidden === true)
                continue;

            const control = ParameterControls.createLabelledControl (this.patchConnection, endpointInfo);

            if (control)
                this.parametersElement.appendChild (control);
        }
    }

    /** The static content of the shadow root (nothing in it comes from the patch). */
    getHTML()
    {
        return `
<style>
* {
    box-sizing: border-box;
    user-select: none;
    -webkit-user-select: none;
    -moz-user-select: none;
    -ms-user-select: none;
    font-family: Avenir, 'Avenir Next LT Pro', Montserrat, Corbel, 'URW Gothic', source-sans-pro, sans-serif;
    font-size: 0.9rem;
}

:host {
    --header-height: 2.5rem;
    --foreground: #ffffff;
    --background: #1a1a1a;
    display: block;
    height: 100%;
    background-color: var(--background);
}

orlo-generic-patch-main {
    background: var(--background);
    height: 100%;
}

orlo-generic-patch-header {
    width: 100%;
    height: var(--header-height);
    border-bottom: 0.1rem solid var(--foreground);
    display: flex;
    justify-content: space-between;
    align-items: center;
}

orlo-generic-patch-title {
    color: var(--foreground);
    text-overflow: ellipsis;
    white-space: nowrap;
    overflow: hidden;
    cursor: default;
    font-size: 140%;
    font-weight: bold;
}

orlo-generic-patch-logo {
    flex: 1;
    height: 80%;
    margin-left: 0.3rem;
    margin-right: 0.3rem;
    background-color: var(--foreground);
    mask: url("${logoAddress}") no-repeat;
    -webkit-mask: url("${logoAddress}") no-repeat;
    min-width: 6.25rem;
}

orlo-generic-patch-padding {
    flex: 1;
}

orlo-generic-patch-parameters {
    display: flex;
    flex-flow: row wrap;
    justify-content: center;
    height: calc(100% - var(--header-height));
    overflow: auto;
    padding: 1rem;
    text-align: center;
}

${ParameterControls.getAllCSS()}
</style>

<orlo-generic-patch-main>
  <orlo-generic-patch-header>
    <orlo-generic-patch-logo></orlo-generic-patch-logo>
    <orlo-generic-patch-title></orlo-generic-patch-title>
    <orlo-generic-patch-padding></orlo-generic-patch-padding>
  </orlo-generic-patch-header>
  <orlo-generic-patch-parameters></orlo-generic-patch-parameters>
</orlo-generic-patch-main>`;
    }
}

/** Makes a generic view for the connection. */
export default function createPatchView (patchConnection)
{
    if (! customElements.get (elementName))
        customElements.define (elementName, GenericPatchView);

    return new (customElements.get (elementName)) (patchConnection);
}
