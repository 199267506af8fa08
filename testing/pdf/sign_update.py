#!/usr/bin/env python3
"""Signs a simple classic PDF by an incremental update, with `openssl cms -sign -cades`.

For the corpus only: an already signed document made by a producer other than ours. It
handles the sample's shape (catalog without a form, page object with a direct /Annots or
none, a classic trailer) and no more.

With --docmdp=P the signature is a certification signature (ISO 32000-1 12.8.2.2): its
dictionary carries a /Reference to the DocMDP transform with the permissions P (1 no changes,
2 form filling and signing, 3 also annotations), and the catalog's /Perms names it.

usage: sign_update.py in.pdf out.pdf key.pem cert.pem [--docmdp=P]
"""
import re
import subprocess
import sys
import tempfile
import os

CAPACITY = 8192  # bytes of CMS; the hex field holds twice as many digits


def last_trailer(data):
    t = data.rfind(b"trailer")
    d = data[t:]
    size = int(re.search(rb"/Size (\d+)", d).group(1))
    root = int(re.search(rb"/Root (\d+) 0 R", d).group(1))
    startxref = int(re.search(rb"startxref\s+(\d+)", data[-64:]).group(1))
    return size, root, startxref


def object_text(data, num):
    m = list(re.finditer(rb"(?m)^%d 0 obj\s*(.*?)\s*endobj" % num, data, flags=re.S))[-1]
    return m.group(1)


def main():
    src, dst, key, cert = sys.argv[1:5]
    docmdp = None
    for arg in sys.argv[5:]:
        if not arg.startswith("--docmdp="):
            sys.exit("unknown argument " + arg)
        docmdp = int(arg.split("=", 1)[1])
    data = open(src, "rb").read()
    if not data.endswith(b"\n"):
        data += b"\n"
    size, root, prev = last_trailer(data)
    catalog = object_text(data, root)
    pages = int(re.search(rb"/Pages (\d+) 0 R", catalog).group(1))
    page = int(re.search(rb"/Kids \[(\d+) 0 R", object_text(data, pages)).group(1))
    page_text = object_text(data, page)
    sig, widget = size, size + 1
    reference = b""
    if docmdp is not None:
        reference = (b"\n   /Reference [<< /Type /SigRef /TransformMethod /DocMDP"
                     b" /TransformParams << /Type /TransformParams /P %d /V /1.2 >> >>]" % docmdp)
    objs = []
    objs.append(b"%d 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached"
                b" /Name (corpus) /M (D:20240101000000Z)%s\n   /ByteRange [0 0000000000 0000000000 0000000000]"
                b"\n   /Contents <" % (sig, reference) + b"0" * (2 * CAPACITY) + b"> >>\nendobj\n")
    objs.append(b"%d 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /T (Corpus1) /V %d 0 R"
                b" /Rect [0 0 0 0] /F 132 /P %d 0 R >>\nendobj\n" % (widget, sig, page))
    perms = b" /Perms << /DocMDP %d 0 R >>" % sig if docmdp is not None else b""
    new_catalog = (catalog.rstrip()[:-2].rstrip() + b" /AcroForm << /Fields [%d 0 R] /SigFlags 3 >>%s >>"
                   % (widget, perms))
    objs.append(b"%d 0 obj\n%s\nendobj\n" % (root, new_catalog))
    m = re.search(rb"/Annots \[(.*?)\]", page_text)
    if m:
        new_page = page_text.replace(m.group(0), b"/Annots [%s %d 0 R]" % (m.group(1).strip(), widget))
    else:
        new_page = page_text.rstrip()[:-2].rstrip() + b" /Annots [%d 0 R] >>" % widget
    objs.append(b"%d 0 obj\n%s\nendobj\n" % (page, new_page))
    out = bytearray(data)
    offsets = {}
    for o in objs:
        offsets[int(o.split(b" ", 1)[0])] = len(out)
        out += o
    xref = len(out)
    out += b"xref\n"
    for n in sorted(offsets):
        out += b"%d 1\n%010d 00000 n \n" % (n, offsets[n])
    out += b"trailer\n<< /Size %d /Root %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (
        widget + 1, root, prev, xref)
    lt = out.index(b"/Contents <", offsets[sig]) + 10
    gt = lt + 2 * CAPACITY + 1
    br = b"[0 %d %d %d]" % (lt, gt + 1, len(out) - gt - 1)
    placeholder = b"[0 0000000000 0000000000 0000000000]"
    pos = out.index(placeholder, offsets[sig])
    out[pos:pos + len(placeholder)] = br[:-1].ljust(len(placeholder) - 1) + b"]"
    with tempfile.TemporaryDirectory() as tmp:
        content = os.path.join(tmp, "content")
        with open(content, "wb") as f:
            f.write(out[:lt] + out[gt + 1:])
        cms = subprocess.run(["openssl", "cms", "-sign", "-binary", "-cades", "-nosmimecap", "-md", "sha256",
                              "-outform", "DER", "-in", content, "-signer", cert, "-inkey", key],
                             check=True, capture_output=True).stdout
    hexed = cms.hex().encode()
    if len(hexed) > 2 * CAPACITY:
        sys.exit("CMS too large")
    out[lt + 1:lt + 1 + len(hexed)] = hexed
    open(dst, "wb").write(bytes(out))


if __name__ == "__main__":
    main()
