#!/usr/bin/env python3
"""Turns a hand-written PDF source into a classic PDF file with correct offsets.

A source is the PDF's text without cross-reference sections: a header line, objects written
as "N 0 obj ... endobj", and after each revision a line "trailer << ... >>" holding the
trailer's entries other than /Size and /Prev. Revisions after the first are incremental
updates (ISO 32000-1 7.5.6). In a stream object, "/Length @" is replaced by the length of the
data between "stream\\n" and "\\nendstream". Lines starting with "#" are comments.

For each revision the tool writes a cross-reference table of the objects defined in it (one
subsection per run of consecutive numbers; the first revision also gets the free entry 0), a
trailer with /Size (one past the largest number so far) and /Prev (the previous table), and
the startxref lines; the first revision's layout is the same as the one-page sample PDF's.
"""
import re
import sys


def assemble(source: bytes) -> bytes:
    lines = [l for l in source.split(b"\n") if not l.startswith(b"#")]
    text = b"\n".join(lines)
    revisions = re.split(rb"^(trailer <<.*>>)[ \t]*\n?", text, flags=re.M)
    # revisions: body, trailer, body, trailer, ..., rest (must be empty)
    if revisions[-1].strip():
        sys.exit("text after the last trailer line")
    out = b""
    prev = None
    size = 0
    for i in range(0, len(revisions) - 1, 2):
        body, trailer = revisions[i], revisions[i + 1]
        body = re.sub(rb"/Length @(.*?)\nstream\n(.*?)\nendstream",
                      lambda m: b"/Length %d%s\nstream\n%s\nendstream" % (len(m.group(2)), m.group(1), m.group(2)),
                      body, flags=re.S)
        base = len(out)
        out += body
        offsets = {}
        for m in re.finditer(rb"^(\d+) 0 obj\b", body, flags=re.M):
            offsets[int(m.group(1))] = base + m.start()
        if prev is None:
            offsets[0] = None
        nums = sorted(offsets)
        size = max(size, nums[-1] + 1)
        xref_pos = len(out)
        out += b"xref\n"
        runs = []
        for n in nums:
            if runs and runs[-1][-1] == n - 1:
                runs[-1].append(n)
            else:
                runs.append([n])
        for run in runs:
            out += b"%d %d\n" % (run[0], len(run))
            for n in run:
                if offsets[n] is None:
                    out += b"0000000000 65535 f \n"
                else:
                    out += b"%010d 00000 n \n" % offsets[n]
        entries = trailer[len(b"trailer <<"):-2].strip()
        dict_text = b"/Size %d" % size
        if prev is not None:
            dict_text += b" /Prev %d" % prev
        if entries:
            dict_text += b" " + entries
        out += b"trailer\n<< %s >>\nstartxref\n%d\n%%%%EOF\n" % (dict_text, xref_pos)
        prev = xref_pos
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        data = assemble(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(data)
