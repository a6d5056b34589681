//
// PianoKeyboard: an on-screen keyboard element.
//
// It plays notes by mouse, touch and computer keyboard (each sends a
// "note-down" / "note-up" custom event with { note } as its detail),
// highlights the notes that are on, and can be attached to a MIDI input
// endpoint of a patch connection.
//
// This module does not register the class as a custom element: a page
// registers it under a name of its choice before making one, e.g.
//
//     customElements.define ("my-piano-keyboard", PianoKeyboard);
//     const keyboard = new PianoKeyboard ({ naturalNoteWidth: 24 });
//
// Attributes (read each time they are needed): "root-note" (default 36),
// "note-count" (default 61), "key-map" (computer key codes that play
// consecutive notes, separated by blanks). The keys are laid out once, at
// construction.
//

import * as midi from "./orlo-midi-helpers.js";

// Lets the module load where there is no DOM (e.g. in worker-like contexts
// or in unit tests); the element itself can only be made in a page.
const HTMLElementBase = globalThis.HTMLElement ?? class {};

const defaultKeyMap = "KeyA KeyW KeyS KeyE KeyD KeyF KeyT KeyG KeyY KeyH KeyU KeyJ KeyK KeyO KeyL KeyP Semicolon";
const modifierKeys = ["Meta", "Alt", "Control", "Shift"];

/** The horizontal offset of an accidental key from the left edge of the
 *  natural key before it, in pixels.
 */
export function getAccidentalOffset (note, naturalWidth, accidentalWidth)
{
    const shiftPerIndex = { 1: -1 / 16, 3: 3 / 16, 6: -1 / 16, 8: 0, 10: 3 / 16 };
    return naturalWidth - accidentalWidth / 2 + accidentalWidth * (shiftPerIndex[midi.getChromaticScaleIndex (note)] ?? 0);
}

/** The note that the computer key at index `keyIndex` of the key map plays. */
export function getNoteForKeyIndex (rootNote, noteCount, keyIndex)
{
    return Math.floor ((rootNote + noteCount / 4 + 11) / 12) * 12 + keyIndex;
}

export default class PianoKeyboard extends HTMLElementBase
{
    constructor ({ naturalNoteWidth,
                   accidentalWidth,
                   accidentalPercentageHeight,
                   naturalNoteBorder,
                   accidentalNoteBorder,
                   pressedNoteColour } = {})
    {
        super();

        this.naturalWidth = naturalNoteWidth || 20;
        this.accidentalWidth = accidentalWidth || 12;
        this.accidentalPercentageHeight = accidentalPercentageHeight || 66;
        this.naturalBorder = naturalNoteBorder || "2px solid #333";
        this.accidentalBorder = accidentalNoteBorder || "2px solid #333";
        this.pressedNoteColour = pressedNoteColour || "#8ad";

        this.currentDraggedNote = -1;
        this.currentExternalNotesOn = new Set();
        this.currentKeyboardNotes = new Set();
        this.currentTouches = new Map();
        this.modifierKeysDown = 0;
        this.isDragging = false;
        this.notes = [];
        this.connectionCallbacks = new Map();

        this.root = this.attachShadow ({ mode: "open" });

        const mouseHandler = (e) => this.handleMouse (e);

        for (const type of ["mousedown", "mouseup", "mousemove", "mouseenter", "mouseout"])
            this.root.addEventListener (type, mouseHandler);

        this.addEventListener ("keydown", (e) => this.handleKey (e, true));
        this.addEventListener ("keyup", (e) => this.handleKey (e, false));
        this.addEventListener ("focusout", () => this.allNotesOff());

        const width = this.buildKeys();

        for (const element of this.root.children)
        {
            element.addEventListener ("touchstart", (e) => this.handleTouchStart (e), { passive: false });
            element.addEventListener ("touchend", (e) => this.handleTouchEnd (e));
        }

        this.style.maxWidth = width + "px";
    }

    static get observedAttributes()     { return ["root-note", "note-count", "key-map"]; }

    get config()
    {
        return {
            rootNote:  parseInt (this.getAttribute ("root-note") || "36"),
            noteCount: parseInt (this.getAttribute ("note-count") || "61"),
            keymap:    this.getAttribute ("key-map") || defaultKeyMap,
        };
    }

