//
// Helpers for short MIDI messages packed into one number:
//
//     (byte0 << 16) | (byte1 << 8) | byte2
//
// byte0 is the status byte (message kind in its high four bits, channel in
// its low four bits); byte1 and byte2 are the data bytes. Every kind test
// looks at (byte0 & 0xf0), so it ignores the channel.
//

export function getByte0 (message)          { return (message >> 16) & 0xff; }
export function getByte1 (message)          { return (message >> 8) & 0xff; }
export function getByte2 (message)          { return message & 0xff; }

function isVoiceMessage (message, kind)     { return (getByte0 (message) & 0xf0) === kind; }
function get14BitValue (message)            { return getByte1 (message) | (getByte2 (message) << 7); }

export function getChannel0to15 (message)   { return getByte0 (message) & 0x0f; }
export function getChannel1to16 (message)   { return getChannel0to15 (message) + 1; }

/** The number of bytes of the message (1 to 3), from its first byte. */
export function getMessageSize (message)
{
    const byte0 = getByte0 (message);
    const group = (byte0 >> 4) & 7;

    if (group < 7)
        return [3, 3, 3, 3, 2, 2, 3][group];

    // System messages: sized by the low four bits.
    return [1, 2, 3, 2][byte0 & 0x0f] ?? 1;
}

export function isNoteOn (message)                  { return isVoiceMessage (message, 0x90) && getVelocity (message) !== 0; }
export function isNoteOff (message)                 { return isVoiceMessage (message, 0x80) || (isVoiceMessage (message, 0x90) && getVelocity (message) === 0); }
export function getNoteNumber (message)             { return getByte1 (message); }
export function getVelocity (message)               { return getByte2 (message); }
export function isProgramChange (message)           { return isVoiceMessage (message, 0xc0); }
export function getProgramChangeNumber (message)    { return getByte1 (message); }
export function isPitchWheel (message)              { return isVoiceMessage (message, 0xe0); }
export function getPitchWheelValue (message)        { return get14BitValue (message); }
export function isAftertouch (message)              { return isVoiceMessage (message, 0xa0); }
export function getAfterTouchValue (message)        { return getByte2 (message); }
export function isChannelPressure (message)         { return isVoiceMessage (message, 0xd0); }
export function getChannelPressureValue (message)   { return getByte1 (message); }
export function isController (message)              { return isVoiceMessage (message, 0xb0); }
export function getControllerNumber (message)       { return getByte1 (message); }
export function getControllerValue (message)        { return getByte2 (message); }
export function isControllerNumber (message, number){ return getByte1 (message) === number && isController (message); }
export function isAllNotesOff (message)             { return isControllerNumber (message, 123); }
export function isAllSoundOff (message)             { return isControllerNumber (message, 120); }
export function isQuarterFrame (message)            { return getByte0 (message) === 0xf1; }
export function isClock (message)                   { return getByte0 (message) === 0xf8; }
export function isStart (message)                   { return getByte0 (message) === 0xfa; }
export function isContinue (message)                { return getByte0 (message) === 0xfb; }
export function isStop (message)                    { return getByte0 (message) === 0xfc; }
export function isActiveSense (message)             { return getByte0 (message) === 0xfe; }
export function isMetaEvent (message)               { return getByte0 (message) === 0xff; }
export function isSongPositionPointer (message)     { return getByte0 (message) === 0xf2; }
export function getSongPositionPointerValue (message) { return get14BitValue (message); }

//==============================================================================
const noteNamesWithSharps = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"];
const noteNamesWithFlats  = ["C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"];
const naturalNotes        = [true, false, true, false, true, true, false, true, false, true, false, true];

/** The note's position in the octave, 0 (C) to 11 (B). Negative note
 *  numbers wrap like positive ones (-1 is a B).
 */
export function getChromaticScaleIndex (note)
{
    return (((note % 12) + 12) % 12) & 15;
}

/** The octave number of a note; middle C (note 60) is in the octave given
 *  as octaveForMiddleC, or 3 when that is absent or 0.
 */
export function getOctaveNumber (note, octaveForMiddleC)
{
    return ((Math.floor (note / 12) + (octaveForMiddleC ? octaveForMiddleC : 3)) & 0xff) - 5;
}

export function getNoteName (note)                  { return noteNamesWithSharps[getChromaticScaleIndex (note)]; }
export function getNoteNameWithSharps (note)        { return noteNamesWithSharps[getChromaticScaleIndex (note)]; }
export function getNoteNameWithFlats (note)         { return noteNamesWithFlats[getChromaticScaleIndex (note)]; }
export function getNoteNameWithOctaveNumber (note)  { return getNoteName (note) + getOctaveNumber (note); }
export function isNatural (note)                    { return naturalNotes[getChromaticScaleIndex (note)]; }
export function isAccidental (note)                 { return ! isNatural (note); }

