"""What a picture file says besides its pixels, carried to the file written where Pillow
writes it back: the resolution (dpi), the text tags (description, software, date, artist,
copyright: TIFF tags, or EXIF tags of the same numbers), the orientation, the other EXIF
tags (camera, time taken, GPS, ...), the ICC colour profile and PNG text chunks; and a
TIFF's lossless compression, which is how the pixels are stored rather than what the file
says.

Pillow turns a TIFF upright as it reads it (and a TIFF it writes with an orientation as
it reads that back): a TIFF's orientation is in its pixels once read, and no orientation
is written into a TIFF.
"""

import math

TIFF_TEXT = {270: "description", 305: "software", 306: "date", 315: "artist", 33432: "copyright"}
RESOLUTION_UNIT, INCH, CENTIMETRE = 296, 2, 3
ORIENTATION = 274
ICC_PROFILE = 34675
# Tags that say how a TIFF's pixels are stored, which its writer sets itself; with the
# resolution, the text tags and the ICC profile (each carried under its own name), the
# rest of a file's first IFD is its EXIF.
LAYOUT = {254, 255, 256, 257, 258, 259, 262, 263, 266, 273, 277, 278, 279, 280, 281, 282, 283,
          284, 292, 293, 296, 297, 317, 320, 322, 323, 324, 325, 338, 339, 340, 341, 347, 513,
          514, 530, 531, 532, ICC_PROFILE}
SUB_IFDS = (0x8769, 0x8825)  # the EXIF and GPS IFDs, carried as dicts
INTEROPERABILITY = 0xA005  # an offset into the file read: meaningless in another
# TIFF compressions that lose nothing and take every mode kept; the others (JPEG, WebP,
# fax codings) are not kept: the output is then uncompressed.
LOSSLESS_TIFF = {"packbits", "tiff_lzw", "tiff_adobe_deflate", "lzma", "zstd"}
NEVER_LOST = ("compression",)  # how the pixels are stored: kept where the format has it


def _exif(exif):
    """{tag: value} of the EXIF tags of a file's first IFD, its sub-IFDs as dicts."""
    found = {}
    for tag, value in exif.items():
        if tag in LAYOUT or tag in TIFF_TEXT or tag == ORIENTATION:
            continue
        if tag in SUB_IFDS:
            value = {t: v for t, v in exif.get_ifd(tag).items() if t != INTEROPERABILITY}
        found[tag] = value
    return found


def read(picture):
    """{name: value} of what the open picture says; a TIFF's resolution counts only in an
    absolute unit (Pillow reports 1 dpi for none)."""
    notes = {}
    tags = getattr(picture, "tag_v2", None)
    absolute = tags is None or tags.get(RESOLUTION_UNIT) in (INCH, CENTIMETRE)
    if "dpi" in picture.info and absolute:
        notes["dpi"] = tuple(float(d) for d in picture.info["dpi"])
    exif = picture.getexif()
    notes.update({name: exif[tag] for tag, name in TIFF_TEXT.items() if tag in exif})
    if exif.get(ORIENTATION, 1) != 1 and picture.format != "TIFF":  # 1: upright already
        notes["orientation"] = exif[ORIENTATION]
    other = _exif(exif)
    if other:
        notes["EXIF"] = other
    if picture.info.get("icc_profile"):
        notes["ICC profile"] = picture.info["icc_profile"]
    if picture.format == "PNG" and picture.text:
        notes["text"] = dict(picture.text)
    if picture.format == "TIFF" and picture.info.get("compression") in LOSSLESS_TIFF:
        notes["compression"] = picture.info["compression"]
    return notes


def keywords(fmt, notes):
    """Pillow's save keywords that write notes in format fmt; what fmt has no place for is
    left out (and found missing when the file is read back)."""
    saved = {"dpi": notes["dpi"]} if "dpi" in notes else {}
    tags = {tag: notes[name] for tag, name in TIFF_TEXT.items() if name in notes}
    tags.update(notes.get("EXIF", {}))
    if fmt == "TIFF":
        saved["tiffinfo"] = tags
        # Pillow's compressed TIFF writer cannot hold sub-IFDs: the EXIF comes first.
        if "compression" in notes and not any(isinstance(v, dict) for v in tags.values()):
            saved["compression"] = notes["compression"]
    elif tags or "orientation" in notes:
        from PIL import Image
        exif = Image.Exif()
        exif.update(tags)
        if "orientation" in notes:
            exif[ORIENTATION] = notes["orientation"]
        saved["exif"] = exif
    if "ICC profile" in notes:
        saved["icc_profile"] = notes["ICC profile"]
    if fmt == "PNG" and "text" in notes:
        from PIL import PngImagePlugin
        info = PngImagePlugin.PngInfo()
        for key, value in notes["text"].items():
            info.add_itxt(key, value)
        saved["pnginfo"] = info
    return saved


def _holds(got, want):
    """Whether the tags got hold every tag of want, sub-IFDs included."""
    return all(tag in got and (_holds(got[tag], value) if isinstance(value, dict)
                               else got[tag] == value) for tag, value in want.items())


def lost(notes, back):
    """Names of the notes not read back as written; PNG keeps dpi as whole dots per metre,
    and a writer may add EXIF tags of its own."""
    def same(name):
        if name == "dpi":
            return name in back and all(math.isclose(a, b, rel_tol=1e-3)
                                        for a, b in zip(notes[name], back[name]))
        if name == "EXIF":
            return isinstance(back.get(name), dict) and _holds(back[name], notes[name])
        return back.get(name) == notes[name]
    return [name for name in notes if name not in NEVER_LOST and not same(name)]
