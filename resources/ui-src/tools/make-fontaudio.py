#!/usr/bin/env python3
"""Writes the page's "fontaudio" face: a small, valid TrueType font in WOFF form.

The editor registers a face of this family at start-up but draws none of its
glyphs, so the face only has to be a well-formed font under that name: it holds
.notdef, a blank and one square icon glyph in the private use area.

Usage: make-fontaudio.py OUTPUT.woff
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen


def square(inset, size):
    pen = TTGlyphPen(None)
    pen.moveTo((inset, 0))
    pen.lineTo((inset, size))
    pen.lineTo((inset + size, size))
    pen.lineTo((inset + size, 0))
    pen.closePath()
    return pen.glyph()


def empty():
    return TTGlyphPen(None).glyph()


def main(output):
    units = 1000
    fb = FontBuilder(units, isTTF=True)
    order = [".notdef", "space", "square"]
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", 0xF101: "square"})
    fb.setupGlyf({".notdef": square(50, 700), "space": empty(), "square": square(100, 800)})
    fb.setupHorizontalMetrics({".notdef": (800, 50), "space": (500, 0), "square": (1000, 100)})
    fb.setupHorizontalHeader(ascent=900, descent=-100)
    fb.setupNameTable({
        "familyName": "fontaudio",
        "styleName": "Regular",
        "uniqueFontIdentifier": "fontaudio Regular 1.0 (Pentamor build)",
        "fullName": "fontaudio Regular",
        "psName": "fontaudio-Regular",
        "version": "Version 1.0",
        "licenseDescription": "This Font Software is licensed under the SIL Open Font License, Version 1.1.",
        "licenseInfoURL": "https://openfontlicense.org",
    })
    fb.setupOS2(sTypoAscender=900, sTypoDescender=-100, usWinAscent=900, usWinDescent=100)
    fb.setupPost()
    fb.setupHead(unitsPerEm=units, fontRevision=1.0)
    fb.font.flavor = "woff"
    fb.save(output)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-fontaudio.py OUTPUT.woff")
    main(sys.argv[1])
