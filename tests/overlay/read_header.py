#!/usr/bin/env python3
"""Independent reader of a source header ("File_h") for cross-checking the overlay.

Walks the stored layout item by item and prints, as JSON, the items that are stored in
clear (sealed items are reported by their Base64 length only), the thumbnail's offset and
length, and the offset after the parse-errors text. Exits 1 with a message on damage.
"""
import json
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    pos = 0

    def take(n, what):
        nonlocal pos
        if n < 0 or pos + n > len(data):
            raise ValueError(f"{what}: stream ends")
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def i32(what):
        return struct.unpack("<i", take(4, what))[0]

    def i64(what):
        return struct.unpack("<q", take(8, what))[0]

    def f64(what):
        return struct.unpack("<d", take(8, what))[0]

    def text(what):
        return take(i64(what), what).decode("utf-8")

    out = {}
    out["magic"] = take(8, "magic").decode("latin-1")
    if out["magic"] not in ("_frames_", "_frame2_"):
        raise ValueError("magic")
    out["ID"] = i32("ID")
    out["sealed_QuickHash"] = len(text("QuickHash"))
    out["sealed_Path"] = len(text("Path"))
    out["Alias"] = text("Alias")
    out["sealed_FileInfo"] = len(text("FileInfo"))
    out["ForceFormat"] = text("ForceFormat")
    out["SourceType"] = text("SourceType")
    for k in ("Size", "Modified", "FPS", "Duration"):
        out[k] = f64(k)
    for k in ("GOPPattern", "reserved14", "FPSDetails"):
        text(k)
    for k in ("AudioCount", "VideoCount", "SubtitleCount", "AudioSize", "VideoSize", "SubtitleSize"):
        out[k] = i64(k)
    for k in ("IFrameCount", "BFrameCount", "PFrameCount", "OFrameCount"):
        out[k] = i32(k)
    out["dOffsetPTS"] = f64("dOffsetPTS")
    streams = i32("Streams")
    out["aFrameCount"] = [i64("aFrameCount") for _ in range(max(streams, 0))]
    out["Streams"] = i32("Streams")
    for k in ("FDimensions", "DimensionPosPts", "StreamNamePosPts"):
        text(k)
    length = i64("thumbnail length")
    out["thumbnailOffset"] = pos
    out["thumbnailLength"] = length
    take(length, "thumbnail")
    out["sParseErrors"] = text("sParseErrors")
    out["offset"] = pos
    out["ScannedDropped"] = i32("ScannedDropped")
    out["Index"] = i32("Index")
    out["DateAdded"] = f64("DateAdded")
    out["DateAccessed"] = f64("DateAccessed")
    out["sLog"] = text("sLog")
    out["iLogSeconds"] = i64("iLogSeconds")
    out["Name"] = text("Name")
    text("reserved43")
    for k in ("MD5", "SHA1", "SHA256", "SHA512"):
        out[k] = text(k)
    text("reserved48")
    text("reserved49")
    out["FontColor"] = i64("FontColor")
    out["BackColor"] = i64("BackColor")
    text("reserved52")
    out["Notes"] = text("Notes")
    out["Columns"] = text("Columns")
    text("reserved55")
    text("reserved56")
    out["sExtraData"] = text("sExtraData")
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (ValueError, UnicodeDecodeError, struct.error) as e:
        print(f"damaged header: {e}", file=sys.stderr)
        sys.exit(1)
