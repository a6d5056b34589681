// Pentamor's editor page. The toolkit's view holder imports this module and
// calls its default export with the page's patch connection.
import { mount, unmount } from 'svelte';
import MainView from './components/MainView.svelte';
import { EndpointRegistry, endpointsConfig } from './lib/endpoints.js';
import { loadFonts } from './lib/fonts.js';


// The root element: light DOM, its component tree made a microtask after it is
// attached and destroyed a microtask after it is detached (unless it has been
// attached again by then).
class PentamorEditorElement extends HTMLElement {
    #component = null;

    connectedCallback() {
        queueMicrotask(() => {
            if (this.isConnected && !this.#component)
                this.#component = mount(MainView, { target: this });
        });
    }

    disconnectedCallback() {
        queueMicrotask(() => {
            if (!this.isConnected && this.#component) {
                unmount(this.#component);
                this.#component = null;
            }
        });
    }
}

if (!customElements.get('my-element'))
    customElements.define('my-element', PentamorEditorElement);

/**
 * Makes the editor for a patch connection: starts registering the fonts,
 * makes the endpoint registry (which asks the patch for every parameter's
 * value) and returns the root element.
 */
export default function createView(patchConnection) {
    loadFonts().catch((error) => console.error('Could not register the editor fonts:', error));
    EndpointRegistry.createConnection(patchConnection, endpointsConfig);
    return document.createElement('my-element');
}
