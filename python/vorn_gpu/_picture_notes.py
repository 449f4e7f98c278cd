"""What a picture file says besides its pixels, carried to the file written where Pillow
writes it back: the resolution (dpi), TIFF text tags (description, software, date, artist,
copyright) and PNG text chunks."""

import math

TIFF_TEXT = {270: "description", 305: "software", 306: "date", 315: "artist", 33432: "copyright"}
RESOLUTION_UNIT, INCH, CENTIMETRE = 296, 2, 3


def read(picture):
    """{name: value} of what the open picture says; a TIFF's resolution counts only in an
    absolute unit (Pillow reports 1 dpi for none)."""
    notes = {}
    tags = getattr(picture, "tag_v2", None)
    absolute = tags is None or tags.get(RESOLUTION_UNIT) in (INCH, CENTIMETRE)
    if "dpi" in picture.info and absolute:
        notes["dpi"] = tuple(float(d) for d in picture.info["dpi"])
    if tags is not None:
        notes.update({name: tags[tag] for tag, name in TIFF_TEXT.items() if tag in tags})
    if picture.format == "PNG" and picture.text:
        notes["text"] = dict(picture.text)
    return notes


def keywords(fmt, notes):
    """Pillow's save keywords that write notes in format fmt; what fmt has no place for is
    left out (and found missing when the file is read back)."""
    saved = {"dpi": notes["dpi"]} if "dpi" in notes else {}
    if fmt == "TIFF":
        saved["tiffinfo"] = {tag: notes[name] for tag, name in TIFF_TEXT.items() if name in notes}
    if fmt == "PNG" and "text" in notes:
        from PIL import PngImagePlugin
        info = PngImagePlugin.PngInfo()
        for key, value in notes["text"].items():
            info.add_itxt(key, value)
        saved["pnginfo"] = info
    return saved


def lost(notes, back):
    """Names of the notes not read back as written; PNG keeps dpi as whole dots per metre."""
    def same(name):
        if name == "dpi":
            return name in back and all(math.isclose(a, b, rel_tol=1e-3)
                                        for a, b in zip(notes[name], back[name]))
        return back.get(name) == notes[name]
    return [name for name in notes if not same(name)]
