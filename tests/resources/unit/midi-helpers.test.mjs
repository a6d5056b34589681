import { test } from "node:test";
import assert from "node:assert/strict";
import * as midi from "../../../resources/orlo_api/orlo-midi-helpers.js";

const pack = (b0, b1 = 0, b2 = 0) => (b0 << 16) | (b1 << 8) | b2;

test ("descriptions of each kind of message", () =>
{
    const cases = [
        [pack (0x90, 0x3c, 0x64), "Note-On:  C3  Channel 1  Velocity 100"],
        [pack (0x90, 0x40, 0x00), "Note-Off: E3  Channel 1  Velocity 0"],
        [pack (0x8f, 0x3d, 0x10), "Note-Off: C#3  Channel 16  Velocity 16"],
        [pack (0x8f, 0x0d, 0x10), "Note-Off: C#-1 Channel 16  Velocity 16"],
        [pack (0x90, 0x00, 0x01), "Note-On:  C-2  Channel 1  Velocity 1"],
        [pack (0x91, 0x7f, 0x7f), "Note-On:  G8  Channel 2  Velocity 127"],
        [pack (0xa2, 0x3e, 0x33), "Aftertouch: D3  Channel 3: 51"],
        [pack (0xe0, 0x00, 0x40), "Pitch wheel: 8192  Channel 1"],
        [pack (0xe5, 0x7f, 0x7f), "Pitch wheel: 16383  Channel 6"],
        [pack (0xd3, 0x22),       "Channel pressure: 34  Channel 4"],
        [pack (0xb0, 0x7b, 0x00), "Controller: Channel 1: All Notes Off = 0"],
        [pack (0xb0, 0x78, 0x00), "Controller: Channel 1: All Sound Off = 0"],
        [pack (0xb1, 0x07, 0x64), "Controller: Channel 2: Volume (coarse) = 100"],
        [pack (0xb0, 0x03, 0x05), "Controller: Channel 1: 3 = 5"],
        [pack (0xc9, 0x05),       "Program change: 5  Channel 10"],
        [pack (0xf1, 0x12),       "Quarter-frame"],
        [pack (0xf8),             "Clock"],
        [pack (0xfa),             "Start"],
        [pack (0xfb),             "Continue"],
        [pack (0xfc),             "Stop"],
        [pack (0xff, 0x51, 0x03), "Meta-event: type 81"],
        [pack (0xf2, 0x01, 0x02), "Song Position: 257"],
        [pack (0xfe),             "fe"],
        [pack (0xf3, 0x04),       "f3 04"],
        [pack (0x00, 0xc0, 0x05), "00 c0 05"],
    ];

    for (const [message, expected] of cases)
        assert.equal (midi.getMIDIDescription (message), expected, "message 0x" + message.toString (16));
});

test ("message sizes and hex text follow the first byte", () =>
{
    const sizes = [
        [0x80, 3], [0x90, 3], [0xa0, 3], [0xb0, 3], [0xc0, 2], [0xd0, 2], [0xe0, 3],
        [0xf0, 1], [0xf1, 2], [0xf2, 3], [0xf3, 2], [0xf4, 1], [0xf8, 1], [0xff, 1],
        [0x00, 3], [0x40, 2], [0x60, 3], [0x71, 2], [0x7f, 1],
    ];

    for (const [byte0, size] of sizes)
        assert.equal (midi.getMessageSize (pack (byte0, 1, 2)), size, "byte0 0x" + byte0.toString (16));

    assert.equal (midi.printHexMIDIData (pack (0x00, 0xc0, 0x05)), "00 c0 05");
    assert.equal (midi.printHexMIDIData (pack (0xc0, 0x05, 0x00)), "c0 05");
    assert.equal (midi.printHexMIDIData (pack (0xf8, 0x01, 0x02)), "f8");
});

test ("kind tests ignore the channel and read the right bytes", () =>
{
    const m = pack (0x9a, 0x3c, 0x64);
    assert.equal (midi.getByte0 (m), 0x9a);
    assert.equal (midi.getByte1 (m), 0x3c);
    assert.equal (midi.getByte2 (m), 0x64);
    assert.equal (midi.getChannel0to15 (m), 10);
    assert.equal (midi.getChannel1to16 (m), 11);
    assert.ok (midi.isNoteOn (m) && ! midi.isNoteOff (m));

    assert.ok (midi.isNoteOff (pack (0x85, 0x3c, 0x40)));
    assert.ok (midi.isController (pack (0xbf, 7, 1)));
    assert.ok (midi.isControllerNumber (pack (0xb3, 7, 1), 7));
    assert.ok (! midi.isControllerNumber (pack (0x93, 7, 1), 7));
    assert.ok (midi.isAllNotesOff (pack (0xb4, 123, 0)) && ! midi.isAllSoundOff (pack (0xb4, 123, 0)));
    assert.ok (midi.isAllSoundOff (pack (0xb4, 120, 0)));
    assert.equal (midi.getPitchWheelValue (pack (0xe0, 0x01, 0x02)), 0x101);
    assert.equal (midi.getSongPositionPointerValue (pack (0xf2, 0x7f, 0x01)), 0xff);
    assert.ok (midi.isActiveSense (pack (0xfe)) && midi.isMetaEvent (pack (0xff)) && midi.isSongPositionPointer (pack (0xf2)));
});

test ("note names and octave numbers", () =>
{
    assert.equal (midi.getOctaveNumber (60), 3);
    assert.equal (midi.getOctaveNumber (0), -2);
    assert.equal (midi.getOctaveNumber (60, 4), 4);
    assert.equal (midi.getOctaveNumber (60, 0), 3);
    assert.equal (midi.getNoteNameWithOctaveNumber (0), "C-2");
    assert.equal (midi.getNoteNameWithOctaveNumber (61), "C#3");
    assert.equal (midi.getNoteNameWithOctaveNumber (127), "G8");

    const sharps = [], flats = [], naturals = [];

    for (let note = 60; note < 72; ++note)
    {
        sharps.push (midi.getNoteNameWithSharps (note));
        flats.push (midi.getNoteNameWithFlats (note));
        naturals.push (midi.isNatural (note) ? "n" : "a");
        assert.equal (midi.getNoteName (note), midi.getNoteNameWithSharps (note));
        assert.equal (midi.isAccidental (note), ! midi.isNatural (note));
    }

    assert.deepEqual (sharps, ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"]);
    assert.deepEqual (flats,  ["C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"]);
    assert.equal (naturals.join (""), "nanannananan");
    assert.equal (midi.getChromaticScaleIndex (-1), 11);
});

test ("controller names: 67 named, the rest given as numbers", () =>
{
    let named = 0;

    for (let n = 0; n < 128; ++n)
        if (midi.getControllerName (n) !== String (n))
            ++named;

    assert.equal (named, 67);

    const cases = [
        [0, "Bank Select"], [19, "General Purpose Slider 4"], [66, "Sustenuto Pedal"],
        [75, "Sound Control 6"], [79, "Sound Control 10"], [83, "General Purpose Button 4"],
        [101, "Registered Parameter (coarse)"], [127, "Poly Operation"],
        [3, "3"], [200, "200"], [-1, "-1"],
    ];

    for (const [n, name] of cases)
        assert.equal (midi.getControllerName (n), name);
});
