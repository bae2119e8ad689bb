#!/usr/bin/env python3
"""Draws the eight tray icons (assets/tray/<light|dark>_<state>.ico): a tablet outline in the
taskbar's contrast colour, filled once a device is connected, with a red dot while streaming and
an amber one while a pairing code is awaited. Each file holds 16, 24 and 32 pixel pictures."""
import math
import struct
import sys
from pathlib import Path

STATES = ["idle", "connected", "streaming", "attention"]
RED = (0xD7, 0x19, 0x21)
AMBER = (0xF2, 0xA9, 0x00)


def rounded_box_cover(x, y, box, r):
    """How far (0..1) the point lies inside a rounded box (x0, y0, x1, y1) with radius r."""
    x0, y0, x1, y1 = box
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    d = math.hypot(x - cx, y - cy) - r
    return min(max(0.5 - d, 0.0), 1.0)


def disc_cover(x, y, cx, cy, r):
    return min(max(0.5 - (math.hypot(x - cx, y - cy) - r), 0.0), 1.0)


def picture(size, light, state):
    ink = (0x1A, 0x1A, 0x1A) if light else (0xF5, 0xF5, 0xF5)
    s = size / 32.0
    outer = (5 * s, 3 * s, 27 * s, 29 * s)
    inner = (8 * s, 6 * s, 24 * s, 26 * s)
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            # Four samples a pixel.
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in (0.25, 0.75):
                for sx in (0.25, 0.75):
                    x, y = px + sx, py + sy
                    body = rounded_box_cover(x, y, outer, 4 * s)
                    if state == "idle" or state == "attention":
                        body *= 1.0 - rounded_box_cover(x, y, inner, 2 * s)
                    colour, alpha = ink, body
                    if state in ("streaming", "attention"):
                        ring = disc_cover(x, y, 24 * s, 24 * s, 7.5 * s)
                        dot = disc_cover(x, y, 24 * s, 24 * s, 5.5 * s)
                        alpha = alpha * (1.0 - ring)
                        tint = RED if state == "streaming" else AMBER
                        if dot > 0:
                            colour = tuple(c * dot + k * alpha * (1 - dot) for c, k in zip(tint, ink))
                            alpha = dot + alpha * (1 - dot)
                            colour = tuple(c / alpha for c in colour) if alpha > 0 else tint
                    for i in range(3):
                        acc[i] += colour[i] * alpha
                    acc[3] += alpha
            a = acc[3] / 4.0
            if a <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(a * 255)),))
        pixels.append(row)
    return pixels


def bmp_entry(size, pixels):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            body += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    body += bytes(mask_row * size)  # the alpha channel decides; the mask stays clear
    return header + bytes(body)


def ico(pictures):
    out = struct.pack("<HHH", 0, 1, len(pictures))
    offset = 6 + 16 * len(pictures)
    data = b""
    for size, px in pictures:
        entry = bmp_entry(size, px)
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(entry), offset + len(data))
        data += entry
    return out + data


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "assets" / "tray"
    folder.mkdir(parents=True, exist_ok=True)
    for light in (True, False):
        for state in STATES:
            name = ("light" if light else "dark") + "_" + state + ".ico"
            (folder / name).write_bytes(ico([(n, picture(n, light, state)) for n in (16, 24, 32)]))


if __name__ == "__main__":
    main()
