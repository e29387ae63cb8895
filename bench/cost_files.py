#!/usr/bin/env python3
"""Page files for what reading a TIFF page costs (bench/page_cost_bench.sh).

Usage: cost_files.py DIR

Writes into DIR small hostile files (each under 1 MB) and the blank pages real tools write:
  hostile_palette_row.tif   palette, 1 row of 1,088,000,000 indices, Deflate, random strip bytes
  hostile_shared_strip.tif  gray, 3 directories sharing one Deflate strip of 900,000,000 zeros
  hostile_same_16_bytes.tif RGB PackBits 4096 x 14,000,000, every strip at the same 16 bytes
  real_a4_zstd.tif, real_a4_lzma.tif      blank A4 at 600 dpi by ImageMagick
  real_16000_zstd.tif, real_16000_lzma.tif blank 16000 x 16000 RGB through tiffcp (one row a strip,
                                           and _one_strip)
  worst_two_pages.tif       the LZMA page in one strip and 16000 x 54000 gray deflate zeros
  real_g4_one_strip.tif, real_g4_strips.tif blank 1000 x 100000 G4 at 600 dpi through tiffcp
  real_fax_blank_300.tif    Ghostscript's tiffg4: 1000 blank A4 pages at 300 dpi
  real_fax_numbered_300.tif 400 A4 pages at 300 dpi, a small page number on each
  real_fax_blank_600.tif    200 blank A4 pages at 600 dpi
  hostile_g4_wide_pages.tif 50 blank G4 pages of 8192 x 16000, each strip a bit a row: the most
                            decoding a fax byte buys (820 MB from 100 KB)
"""
import os
import random
import struct
import subprocess
import sys
import zlib

SHORT, LONG, RATIONAL = 3, 4, 5


def tiff(path, blobs, directories):
    """Classic little-endian TIFF: the blobs first, then each directory. A directory is a function
    of the blobs' offsets giving (tag, type, values) entries."""
    buf = bytearray(b"II*\0\0\0\0\0")
    offsets = []
    for blob in blobs:
        offsets.append(len(buf))
        buf += blob
    link = 4
    for make in directories:
        entries = []
        for tag, kind, values in sorted(make(offsets)):
            if kind == RATIONAL:
                raw = b"".join(struct.pack("<II", n, d) for n, d in values)
            else:
                raw = struct.pack("<%d%s" % (len(values), "H" if kind == SHORT else "I"), *values)
            if len(raw) > 4:
                if len(buf) % 2:
                    buf += b"\0"
                at = len(buf)
                buf += raw
                field = struct.pack("<I", at)
            else:
                field = raw.ljust(4, b"\0")
            entries.append(struct.pack("<HHI", tag, kind, len(values)) + field)
        if len(buf) % 2:
            buf += b"\0"
        struct.pack_into("<I", buf, link, len(buf))
        buf += struct.pack("<H", len(entries)) + b"".join(entries)
        link = len(buf)
        buf += b"\0\0\0\0"
    with open(path, "wb") as f:
        f.write(buf)


def fields(width, height, spp, photometric, compression, offsets, counts, rows_per_strip, extra=()):
    return [(256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [8] * spp), (259, SHORT, [compression]),
            (262, SHORT, [photometric]), (273, LONG, offsets), (277, SHORT, [spp]), (278, LONG, [rows_per_strip]),
            (279, LONG, counts), (282, RATIONAL, [(300, 1)]), (283, RATIONAL, [(300, 1)]), (296, SHORT, [2])] + list(extra)


def deflate_zeros(n):
    z = zlib.compressobj(9)
    chunk = bytes(1 << 24)
    out = []
    while n > 0:
        out.append(z.compress(chunk[:min(n, len(chunk))]))
        n -= len(chunk)
    out.append(z.flush())
    return b"".join(out)


def packbits_row(value, n):
    out = bytearray()
    while n > 0:
        run = min(n, 128)
        out += bytes([257 - run, value])
        n -= run
    return bytes(out)


