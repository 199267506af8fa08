#!/usr/bin/env python3
"""Turns a hand-written PDF source into a classic PDF file with correct offsets.

A source is the PDF's text without cross-reference sections: a header line, objects written
as "N 0 obj ... endobj", and after each revision a line "trailer << ... >>" holding the
trailer's entries other than /Size and /Prev. Revisions after the first are incremental
updates (ISO 32000-1 7.5.6). In a stream object, "/Length @" is replaced by the length of the
data between "stream\\n" and "\\nendstream". Lines starting with "#" are comments. A line
"free N G" in a revision frees object N (its next generation G) in that revision's section.

For each revision the tool writes a cross-reference table of the objects defined in it (one
subsection per run of consecutive numbers; the first revision also gets the free entry 0), a
trailer with /Size (one past the largest number so far) and /Prev (the previous table), and
the startxref lines; the first revision's layout is the same as the one-page sample PDF's.
A revision that ends with "xrefstream << ... >>" instead gets a cross-reference stream (7.5.8,
/W [1 4 2], no filter) as its next object number, the given entries in its dictionary.
"""
import re
import sys


def assemble(source: bytes) -> bytes:
    lines = [l for l in source.split(b"\n") if not l.startswith(b"#")]
    text = b"\n".join(lines)
    revisions = re.split(rb"^((?:trailer|xrefstream) <<.*>>)[ \t]*\n?", text, flags=re.M)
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
        freed = {int(m.group(1)): int(m.group(2))
                 for m in re.finditer(rb"^free (\d+) (\d+)\n", body, flags=re.M)}
        body = re.sub(rb"^free \d+ \d+\n", b"", body, flags=re.M)
        base = len(out)
        out += body
        offsets = {}
        for m in re.finditer(rb"^(\d+) 0 obj\b", body, flags=re.M):
            offsets[int(m.group(1))] = base + m.start()
        if prev is None:
            offsets[0] = None
        nums = sorted(set(offsets) | set(freed))
        size = max(size, nums[-1] + 1)
        xref_pos = len(out)
        entries = trailer[trailer.index(b"<<") + 2:-2].strip()
        if trailer.startswith(b"xrefstream"):
            num = size
            size += 1
            offsets[num] = xref_pos
            nums = sorted(set(offsets) | set(freed))
            rows, index = b"", []
            for n in nums:
                if n in freed:
                    rows += bytes([0]) + (0).to_bytes(4, "big") + freed[n].to_bytes(2, "big")
                else:
                    rows += bytes([1]) + offsets[n].to_bytes(4, "big") + (0).to_bytes(2, "big")
                if index and index[-1][0] + index[-1][1] == n:
                    index[-1][1] += 1
                else:
                    index.append([n, 1])
            dict_text = b"/Type /XRef /Size %d /W [1 4 2] /Index [%s] /Length %d" % (
                size, b" ".join(b"%d %d" % (a, c) for a, c in index), len(rows))
            if prev is not None:
                dict_text += b" /Prev %d" % prev
            if entries:
                dict_text += b" " + entries
            out += b"%d 0 obj\n<< %s >>\nstream\n%s\nendstream\nendobj\n" % (num, dict_text, rows)
            out += b"startxref\n%d\n%%%%EOF\n" % xref_pos
            prev = xref_pos
            continue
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
                if n in freed:
                    out += b"0000000000 %05d f \n" % freed[n]
                elif offsets[n] is None:
                    out += b"0000000000 65535 f \n"
                else:
                    out += b"%010d 00000 n \n" % offsets[n]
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