    //==============================================================================
    /** Connects the keyboard to a MIDI input endpoint: its notes are sent as
     *  note-on / note-off on channel 1 with velocity 100, and every message
     *  that reaches the endpoint is shown. Attaching the same connection again
     *  replaces the earlier attachment.
     */
    attachToPatchConnection (patchConnection, midiInputEndpointID)
    {
        this.detachPatchConnection (patchConnection);

        const callbacks = {
            midiInputEndpointID,
            noteDown: (e) => patchConnection.sendMIDIInputEvent (midiInputEndpointID, 0x900000 | (e.detail.note << 8) | 100),
            noteUp:   (e) => patchConnection.sendMIDIInputEvent (midiInputEndpointID, 0x800000 | (e.detail.note << 8) | 100),
            midiIn:   (e) => this.handleExternalMIDI (e?.message),
        };

        this.connectionCallbacks.set (patchConnection, callbacks);
        this.addEventListener ("note-down", callbacks.noteDown);
        this.addEventListener ("note-up", callbacks.noteUp);
        patchConnection.addEndpointListener (midiInputEndpointID, callbacks.midiIn);
    }

    detachPatchConnection (patchConnection)
    {
        const callbacks = this.connectionCallbacks.get (patchConnection);

        if (callbacks)
        {
            this.removeEventListener ("note-down", callbacks.noteDown);
            this.removeEventListener ("note-up", callbacks.noteUp);
            patchConnection.removeEndpointListener (callbacks.midiInputEndpointID, callbacks.midiIn);
            this.connectionCallbacks.delete (patchConnection);
        }
    }

    //==============================================================================
    /** The background colour of a key when not pressed; a derived class may
     *  return a CSS colour.
     */
    getNoteColour (note)        { return undefined; }

    /** The text shown on a natural key: the note name with octave for Cs. */
    getNoteLabel (note)         { return midi.getChromaticScaleIndex (note) === 0 ? midi.getNoteNameWithOctaveNumber (note) : ""; }

    handleExternalMIDI (message)
    {
        if (midi.isNoteOn (message))
        {
            this.currentExternalNotesOn.add (midi.getNoteNumber (message));
            this.refreshActiveNoteElements();
        }
        else if (midi.isNoteOff (message))
        {
            this.currentExternalNotesOn.delete (midi.getNoteNumber (message));
            this.refreshActiveNoteElements();
        }
    }

    sendNoteOn (note)           { this.dispatchEvent (new CustomEvent ("note-down", { detail: { note } })); }
    sendNoteOff (note)          { this.dispatchEvent (new CustomEvent ("note-up",   { detail: { note } })); }

    allNotesOff()
    {
        this.setDraggedNote (-1);
        this.modifierKeysDown = 0;

        for (const note of [...this.currentKeyboardNotes])
            this.removeKeyboardNote (note);

        this.currentTouches.clear();
        this.currentExternalNotesOn.clear();
        this.refreshActiveNoteElements();
    }

    setDraggedNote (newNote)
    {
        if (newNote !== this.currentDraggedNote)
        {
            if (this.currentDraggedNote >= 0)
                this.sendNoteOff (this.currentDraggedNote);

            this.currentDraggedNote = newNote;

            if (this.currentDraggedNote >= 0)
                this.sendNoteOn (this.currentDraggedNote);

            this.refreshActiveNoteElements();
        }
    }

    addKeyboardNote (note)
    {
        if (! this.currentKeyboardNotes.has (note))
        {
            this.sendNoteOn (note);
            this.currentKeyboardNotes.add (note);
            this.refreshActiveNoteElements();
        }
    }

    removeKeyboardNote (note)
    {
        if (this.currentKeyboardNotes.has (note))
        {
            this.sendNoteOff (note);
            this.currentKeyboardNotes.delete (note);
            this.refreshActiveNoteElements();
        }
    }

    isNoteActive (note)
    {
        return note === this.currentDraggedNote
            || this.currentExternalNotesOn.has (note)
            || this.currentKeyboardNotes.has (note);
    }

    //==============================================================================
    // private

    refreshActiveNoteElements()
    {
        for (let note = 0; note < 128; ++note)
        {
            const element = this.notes[note];

            if (element)
                element.classList.toggle ("active", this.isNoteActive (note));
        }
    }

    getNoteForElement (element)
    {
        if (element?.classList?.contains ("note") && element.id?.startsWith ("note"))
        {
            const note = parseInt (element.id.substring (4));

            if (Number.isInteger (note))
                return note;
        }

        return -1;
    }

