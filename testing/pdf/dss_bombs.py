#!/usr/bin/env python3
"""Writes a document whose catalog names a document security store (ETSI EN 319 142-1 5.4)
listing COUNT Flate streams that each decode to MIB MiB of zeros, a few bytes apart: a file of
a few MiB that decodes to gigabytes, as an earlier archive update by a hostile or broken
producer could leave it. The first page, its content and font are the sample's; assemble.py
writes the offsets.

usage: dss_bombs.py OUT [COUNT [MIB]]   (defaults 40 and 63)
"""
import sys
import zlib

import assemble


def main() -> None:
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 63
    first = 7
    refs = b" ".join(b"%d 0 R" % (first + i) for i in range(count))
    src = (b"%PDF-1.7\n"
           b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R /DSS 6 0 R >>\nendobj\n"
           b"2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
           b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]\n"
           b"   /Contents 5 0 R /Resources << /Font << /F1 4 0 R >> >> >>\nendobj\n"
           b"4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
           b"5 0 obj\n<< /Length @ >>\nstream\nBT\n/F1 12 Tf\n50 750 Td\n"
           b"(Its store decodes to gigabytes) Tj\nET\nendstream\nendobj\n"
           b"6 0 obj\n<< /Certs [] /CRLs [" + refs + b"] >>\nendobj\n")
    zeros = bytes(mib << 20)
    for i in range(count):
        # Each value differs from the others in its first bytes.
        data = zlib.compress(b"%d" % i + zeros, 9)
        if b"\n#" in data or b"endstream" in data:
            sys.exit("compressed data that assemble.py would misread")
        src += (b"%d 0 obj\n<< /Filter /FlateDecode /Length @ >>\nstream\n" % (first + i) + data +
                b"\nendstream\nendobj\n")
    src += b"trailer << /Root 1 0 R >>\n"
    with open(out, "wb") as f:
        f.write(assemble.assemble(src))


if __name__ == "__main__":
    main()