//==============================================================================
/** The message's bytes as lower-case hex pairs separated by blanks. */
export function printHexMIDIData (message)
{
    const bytes = [getByte0 (message), getByte1 (message), getByte2 (message)];

    return bytes.slice (0, getMessageSize (message))
                .map ((b) => b.toString (16).padStart (2, "0"))
                .join (" ");
}

/** A readable description of the message, e.g.
 *  "Note-On:  C3  Channel 1  Velocity 100".
 */
export function getMIDIDescription (message)
{
    const channelText = " Channel " + getChannel1to16 (message);

    const getNote = (m) =>
    {
        const s = getNoteNameWithOctaveNumber (getNoteNumber (m));
        return s.length < 4 ? s + " " : s;
    };

    if (isNoteOn (message))          return "Note-On:  "  + getNote (message) + channelText + "  Velocity " + getVelocity (message);
    if (isNoteOff (message))         return "Note-Off: "  + getNote (message) + channelText + "  Velocity " + getVelocity (message);
    if (isAftertouch (message))      return "Aftertouch: " + getNote (message) + channelText + ": " + getAfterTouchValue (message);
    if (isPitchWheel (message))      return "Pitch wheel: " + getPitchWheelValue (message) + " " + channelText;
    if (isChannelPressure (message)) return "Channel pressure: " + getChannelPressureValue (message) + " " + channelText;
    if (isController (message))      return "Controller:" + channelText + ": " + getControllerName (getControllerNumber (message)) + " = " + getControllerValue (message);
    if (isProgramChange (message))   return "Program change: " + getProgramChangeNumber (message) + " " + channelText;
    if (isQuarterFrame (message))    return "Quarter-frame";
    if (isClock (message))           return "Clock";
    if (isStart (message))           return "Start";
    if (isContinue (message))        return "Continue";
    if (isStop (message))            return "Stop";
    if (isMetaEvent (message))       return "Meta-event: type " + getByte1 (message);
    if (isSongPositionPointer (message)) return "Song Position: " + getSongPositionPointerValue (message);

    return printHexMIDIData (message);
}

//==============================================================================
const controllerNames = (() =>
{
    const names = [];

    const add = (number, name) => { names[number] = name; };
    const addNumbered = (first, count, prefix, firstIndex) =>
    {
        for (let i = 0; i < count; ++i)
            names[first + i] = prefix + (firstIndex + i);
    };

    add (0,  "Bank Select");
    add (1,  "Modulation Wheel (coarse)");
    add (2,  "Breath controller (coarse)");
    add (4,  "Foot Pedal (coarse)");
    add (5,  "Portamento Time (coarse)");
    add (6,  "Data Entry (coarse)");
    add (7,  "Volume (coarse)");
    add (8,  "Balance (coarse)");
    add (10, "Pan position (coarse)");
    add (11, "Expression (coarse)");
    add (12, "Effect Control 1 (coarse)");
    add (13, "Effect Control 2 (coarse)");
    addNumbered (16, 4, "General Purpose Slider ", 1);
    add (32, "Bank Select (fine)");
    add (33, "Modulation Wheel (fine)");
    add (34, "Breath controller (fine)");
    add (36, "Foot Pedal (fine)");
    add (37, "Portamento Time (fine)");
    add (38, "Data Entry (fine)");
    add (39, "Volume (fine)");
    add (40, "Balance (fine)");
    add (42, "Pan position (fine)");
    add (43, "Expression (fine)");
    add (44, "Effect Control 1 (fine)");
    add (45, "Effect Control 2 (fine)");
    add (64, "Hold Pedal");
    add (65, "Portamento");
    add (66, "Sustenuto Pedal");
    add (67, "Soft Pedal");
    add (68, "Legato Pedal");
    add (69, "Hold 2 Pedal");
    add (70, "Sound Variation");
    add (71, "Sound Timbre");
    add (72, "Sound Release Time");
    add (73, "Sound Attack Time");
    add (74, "Sound Brightness");
    addNumbered (75, 5, "Sound Control ", 6);
    addNumbered (80, 4, "General Purpose Button ", 1);
    add (91, "Reverb Level");
    add (92, "Tremolo Level");
    add (93, "Chorus Level");
    add (94, "Celeste Level");
    add (95, "Phaser Level");
    add (96, "Data Button increment");
    add (97, "Data Button decrement");
    add (98, "Non-registered Parameter (fine)");
    add (99, "Non-registered Parameter (coarse)");
    add (100, "Registered Parameter (fine)");
    add (101, "Registered Parameter (coarse)");
    add (120, "All Sound Off");
    add (121, "All Controllers Off");
    add (122, "Local Keyboard");
    add (123, "All Notes Off");
    add (124, "Omni Mode Off");
    add (125, "Omni Mode On");
    add (126, "Mono Operation");
    add (127, "Poly Operation");

    return names;
})();

/** The name of a controller number, or the number as text if it has none. */
export function getControllerName (controllerNumber)
{
    if (Number.isInteger (controllerNumber) && controllerNumber >= 0 && controllerNumber < 128)
    {
        const name = controllerNames[controllerNumber];

        if (name)
            return name;
    }

    return String (controllerNumber);
}
