#!/usr/bin/env python3
"""Damages a PDF the way producers and editors in the wild do, for the signer's tests.

  damage.py startxref IN OUT DELTA       the last startxref offset moved by DELTA bytes
  damage.py entries IN OUT DELTA N,N,..  the last table's entries of those objects moved by DELTA
  damage.py shift IN OUT TEXT            TEXT (a Python bytes escape) put after the header line,
                                         so that every offset the file states is off by its length
  damage.py size IN OUT VALUE            the last trailer's /Size replaced by VALUE (any text)
  damage.py short IN OUT                 the last table cut to its first entry (object 0), the
                                         trailer kept: the table lists none of the objects
"""
import re
import sys


def last_startxref(data: bytes):
    m = list(re.finditer(rb"startxref\s+(\d+)", data))[-1]
    return m


def main() -> None:
    kind, src, dst = sys.argv[1:4]
    data = open(src, "rb").read()
    if kind == "startxref":
        m = last_startxref(data)
        value = int(m.group(1)) + int(sys.argv[4])
        data = data[:m.start(1)] + b"%d" % value + data[m.end(1):]
    elif kind == "entries":
        delta = int(sys.argv[4])
        wanted = {int(n) for n in sys.argv[5].split(",")}
        table = int(last_startxref(data).group(1))
        end = data.index(b"trailer", table)
        lines = data[table:end].split(b"\n")
        out, number, done = [], None, set()
        for line in lines:
            parts = line.split()
            if len(parts) == 2:
                number = int(parts[0])
            elif len(parts) == 3 and number is not None:
                if number in wanted:
                    line = b"%010d %s %s " % (int(parts[0]) + delta, parts[1], parts[2])
                    done.add(number)
                number += 1
            out.append(line)
        if done != wanted:
            sys.exit("objects not in the last table: %s" % sorted(wanted - done))
        data = data[:table] + b"\n".join(out) + data[end:]
    elif kind == "shift":
        text = sys.argv[4].encode().decode("unicode_escape").encode("latin-1")
        header = data.index(b"\n") + 1
        data = data[:header] + text + data[header:]
    elif kind == "size":
        trailer = data.rindex(b"trailer")
        m = re.compile(rb"/Size\s+(\S+?)(?=[\s/>])").search(data, trailer)
        data = data[:m.start(1)] + sys.argv[4].encode() + data[m.end(1):]
    elif kind == "short":
        table = int(last_startxref(data).group(1))
        end = data.index(b"trailer", table)
        data = data[:table] + b"xref\n0 1\n0000000000 65535 f \n" + data[end:]
    else:
        sys.exit("unknown damage " + kind)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main()
