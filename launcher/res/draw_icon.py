#!/usr/bin/env python3
"""Draws the launcher's icon, an archive box with a lid, a handle slot and a label,
and writes it as an .ico of seven 32-bit PNG images (16 to 256 pixels).

usage: draw_icon.py [OUTPUT.ico] [--preview SHEET.png]

The drawing is laid out on a 16-unit grid and every straight edge lands on a
pixel boundary at each size, so the small images stay crisp; only the rounded
corners are smoothed. Standard library only.
"""
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)

OUTLINE = (84, 52, 22, 255)
HANDLE = (58, 34, 12, 255)
LID = (228, 172, 96, 255)
LID_HIGHLIGHT = (246, 210, 150, 255)
BODY_TOP = (206, 143, 70, 255)
BODY_BOTTOM = (178, 116, 50, 255)
LABEL = (250, 244, 230, 255)
LABEL_LINE = (150, 120, 90, 255)


def snap(units, size):
    """A position on the 16-unit grid in whole pixels of an image of `size`."""
    return round(units * size / 16)


def rounded_rect_coverage(px, py, box, radius):
    """How much of the pixel whose centre is (px, py) a rounded box covers."""
    x0, y0, x1, y1 = box
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2, (y1 - y0) / 2
    radius = min(radius, hx, hy)
    qx = abs(px - cx) - (hx - radius)
    qy = abs(py - cy) - (hy - radius)
    outside = (max(qx, 0.0) ** 2 + max(qy, 0.0) ** 2) ** 0.5
    distance = outside + min(max(qx, qy), 0.0) - radius
    return min(max(0.5 - distance, 0.0), 1.0)


class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]  # premultiplied

    def fill(self, box, radius, colour):
        """Paints a rounded box; `colour` is an RGBA tuple or a function of the row."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0)), min(self.size, int(y1) + 1)):
            rgba = colour(y) if callable(colour) else colour
            alpha = rgba[3] / 255
            for x in range(max(0, int(x0)), min(self.size, int(x1) + 1)):
                cover = rounded_rect_coverage(x + 0.5, y + 0.5, box, radius) * alpha
                if cover <= 0.0:
                    continue
                pixel = self.pixels[y * self.size + x]
                for channel in range(3):
                    pixel[channel] = rgba[channel] / 255 * cover + pixel[channel] * (1 - cover)
                pixel[3] = cover + pixel[3] * (1 - cover)

    def outlined(self, box, radius, stroke, colour):
        """A box with a dark rim `stroke` pixels wide."""
        self.fill(box, radius, OUTLINE)
        x0, y0, x1, y1 = box
        self.fill((x0 + stroke, y0 + stroke, x1 - stroke, y1 - stroke), max(radius - stroke, 0), colour)

    def rgba_bytes(self):
        out = bytearray()
        for pixel in self.pixels:
            alpha = pixel[3]
            if alpha <= 0.0:
                out += b"\0\0\0\0"
                continue
            out += bytes(round(min(pixel[c] / alpha, 1.0) * 255) for c in range(3))
            out.append(round(alpha * 255))
        return bytes(out)


def blend(top, bottom, t):
    return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))


def draw(size):
    canvas = Canvas(size)
    s = lambda units: snap(units, size)
    stroke = max(1, round(size / 20))
    corner = size / 24

    body = (s(2), s(6), s(14), s(15))
    body_height = body[3] - body[1]
    canvas.outlined(body, corner, stroke,
                    lambda y: blend(BODY_TOP, BODY_BOTTOM, (y - body[1]) / max(body_height - 1, 1)))

    handle = (s(6), s(7.75), s(10), s(9.75))
    # A rounded slot needs more than two or three rows to look round rather than blurred.
    canvas.fill(handle, (handle[3] - handle[1]) / 2 if size >= 32 else 0, HANDLE)

    label = (s(5), s(11), s(11), s(13.5))
    canvas.fill(label, corner / 2, LABEL)
    if size >= 48:
        # Two written lines on the label, where there is room for them.
        line = max(1, round(size / 64))
        for row in (11.9, 12.6):
            canvas.fill((s(6), s(row), s(10), s(row) + line), 0, LABEL_LINE)

    lid = (s(1), s(2), s(15), s(6.5))
    canvas.outlined(lid, corner, stroke, LID)
    canvas.fill((lid[0] + stroke, lid[1] + stroke, lid[2] - stroke, lid[1] + stroke + max(1, round(size / 32))),
                0, LID_HIGHLIGHT)
    return canvas


def png_file(width, height, colour_type, pixel_bytes):
    """A PNG of 8-bit samples, unfiltered rows, one IDAT chunk."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = len(pixel_bytes) // height
    rows = b"".join(b"\0" + pixel_bytes[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file: header, one directory entry per image, then the PNG data."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return out + entries + blobs


def preview(canvases, path):
    """Every size at its own scale, then 16 and 32 blown up 8 and 4 times, over a
    light and a dark background."""
    tiles = [(c, 1) for c in canvases] + [(canvases[0], 8), (canvases[2], 4)]
    width = sum(c.size * k + 8 for c, k in tiles) + 8
    band = max(c.size * k for c, k in tiles) + 16
    sheet = [[0] * 3 for _ in range(width * band * 2)]
    for half, background in enumerate(((236, 236, 236), (40, 44, 52))):
        for y in range(band):
            for x in range(width):
                sheet[(half * band + y) * width + x] = list(background)
        left = 8
        for canvas, scale in tiles:
            rgba = canvas.rgba_bytes()
            for y in range(canvas.size * scale):
                for x in range(canvas.size * scale):
                    i = ((y // scale) * canvas.size + x // scale) * 4
                    a = rgba[i + 3] / 255
                    target = sheet[(half * band + 8 + y) * width + left + x]
                    for c in range(3):
                        target[c] = round(rgba[i + c] * a + target[c] * (1 - a))
            left += canvas.size * scale + 8
    pixel_bytes = bytes(value for pixel in sheet for value in pixel)
    Path(path).write_bytes(png_file(width, band * 2, 2, pixel_bytes))


def main(argv):
    output = Path(__file__).with_name("vesk_launcher.ico")
    preview_path = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--preview":
            preview_path = args.pop(0)
        else:
            output = Path(arg)
    canvases = [draw(size) for size in SIZES]
    output.write_bytes(ico([(c.size, png_file(c.size, c.size, 6, c.rgba_bytes())) for c in canvases]))
    if preview_path:
        preview(canvases, preview_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
