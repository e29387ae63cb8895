#!/usr/bin/env python3
"""Writes a PDF whose pages are each filled with one colour: make_colour_pdf.py OUT R,G,B ..."""
import sys

def main():
    out, colours = sys.argv[1], sys.argv[2:]
    objs = []
    n = len(colours)
    kids = " ".join("%d 0 R" % (3 + 2 * i) for i in range(n))
    objs.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objs.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, n)).encode())
    for i, c in enumerate(colours):
        r, g, b = (float(v) for v in c.split(","))
        stream = ("%g %g %g rg 0 0 612 792 re f\n" % (r, g, b)).encode()
        objs.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>"
                     % (4 + 2 * i)).encode())
        objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"endstream")
    data = b"%PDF-1.4\n"
    offsets = []
    for k, body in enumerate(objs):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % (k + 1) + body + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    data += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(out, "wb") as f:
        f.write(data)

main()