    handleMouse (e)
    {
        if (e.type === "mousedown")
            this.isDragging = true;

        if (this.isDragging)
        {
            const note = (e.buttons !== 0 && e.type !== "mouseout") ? this.getNoteForElement (e.target) : -1;
            this.setDraggedNote (note);
        }

        if (e.type === "mouseup")
            this.isDragging = false;

        if (e.type !== "mousedown")
            e.preventDefault();
    }

    handleKey (e, isDown)
    {
        if (modifierKeys.includes (e.key))
        {
            this.modifierKeysDown = Math.max (0, this.modifierKeysDown + (isDown ? 1 : -1));
            return;
        }

        if (this.modifierKeysDown !== 0)
            return;

        const config = this.config;
        const keyIndex = config.keymap.split (/\s+/).filter ((k) => k.length > 0).indexOf (e.code);

        if (keyIndex < 0)
            return;

        const note = getNoteForKeyIndex (config.rootNote, config.noteCount, keyIndex);

        if (isDown)
            this.addKeyboardNote (note);
        else
            this.removeKeyboardNote (note);

        e.preventDefault();
    }

    handleTouchStart (e)
    {
        for (const touch of e.changedTouches)
        {
            const note = this.getNoteForElement (touch.target);

            if (note >= 0)
            {
                this.currentTouches.set (touch.identifier, note);
                this.addKeyboardNote (note);
            }
        }

        e.preventDefault();
    }

    handleTouchEnd (e)
    {
        for (const touch of e.changedTouches)
        {
            const note = this.currentTouches.get (touch.identifier);

            if (note !== undefined)
            {
                this.currentTouches.delete (touch.identifier);
                this.removeKeyboardNote (note);
            }
        }

        e.preventDefault();
    }

    /** Lays out the keys in the shadow root; returns the total width in pixels. */
    buildKeys()
    {
        const { rootNote, noteCount } = this.config;
        const naturals = [], accidentals = [];
        let x = 0;

        for (let i = 0; i < noteCount; ++i)
        {
            const note = rootNote + i;
            const key = document.createElement ("div");
            key.id = "note" + note;

            if (midi.isNatural (note))
            {
                key.className = "natural-note note";
                key.style.left = (x + 1) + "px";

                const label = document.createElement ("p");
                label.textContent = this.getNoteLabel (note);
                key.appendChild (label);
                naturals.push (key);
            }
            else
            {
                key.className = "accidental-note note";
                key.style.left = (x + getAccidentalOffset (note, this.naturalWidth, this.accidentalWidth)) + "px";
                accidentals.push (key);
            }

            if (i === noteCount - 1 || midi.isNatural (note + 1))
                x += this.naturalWidth;
        }

        const holder = document.createElement ("div");
        holder.className = "note-holder";
        holder.tabIndex = 0;
        holder.style.width = (x + 1) + "px";
        holder.append (...naturals, ...accidentals);

        const style = document.createElement ("style");
        style.textContent = this.getCSS (rootNote, noteCount);

        this.root.replaceChildren (style, holder);

        this.notes = [];

        for (let note = 0; note < 128; ++note)
            this.notes[note] = this.root.getElementById ("note" + note) ?? undefined;

        return x + 1;
    }

    getCSS (rootNote, noteCount)
    {
        let css = `
* {
    box-sizing: border-box;
    user-select: none;
    -webkit-user-select: none;
    -moz-user-select: none;
    -ms-user-select: none;
    margin: 0;
    padding: 0;
}

:host {
    display: block;
    overflow: auto;
    position: relative;
}

.natural-note {
    position: absolute;
    border: ${this.naturalBorder};
    background: #fff;
    width: ${this.naturalWidth}px;
    height: 100%;
    display: flex;
    align-items: end;
    justify-content: center;
}

p {
    pointer-events: none;
    text-align: center;
    font-size: 0.7rem;
    color: grey;
}

.accidental-note {
    position: absolute;
    top: 0;
    border: ${this.accidentalBorder};
    background: #333;
    width: ${this.accidentalWidth}px;
    height: ${this.accidentalPercentageHeight}%;
}

.note-holder {
    position: relative;
    height: 100%;
}

.active {
    background: ${this.pressedNoteColour};
}
`;

        for (let i = 0; i < noteCount; ++i)
        {
            const note = rootNote + i;
            const colour = this.getNoteColour (note);

            if (colour)
                css += `\n#note${note}:not(.active) { background: ${colour}; }\n`;
        }

        return css;
    }
}
