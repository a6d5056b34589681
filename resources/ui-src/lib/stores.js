import { writable } from 'svelte/store';

/** The description of the hovered slider, or null; the status bar shows it. */
export const statusBarComponentDescription = writable(null);
