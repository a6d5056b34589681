// Registers the page's embedded fonts. The font data is part of the module as
// base64 text, so the page needs no other file.
import { nunitoSansRoman, nunitoSansItalic, fontaudio } from 'virtual:pentamor-fonts';

function decodeBase64(base64) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(base64);
    // Script engines without Uint8Array.fromBase64 (older WebKit) still get the fonts.
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
}

/**
 * Decodes one face, waits until it has loaded and adds it to the document's
 * font set. The decoding and the making of the face happen synchronously,
 * inside the call; the promise rejects when the data cannot be decoded or
 * loaded, and the face is then not added.
 */
export async function loadFont(family, base64, descriptors) {
    const face = new FontFace(family, decodeBase64(base64), descriptors);
    await face.load();
    document.fonts.add(face);
    return face;
}

/** Registers the three faces one after another; rejects at the first that fails. */
export async function loadFonts() {
    await loadFont('Nunito Sans', nunitoSansRoman);
    await loadFont('Nunito Sans', nunitoSansItalic, { style: 'italic' });
    await loadFont('fontaudio', fontaudio);
}