def main():
    d = sys.argv[1]
    rnd = random.Random(1)

    strip = bytes(rnd.getrandbits(8) for _ in range(991000))
    cmap = [(i % 256) * 257 for i in range(768)]
    tiff(os.path.join(d, "hostile_palette_row.tif"), [strip],
         [lambda o: fields(1088000000, 1, 1, 3, 8, [o[0]], [len(strip)], 1, [(320, SHORT, cmap)])])

    zeros = deflate_zeros(900000000)
    page = lambda o: fields(900000000, 1, 1, 1, 8, [o[0]], [len(zeros)], 1)
    tiff(os.path.join(d, "hostile_shared_strip.tif"), [zeros], [page, page, page])

    rows, per_strip = 14000000, 3500
    strips = rows // per_strip
    tiff(os.path.join(d, "hostile_same_16_bytes.tif"), [bytes(range(200, 216))],
         [lambda o: fields(4096, rows, 3, 2, 32773, [o[0]] * strips, [16] * strips, per_strip)])

    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for kind in ("Zstd", "LZMA"):
        run("convert", "-size", "4960x7016", "xc:white", "-type", "TrueColor", "-depth", "8", "-density", "600", "-units",
            "PixelsPerInch", "-compress", kind, os.path.join(d, "real_a4_%s.tif" % kind.lower()))

    # Blank 16000 x 16000 RGB and 1000 x 100000 fax pages, stored as PackBits and recompressed
    # (the fax page without RowsPerStrip, so that tiffcp picks its default strips).
    row = packbits_row(255, 48000)
    tmp = os.path.join(d, "blank_16000.tif")
    tiff(tmp, [row * 1000],
         [lambda o: fields(16000, 16000, 3, 2, 32773, [o[0] + (i % 1000) * len(row) for i in range(16000)],
                           [len(row)] * 16000, 1)])
    for kind in ("zstd", "lzma"):
        run("tiffcp", "-c", kind, tmp, os.path.join(d, "real_16000_%s.tif" % kind))
        run("tiffcp", "-m", "0", "-c", kind, "-r", "16000", tmp, os.path.join(d, "real_16000_%s_one_strip.tif" % kind))
    os.remove(tmp)
    # The most a file under 1 MB buys: the free share in one slow strip (LZMA), and a second
    # page of deflate zeros as large as the rest of the file's bytes can give.
    zeros = deflate_zeros(16000 * 54000)
    tmp = os.path.join(d, "deflate_page.tif")
    tiff(tmp, [zeros], [lambda o: fields(16000, 54000, 1, 1, 8, [o[0]], [len(zeros)], 54000)])
    run("tiffcp", "-m", "0", os.path.join(d, "real_16000_lzma_one_strip.tif"), tmp,
        os.path.join(d, "worst_two_pages.tif"))
    os.remove(tmp)
    row = packbits_row(0, 125)
    tmp = os.path.join(d, "blank_fax.tif")
    tiff(tmp, [row * 100000],
         [lambda o: [(256, LONG, [1000]), (257, LONG, [100000]), (258, SHORT, [1]), (259, SHORT, [32773]),
                     (262, SHORT, [0]), (273, LONG, [o[0]]), (277, SHORT, [1]), (279, LONG, [len(row) * 100000]), (282, RATIONAL, [(600, 1)]), (283, RATIONAL, [(600, 1)]),
                     (296, SHORT, [2])]])
    run("tiffcp", "-c", "g4", "-r", "100000", tmp, os.path.join(d, "real_g4_one_strip.tif"))
    run("tiffcp", "-c", "g4", tmp, os.path.join(d, "real_g4_strips.tif"))
    os.remove(tmp)

    gs = ("gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=tiffg4", "-sPAPERSIZE=a4")
    run(*gs, "-r300", "-sOutputFile=" + os.path.join(d, "real_fax_blank_300.tif"), "-c", "1000 {showpage} repeat")
    run(*gs, "-r300", "-sOutputFile=" + os.path.join(d, "real_fax_numbered_300.tif"), "-c",
        "/Helvetica findfont 10 scalefont setfont 1 1 400 { 50 50 moveto 20 string cvs show showpage } for")
    run(*gs, "-r600", "-sOutputFile=" + os.path.join(d, "real_fax_blank_600.tif"), "-c", "200 {showpage} repeat")
    # A blank G4 row codes as one bit (a vertical step of 0), then the end-of-block codes.
    strip = b"\xff" * 2000 + b"\x00\x10\x01"
    wide = lambda i: lambda o: [(256, LONG, [8192]), (257, LONG, [16000]), (258, SHORT, [1]), (259, SHORT, [4]),
                                (262, SHORT, [0]), (273, LONG, [o[i]]), (277, SHORT, [1]), (278, LONG, [16000]),
                                (279, LONG, [len(strip)]), (282, RATIONAL, [(300, 1)]), (283, RATIONAL, [(300, 1)]),
                                (296, SHORT, [2])]
    tiff(os.path.join(d, "hostile_g4_wide_pages.tif"), [strip] * 50, [wide(i) for i in range(50)])


if __name__ == "__main__":
    main()
