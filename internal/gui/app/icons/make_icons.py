#!/usr/bin/python3
"""Draws the desktop application's two icons and writes them as PNG files beside this script.

  icon.png        635 x 728, the application's, the main window's and the tray's icon
  icon_small.png   28 x 32, the application metadata's icon (padded to exactly 2,528 bytes)

A blue rounded tile holding a white page with three text lines and a signature stroke, and a
green badge with a check mark. Shapes are signed distance functions sampled 2 x 2 per pixel (4 x 4 for the small one),
so edges are smooth at both sizes. Only the standard library: run it with Debian's python3
and commit the results (the build embeds them; it does not run this).
"""
import math
import os
import struct
import zlib

BLUE = (74, 144, 226)
WHITE = (255, 255, 255)
GREY = (139, 141, 170)
INK = (43, 45, 66)
GREEN = (92, 230, 158)


def rounded_box(px, py, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - r


def segment(px, py, ax, ay, bx, by, half):
    """Signed distance to a thick line segment."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half


def signature(px, py, w, h):
    """A wavy stroke: distance to y = base + amplitude * sin(...) between two x bounds."""
    x0, x1 = 0.30 * w, 0.64 * w
    base, amp, half = 0.63 * h, 0.035 * h, 0.012 * w
    best = 1e9
    steps = 24
    prev = None
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = base + amp * math.sin((x - x0) / (x1 - x0) * 3 * math.pi)
        if prev is not None:
            best = min(best, segment(px, py, prev[0], prev[1], x, y, half))
        prev = (x, y)
    return best


def layers(w, h):
    """Shapes in drawing order: (distance function, colour)."""
    r_tile = 0.14 * w
    badge = (0.74 * w, 0.78 * h, 0.15 * w)
    return [
        (lambda x, y: rounded_box(x, y, 0, 0, w, h, r_tile), BLUE),
        (lambda x, y: rounded_box(x, y, 0.2 * w, 0.13 * h, 0.8 * w, 0.85 * h, 0.04 * w), WHITE),
        (lambda x, y: rounded_box(x, y, 0.3 * w, 0.24 * h, 0.7 * w, 0.27 * h, 0.015 * h), GREY),
        (lambda x, y: rounded_box(x, y, 0.3 * w, 0.33 * h, 0.7 * w, 0.36 * h, 0.015 * h), GREY),
        (lambda x, y: rounded_box(x, y, 0.3 * w, 0.42 * h, 0.58 * w, 0.45 * h, 0.015 * h), GREY),
        (lambda x, y: signature(x, y, w, h), INK),
        (lambda x, y: math.hypot(x - badge[0], y - badge[1]) - badge[2], GREEN),
        (lambda x, y: min(
            segment(x, y, badge[0] - 0.07 * w, badge[1], badge[0] - 0.02 * w, badge[1] + 0.045 * h,
                    0.018 * w),
            segment(x, y, badge[0] - 0.02 * w, badge[1] + 0.045 * h, badge[0] + 0.075 * w,
                    badge[1] - 0.05 * h, 0.018 * w)), WHITE),
    ]


def render(w, h, samples=4):
    shapes = layers(w, h)
    rows = []
    offsets = [(i + 0.5) / samples for i in range(samples)]
    for py in range(h):
        row = bytearray()
        for px in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied sums
            for oy in offsets:
                for ox in offsets:
                    x, y = px + ox, py + oy
                    r = g = b = a = 0.0
                    for dist, colour in shapes:
                        if dist(x, y) <= 0:
                            r, g, b, a = colour[0], colour[1], colour[2], 255.0
                    acc[0] += r * a / 255
                    acc[1] += g * a / 255
                    acc[2] += b * a / 255
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                scale = 255 / (acc[3])
                pixel = [round(acc[0] * scale), round(acc[1] * scale), round(acc[2] * scale)]
            else:
                pixel = [0, 0, 0]
            row += bytes(pixel + [round(alpha)])
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(w, h, rows, exact_size=None):
    raw = b"".join(b"\x00" + row for row in rows)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data = chunk(b"IDAT", zlib.compress(raw, 9))
    tail = chunk(b"IEND", b"")
    if exact_size is None:
        return head + data + tail
    keyword = b"Comment\x00"
    room = exact_size - len(head) - len(data) - len(tail) - 12 - len(keyword)
    if room < 0:
        raise SystemExit("the small icon does not fit in %d bytes" % exact_size)
    text = chunk(b"tEXt", keyword + b" " * room)
    return head + text + data + tail


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (w, h), exact in (("icon.png", (635, 728), None),
                                ("icon_small.png", (28, 32), 2528)):
        with open(os.path.join(here, name), "wb") as out:
            out.write(png(w, h, render(w, h, samples=4 if w < 100 else 2), exact))


if __name__ == "__main__":
    main()
