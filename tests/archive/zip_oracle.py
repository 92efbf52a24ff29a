#!/usr/bin/env python3
"""Peer oracles for the archive tests, on Python's zipfile (an independent ZIP reader and writer).

  zip_oracle.py list ARCHIVE
      one line per entry, tab-separated: name, uncompressed size, compressed size,
      CRC-32 (8 hex digits), local header offset, DOS time, DOS date, external
      attributes, flags, method
  zip_oracle.py make KIND ARCHIVE FOLDER
      writes an archive of the kind named (see make() below) from nothing but itself
  zip_oracle.py digest ARCHIVE
      one line per entry, tab-separated: name and the SHA-256 of its data as zipfile
      reads it (its CRC checked), then a last line "comment" and the archive comment's
      SHA-256; exits 1 when an entry does not read back
"""
import hashlib
import io
import random
import struct
import sys
import zipfile


def dos(dt):
    y, mo, d, h, mi, s = dt
    return (h << 11) | (mi << 5) | (s // 2), ((y - 1980) << 9) | (mo << 5) | d


def list_archive(path):
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            t, d = dos(i.date_time)
            name = i.filename
            print("\t".join(str(v) for v in (name, i.file_size, i.compress_size, "%08x" % i.CRC,
                                               i.header_offset, t, d, i.external_attr, i.flag_bits,
                                               i.compress_type)))


class Unseekable(io.RawIOBase):
    """A sink zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def info(name, date=(2021, 3, 4, 5, 6, 8)):
    zi = zipfile.ZipInfo(name, date)
    zi.external_attr = 0x20
    zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


def make(kind, path):
    if kind == "descriptors":
        with open(path, "wb") as f:
            with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr(info("one.txt"), b"first entry " * 50)
                z.writestr(info("two/three.bin"), bytes(range(256)) * 3)
                z.writestr(info("empty.txt"), b"")
    elif kind == "zip64":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for n, data in (("a.txt", b"alpha " * 100), ("b/c.txt", b"gamma")):
                with z.open(info(n), "w", force_zip64=True) as w:
                    w.write(data)
    elif kind == "zip64-streamed":
        # Zip64 records written as a stream: sizes in 24-byte data descriptors, zeros in the
        # local Zip64 blocks.
        with open(path, "wb") as f:
            with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
                for i in range(6):
                    data = hashlib.sha256(b"%d" % i).digest() * (400 + 300 * i)
                    with z.open(info("part%d.bin" % i), "w", force_zip64=True) as w:
                        w.write(data)
    elif kind == "nested":
        # An archive stored (not compressed) inside another, between two entries; the one
        # behind it is large enough to keep the inner end record out of an end-record search.
        inner = io.BytesIO()
        with zipfile.ZipFile(inner, "w") as z:
            z.writestr(info("inner-x.txt"), b"inside x " * 20)
            z.writestr(info("inner-y.txt"), b"inside y " * 30)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(info("a.txt"), b"before the inner archive " * 10)
            stored = info("inner.zip")
            stored.compress_type = zipfile.ZIP_STORED
            z.writestr(stored, inner.getvalue())
            z.writestr(info("b.bin"), random.Random(7).randbytes(70000))
    elif kind == "comment":
        # PATH.plain: the same entries without the comment, for readers the comment misleads.
        for target in (path + ".plain", path):
            with zipfile.ZipFile(target, "w") as z:
                z.writestr(info("x.txt"), b"x" * 10)
                z.writestr(info("y.txt"), b"y" * 20)
                if target == path:
                    # The end signature inside the comment, with a plausible record behind it.
                    z.comment = b"before PK\x05\x06" + b"\x00" * 4 + b"\x01\x00\x01\x00" + b"\x10\x00\x00\x00" + \
                                b"\x00\x00\x00\x00" + b"\xff\x7f" + b" after"
    elif kind == "utf8":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(info("caf\u00e9/na\u00efve.txt"), b"latin")
            z.writestr(info("\u65e5\u672c\u8a9e.txt"), b"cjk")
            z.writestr(info("plain.txt"), b"ascii")
            z.writestr(info("\u0101" * 150 + ".txt"), b"long utf-8 name")
    elif kind == "unicode-block":
        with zipfile.ZipFile(path, "w") as z:
            zi = info("legacy_name.txt")
            u = "\u00fcber \u2603.txt".encode("utf-16-le")
            data = b"NUCX" + struct.pack("<I", len(u) // 2) + u
            zi.extra = struct.pack("<HH", 0x554E, len(data)) + data
            z.writestr(zi, b"snowman")
    elif kind == "many":
        with zipfile.ZipFile(path, "w") as z:
            for i in range(65600):
                zi = info("f%05d" % i)
                zi.compress_type = zipfile.ZIP_STORED
                z.writestr(zi, b"")
    elif kind == "folders":
        with zipfile.ZipFile(path, "w") as z:
            zi = info("dir/")
            zi.external_attr = 0x10
            z.writestr(zi, b"")
            z.writestr(info("dir/file.txt"), b"inside")
    else:
        raise SystemExit("unknown kind " + kind)


def digest(path):
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            print(i.filename + "\t" + hashlib.sha256(z.read(i)).hexdigest())
        print("comment\t" + hashlib.sha256(z.comment).hexdigest())


if __name__ == "__main__":
    if sys.argv[1] == "list":
        list_archive(sys.argv[2])
    elif sys.argv[1] == "digest":
        digest(sys.argv[2])
    elif sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
